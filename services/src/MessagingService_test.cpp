/*
 * Runs a messaging service and its listeners over real loopback TCP connections between separate
 * cores inside one process. The client passes its own listener to CreateConnection and gets the
 * server's listener back in the answer, so each side ends up holding a stub for an object on the
 * other side. Messages are recorded on dispatcher threads and read on the test thread, so the
 * shared state is kept under mutexes and tests wait with a time limit. Remote objects and stubs
 * live in an inner block and are gone before the objects are deactivated and the cores shut down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "velmokyr/messaging/Services.h"

namespace {

using namespace velmokyr::messaging;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYRTicket;

// Keeps the messages it is sent, so that a test can wait (boundedly) for a one-way call to arrive.
class RecordingListener : public MessageListenerServiceSkeleton {
public:
  void SendAsyncMessage(const KYRTicket&, const KYRMessageData& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.push_back(std::string(message.messageBody.begin(), message.messageBody.end()));
    arrived_.notify_all();
  }
  void NotifyMessageReceipt(const KYRTicket&, const KYRMessageId& id, const int32_t& errorCode,
                            const bool& remove) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Narrows the wide id one character at a time, which keeps only ASCII ids intact. Id m7 with
    // code 3 and remove set becomes "receipt m7 3 remove".
    bodies_.push_back("receipt " + std::string(id.msgId.begin(), id.msgId.end()) + " " +
                      std::to_string(errorCode) + (remove ? " remove" : ""));
    arrived_.notify_all();
  }
  // Returns a copy of everything recorded so far, taken under the lock. On time-out the copy holds
  // fewer than count entries, so the caller's comparison fails instead of the test hanging; it can
  // also hold more than count.
  std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping and after every wake-up, so messages that came in
    // before the wait count at once and a spurious wake-up does not end it.
    arrived_.wait_for(lock, bound, [&] { return bodies_.size() >= count; });
    return bodies_;
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> bodies_;
};

// The server's side of connections: keeps the client's listener it was given and answers with its own.
class TestMessagingService : public KYRMessagingServiceSkeleton {
public:
  explicit TestMessagingService(IMessageListenerService* own) : own_(own) {}

  // The tests here only call CreateConnection; the other operations answer with empty or zero
  // results.
  QueueInfo CreateQueue(const KYRTicket&, const std::vector<KYREntityAuthorization>&) override { return {}; }
  QueueInfo GetQueueInfo(const KYRTicket&, const wchar_t*) override { return {}; }
  int32_t TerminateQueue(const KYRTicket&, const wchar_t*) override { return 0; }
  std::vector<KYREntityAuthorization> GetQueueAuthorization(const KYRTicket&, const wchar_t*) override { return {}; }
  int32_t UpdateQueueAuthorization(const KYRTicket&, const wchar_t*,
                                   const std::vector<KYREntityAuthorization>&) override {
    return 0;
  }
  KYRConnectionInfo CreateConnection(const KYRTicket&, IMessageListenerService* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call replaces the stored listener, so a later call with a null listener clears it. The
    // first test uses this to see that a null reference arrives as none.
    client_ = listener;
    KYRConnectionInfo info;
    info.id = L"connection-1";
    info.remote = own_;
    return info;
  }
  int32_t TerminateConnection(const KYRTicket&, const wchar_t*) override { return 0; }
  int32_t AddQueueToConnection(const KYRTicket&, const wchar_t*, const wchar_t*) override { return 0; }
  int32_t RemoveQueueFromConnection(const KYRTicket&, const wchar_t*, const wchar_t*) override { return 0; }
  int32_t MarkAsRead(const KYRTicket&, const std::vector<std::wstring>&) override { return 0; }
  int32_t MarkAsUnread(const KYRTicket&, const std::vector<std::wstring>&) override { return 0; }
  std::vector<KYRMessageInfo> RetrieveUnreadMessageList(const KYRTicket&, const wchar_t*) override { return {}; }
  int32_t ClearMessageDatabase(const KYRTicket&, const std::vector<std::wstring>&, const int32_t&) override {
    return 0;
  }

  // Hands out its own smart pointer, so the caller's listener stays usable even if forget() or
  // another CreateConnection replaces the member meanwhile.
  Common::SmartPtr<IMessageListenerService> client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }
  // The service object outlives the inner block of each test, so the client's listener it still
  // holds has to be dropped explicitly before the cores are taken down.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = nullptr;
  }

private:
  Common::SmartPtr<IMessageListenerService> own_;
  // Guards client_, which CreateConnection sets while serving a call and the test thread reads and
  // clears.
  std::mutex mutex_;
  Common::SmartPtr<IMessageListenerService> client_;
};

KYRMessageData message(const std::string& body) {
  KYRMessageData data;
  data.messageBody.assign(body.begin(), body.end());
  return data;
}

// The parameter is the name of the encoding that the varying core of each test is set up for.
class MessagingService : public ::testing::TestWithParam<std::string> {};

// Each side's listener travels as an object reference and arrives as a stub that reaches that very object
// over the connection that carried it, in both directions.
TEST_P(MessagingService, ListenersTravelAsReferencesAndReachTheirObjectBothWays) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  // The two flags come out as (true, true) for binary, (false, true) for json and (false, false)
  // for rapidjson. The server has the same flags in each run, so only the client's side varies.
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<RecordingListener> serverListener(new RecordingListener());
  Common::SmartPtr<RecordingListener> clientListener(new RecordingListener());
  Common::SmartPtr<TestMessagingService> service(new TestMessagingService(serverListener.get()));
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The client learns
  // the real address from the URI that this listen service builds.
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  server->activate(service.get(), __FILE__, __LINE__);
  server->activate(serverListener.get(), __FILE__, __LINE__);
  client->activate(clientListener.get(), __FILE__, __LINE__);
  {
    // The enclosing block limits the lifetime of the remote object, the stub and the returned
    // info, which releases them before the teardown below.
    Common::SmartPtr<DORVI::IRemoteObject> remote(
        client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(remote.get()));

    const KYRConnectionInfo info = stub->CreateConnection(KYRTicket(), clientListener.get());
    EXPECT_EQ(info.id, L"connection-1");
    ASSERT_TRUE(info.remote);
    // Equal ids show that the stub names the server's own listener and not some copy made on the
    // way.
    EXPECT_EQ(info.remote->objectId(), serverListener->objectId());
    EXPECT_EQ(info.remote->getVersion(), MessageListenerServiceStub::versionTag);
    info.remote->SendAsyncMessage(KYRTicket(), message("to the server"));
    KYRMessageId id;
    id.msgId = L"m7";
    info.remote->NotifyMessageReceipt(KYRTicket(), id, 3, true);
    // One-way calls may be served on different dispatcher threads, so their order is not kept.
    std::vector<std::string> arrived = serverListener->waitFor(2);
    // Sorting gives a fixed order to compare against: "receipt m7 3 remove" comes before "to the
    // server" whichever call was served first.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"receipt m7 3 remove", "to the server"}));

    Common::SmartPtr<IMessageListenerService> back = service->client();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->objectId(), clientListener->objectId());
    back->SendAsyncMessage(KYRTicket(), message("to the client"));
    // Comparing the whole list also shows that neither of the two calls meant for the server's
    // listener ended up here.
    EXPECT_EQ(clientListener->waitFor(1), std::vector<std::string>{"to the client"});

    // A null reference travels as none.
    EXPECT_EQ(stub->CreateConnection(KYRTicket(), nullptr).id, L"connection-1");
    EXPECT_FALSE(service->client());
  }
  // Teardown runs from the outside in: references first, then the client's object and core, then
  // the server's objects, its listen service and its core.
  service->forget();
  client->deactivate(clientListener.get());
  client->shutdown(true);
  server->deactivate(serverListener.get());
  server->deactivate(service.get());
  listen->close();
  server->shutdown(true);
}

// A listener handed to one peer takes calls over that connection only: another peer that reaches the
// client's core and names the listener's id is answered as for an unknown object, and its one-way calls
// are dropped, while the peer it was handed to still reaches it.
TEST_P(MessagingService, AListenerAnswersOnlyTheConnectionItWasHandedTo) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(true, true));
  // Here the encoding varies for the intruder only; server and client both use the (true, true)
  // flags.
  Common::SmartPtr<DORVI::ICore> intruder(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<RecordingListener> serverListener(new RecordingListener());
  Common::SmartPtr<RecordingListener> clientListener(new RecordingListener());
  Common::SmartPtr<TestMessagingService> service(new TestMessagingService(serverListener.get()));
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  // The client has to listen as well, since the intruder connects to it directly instead of going
  // through the server.
  Common::SmartPtr<DORVI::IConnectionService> clientListen(client->startListenService("tcp://127.0.0.1:0", ""));
  server->activate(service.get(), __FILE__, __LINE__);
  server->activate(serverListener.get(), __FILE__, __LINE__);
  client->activate(clientListener.get(), __FILE__, __LINE__);
  {
    // The URI carries the listener's id on the client's core, so the intruder names the real
    // object and is not turned away for a wrong id.
    Common::SmartPtr<DORVI::IRemoteObject> direct(
        intruder->uri2object(clientListen->object2uri(clientListener.get()).c_str(), ""));
    Common::SmartPtr<IMessageListenerService> byId(MessageListenerServiceStub::create(direct.get()));
    byId->heartbeat();  // not handed to anyone yet: served like any activated object

    Common::SmartPtr<DORVI::IRemoteObject> remote(
        client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(remote.get()));
    // From this call on the listener belongs to the connection to the server. The intruder's stub,
    // made earlier and already used with success, has to stop working.
    stub->CreateConnection(KYRTicket(), clientListener.get());

    try {
      // Repeats the heartbeat that succeeded before the handover, so a failure now can only come
      // from the handover.
      byId->heartbeat();
      ADD_FAILURE() << "a peer the listener was not handed to reached it";
    } catch (const DORVI::RemoteNullPointerException& e) {
      EXPECT_STREQ(e.what(), "object no longer exists");
    }
    EXPECT_THROW(byId->getVersion(), DORVI::RemoteNullPointerException);
    // No reply comes back for a one-way call, so no exception is expected here; whether it was
    // dropped shows only in what the listener recorded.
    byId->SendAsyncMessage(KYRTicket(), message("from an intruder"));

    Common::SmartPtr<IMessageListenerService> back = service->client();
    ASSERT_TRUE(back);
    back->heartbeat();
    back->SendAsyncMessage(KYRTicket(), message("from the server"));
    // The first wait ends with the server's message. The second asks for two entries although only
    // one should ever come, so a passing run spends its full 300 ms there.
    EXPECT_EQ(clientListener->waitFor(1), std::vector<std::string>{"from the server"});
    // The intruder's one-way call went out before the server's; give it time to be (not) served.
    EXPECT_EQ(clientListener->waitFor(2, std::chrono::milliseconds(300)), std::vector<std::string>{"from the server"});
  }
  service->forget();
  // The intruder is shut down first, while the client's listen service it is connected to is still
  // open.
  intruder->shutdown(true);
  client->deactivate(clientListener.get());
  clientListen->close();
  client->shutdown(true);
  server->deactivate(serverListener.get());
  server->deactivate(service.get());
  listen->close();
  server->shutdown(true);
}

// The lambda uses the parameter itself as the test's suffix, giving names that end in /binary,
// /json or /rapidjson. GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Encodings, MessagingService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
