/*
 * Checks what the stubs of several services write and how they treat the outcome, without a
 * network. ScriptedRemote takes the place of the remote object: for each request it creates it
 * keeps a Sent entry and returns a ScriptedRequest, which copies the written members into that
 * entry on execute and then answers or times out. The tests call a stub and compare the entry with
 * the expected method, direction and text. A lost connection leaves no entry, and a request
 * refused while its arguments are written leaves one that was not executed.
 */
#include "velmokyr/CallFrame.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "RecordTestSupport.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/configuration/Services.h"
#include "velmokyr/messaging/Services.h"
#include "velmokyr/metering/Services.h"
#include "velmokyr/server/Services.h"
#include "velmokyr/service/Services.h"
#include "velmokyr/session/Services.h"
#include "velmokyr/storage/Services.h"
#include "CallerTrace.h"

namespace {

using namespace velmokyr::authentication;
using namespace velmokyr::messaging;
using namespace velmokyr::service;
using namespace velmokyr::session;
using namespace velmokyr::storage;
using velmokyr::configuration::AdSettings;
using velmokyr::configuration::ConfigurationServiceStub;
using velmokyr::configuration::IConfigurationService;
using velmokyr::publishing::KYRProject;

using servicetest::kCallerTrace;

// What a scripted remote object does when a request is executed.
enum class Outcome { Answer, TimeOut, ConnectionLost };

// Filled in two steps: createRequest sets the method, the direction and the time-out, and execute
// adds the members and the executed mark. An entry without that mark belongs to a request that was
// made but not sent.
struct Sent {
  int id = -1;
  std::string name;
  bool twoWay = false;
  int timeout = -1;
  std::string members;  // the request's members as recordtest::DumpInserter writes them
  bool executed = false;
};

class ScriptedRequest : public DORVI::IRemoteRequest {
public:
  ScriptedRequest(Sent& sent, DORVI::ICompletionHandler* handler, Outcome outcome)
      : sent_(sent), handler_(handler), outcome_(outcome) {}
  DORVI::IPacketInserter& getPacketInserter() override { return inserter_; }
  void execute() override {
    // Recorded before the outcome is played, so a request that times out still counts as executed
    // and shows its members.
    sent_.members = inserter_.text();
    sent_.executed = true;
    if (outcome_ == Outcome::TimeOut) throw DORVI::TimeOutException("invocation request timed out", false);
    // A one-way call passes no handler, and so no reply is made for it.
    if (handler_ != nullptr) {
      // Supplies values for whatever the handler reads. The tests build on this when they expect
      // texts that are not empty, numbers other than 0 and lists of two elements.
      recordtest::FillingExtractor reply;
      handler_->onResult(reply);
    }
  }

private:
  // Refers to an entry inside the ScriptedRemote, so a request must not be used after that object
  // is gone.
  Sent& sent_;
  DORVI::ICompletionHandler* handler_;
  Outcome outcome_;
  recordtest::DumpInserter inserter_;
};

class ScriptedRemote : public DORVI::IRemoteObject {
public:
  // Copied into each request when it is created; a change affects later requests only.
  Outcome outcome = Outcome::Answer;
  std::deque<Sent> sent;  // a request keeps a reference to its entry, which push_back leaves in place

  DORVI::IRemoteRequest* createRequest(const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler,
                                       int timeout) override {
    // A connection that has ended refuses the request before anything is written.
    if (outcome == Outcome::ConnectionLost) {
      throw DORVI::ConnectionLostException("Connection to remote object has been terminated", false);
    }
    // The presence of a handler is what tells a two-way call from a one-way call here.
    sent.push_back(Sent{method.id, method.name, handler != nullptr, timeout, "", false});
    return new ScriptedRequest(sent.back(), handler, outcome);
  }
  // Compares addresses, not numbers, since the instances all carry the same object number.
  bool isSameObject(DORVI::IRemoteObject* other) override { return other == this; }
  const int& objectId() const override { return id_; }
  DORVI::IConnection* getConnection() override { return nullptr; }

private:
  int id_ = 7;
};

// One stub call and what it must look like when sent: method name, number and whether an answer is
// awaited.
struct Call {
  const char* name;
  int id;
  bool twoWay;
  std::function<void(IKYRAuthenticationService&)> run;
};

// Built on first use and shared by two tests. It covers the calls numbered 0 and 1, which carry no
// trace, as well as two-way and one-way calls that do.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      {"heartbeat", 0, true, [](IKYRAuthenticationService& s) { s.heartbeat(); }},
      {"getVersion", 1, true, [](IKYRAuthenticationService& s) { s.getVersion(); }},
      {"IsMFAEnabled", 32, true, [](IKYRAuthenticationService& s) { s.IsMFAEnabled(KYRTicket()); }},
      {"isMFAAuthenticated", 34, true, [](IKYRAuthenticationService& s) { s.isMFAAuthenticated(KYRTicket(), L""); }},
      {"GetEntityList", 36, true,
       [](IKYRAuthenticationService& s) { s.GetEntityList(KYRTicket(), L"env", {}, {}); }},
      {"Logout", 19, false, [](IKYRAuthenticationService& s) { s.Logout(KYRTicket(), L"d"); }},
      {"DisableMFA", 30, false, [](IKYRAuthenticationService& s) { s.DisableMFA(KYRTicket()); }},
      {"EnableMFA", 31, false, [](IKYRAuthenticationService& s) { s.EnableMFA(KYRTicket()); }},
  };
  return table;
}

TEST(CallFrame, RequestsCarryTheCallersTraceExceptHeartbeatAndGetVersion) {
  for (const char* trace : {"", kCallerTrace}) {
    // Declared outside the condition so that the trace stays active through the inner loop. For
    // the empty identifier nothing is activated.
    std::unique_ptr<tellum::IToken> token;
    if (*trace != '\0') token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(trace);
    ASSERT_EQ(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier(), trace);
    for (const Call& call : calls()) {
      SCOPED_TRACE(std::string(call.name) + " '" + trace + "'");
      // A fresh remote object for each call, so that the first entry is the one this call made.
      Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
      Common::SmartPtr<IKYRAuthenticationService> stub(KYRAuthenticationServiceStub::create(remote.get()));
      call.run(*stub);
      ASSERT_EQ(remote->sent.size(), 1u);
      const Sent& sent = remote->sent[0];
      EXPECT_EQ(sent.id, call.id);
      EXPECT_EQ(sent.name, call.name);  // the json encodings dispatch on this exact spelling
      EXPECT_EQ(sent.twoWay, call.twoWay);
      EXPECT_EQ(sent.timeout, 0);
      // The group is a record of its own that follows the arguments, and with no active trace its
      // identifier is an empty text.
      const std::string group = std::string("{ TelemetryContext={ traceparent=S\"") + trace + "\"}}";
      if (call.id <= 1) {
        EXPECT_EQ(sent.members, "{}");
      } else {
        // Guards the subtractions below: a text shorter than the group would wrap the unsigned
        // difference to a huge position.
        ASSERT_GT(sent.members.size(), group.size());
        EXPECT_EQ(sent.members.substr(sent.members.size() - group.size()), group);
        // find gives the first occurrence, so this also shows that the group is written only once.
        // With an empty identifier the group has 38 characters: in a text of 100 it starts at 62,
        // and its name stands at 64, behind the brace and the space.
        EXPECT_EQ(sent.members.find("TelemetryContext"), sent.members.size() - group.size() + 2);
      }
    }
  }
}

TEST(CallFrame, ArgumentsTravelUnderTheirNamesAndEmptyListsAreSent) {
  Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
  Common::SmartPtr<IKYRAuthenticationService> stub(KYRAuthenticationServiceStub::create(remote.get()));
  // The environment is a null pointer and both lists are empty; neither may be dropped from the
  // request.
  stub->GetEntityList(KYRTicket(), nullptr, {}, {});
  ASSERT_EQ(remote->sent.size(), 1u);
  const std::string& members = remote->sent[0].members;
  // Compares the arguments alone, up to where the telemetry group starts. The null environment
  // appears as W[], just like an empty text, and the empty lists appear as [] under their names.
  EXPECT_EQ(members.substr(0, members.find("{ TelemetryContext")),
            "{ ticket={ user={ entity=I32:0 environment=W[] username=W[]} dnsName=W[] groups=[] sequenceNumber=I32:0 "
            "expiration=I64:0 useAD=B0 ticketHash=W[] apiKey=W[] mfa_required=B0} environment=W[] users=[] groups=[]}");
}

TEST(CallFrame, TimeOutsPassOnlyForTwoWayCallsAndALostConnectionSendsNothing) {
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.name);
    Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
    Common::SmartPtr<IKYRAuthenticationService> stub(KYRAuthenticationServiceStub::create(remote.get()));
    remote->outcome = Outcome::TimeOut;
    // A two-way call owes its caller an answer, so the time-out is passed on. A one-way call has
    // none to wait for and swallows it.
    if (call.twoWay) {
      EXPECT_THROW(call.run(*stub), DORVI::TimeOutException);
    } else {
      EXPECT_NO_THROW(call.run(*stub));
    }
    remote->outcome = Outcome::ConnectionLost;
    // Holds for one-way calls as well: unlike a time-out, a lost connection is reported to the
    // caller.
    EXPECT_THROW(call.run(*stub), DORVI::ConnectionLostException);
    // The single entry is from the timed-out call. The second call was refused in createRequest
    // before an entry was added.
    EXPECT_EQ(remote->sent.size(), 1u);
  }
}

// Services added to the description alone follow the same frame.
TEST(CallFrame, OtherServicesFollowTheSameFrame) {
  // Each case builds its own stub from the remote object, because the services have no interface
  // in common that one table could call through.
  struct Case {
    const char* name;
    int id;
    bool twoWay;
    std::function<void(DORVI::IRemoteObject*)> run;
  };
  // Where a call returns something, the case checks it on the spot. A size of 2 or a number other
  // than 0 can come only from the reply, as a result left at its defaults would be empty or 0.
  const Case cases[] = {
      {"Retrieve", 2, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<velmokyr::session::ISessionsUsageService> stub(velmokyr::session::SessionsUsageServiceStub::create(r));
         // 2^40 does not fit in 32 bits, so this argument needs the 64-bit type.
         EXPECT_FALSE(stub->Retrieve(KYRTicket(), 0, int64_t{1} << 40).continuationToken.empty());
       }},
      {"ContinueRetrieve", 3, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<velmokyr::session::ISessionsUsageService> stub(velmokyr::session::SessionsUsageServiceStub::create(r));
         EXPECT_EQ(stub->ContinueRetrieve(KYRTicket(), L"t").sessionUsage.size(), 2u);
       }},
      {"onTelemetry", 2, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<velmokyr::metering::IMeteringService> stub(velmokyr::metering::MeteringServiceStub::create(r));
         stub->onTelemetry(KYRTicket(), velmokyr::metering::SessionActivity());
       }},
      {"RetrieveAccountInfo", 2, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<velmokyr::server::IAccountInfoService> stub(velmokyr::server::AccountInfoServiceStub::create(r));
         EXPECT_EQ(stub->RetrieveAccountInfo(KYRTicket()).size(), 2u);
       }},
      {"CreateQueue", 2, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(r));
         EXPECT_FALSE(stub->CreateQueue(KYRTicket(), {KYREntityAuthorization()}).queueID.empty());
       }},
      {"CreateConnection", 7, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(r));
         // A reply read outside any connection designates no object.
         const KYRConnectionInfo info = stub->CreateConnection(KYRTicket(), nullptr);
         EXPECT_FALSE(info.id.empty());
         EXPECT_FALSE(info.remote);
       }},
      {"RemoveQueueFromConnection", 10, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(r));
         EXPECT_NE(stub->RemoveQueueFromConnection(KYRTicket(), L"q", L"c"), 0);
       }},
      {"RetrieveUnreadMessageList", 13, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(r));
         EXPECT_EQ(stub->RetrieveUnreadMessageList(KYRTicket(), L"q").size(), 2u);
       }},
      {"ClearMessageDatabase", 14, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(r));
         EXPECT_NE(stub->ClearMessageDatabase(KYRTicket(), {L"q"}, 1), 0);
       }},
      {"SendAsyncMessage", 2, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IMessageListenerService> stub(MessageListenerServiceStub::create(r));
         stub->SendAsyncMessage(KYRTicket(), KYRMessageData());
       }},
      {"NotifyMessageReceipt", 3, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IMessageListenerService> stub(MessageListenerServiceStub::create(r));
         stub->NotifyMessageReceipt(KYRTicket(), KYRMessageId(), 5, true);
       }},
      {"NewSession", 2, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRSessionManagerService> stub(KYRSessionManagerServiceStub::create(r));
         EXPECT_FALSE(stub->NewSession(KYRTicket(), KYRProject(), {}).sessionID.empty());
       }},
      {"SetCurrentState", 7, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRSessionManagerService> stub(KYRSessionManagerServiceStub::create(r));
         EXPECT_NE(stub->SetCurrentState(KYRTicket(), KYRSession(), 4, L"StartedNewTask"), 0);
       }},
      {"GetRequestInfo", 10, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRSessionManagerService> stub(KYRSessionManagerServiceStub::create(r));
         EXPECT_FALSE(stub->GetRequestInfo(KYRTicket(), KYRSession()).procedure.empty());
       }},
      {"RetrieveSessionStatistics", 16, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRSessionManagerService> stub(KYRSessionManagerServiceStub::create(r));
         EXPECT_EQ(stub->RetrieveSessionStatistics(KYRTicket(), KYRUser(), KYRProject(), 1, 2, 3, {L"user"}).size(), 2u);
       }},
      {"ClearSessionDatabase", 17, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRSessionManagerService> stub(KYRSessionManagerServiceStub::create(r));
         EXPECT_NE(stub->ClearSessionDatabase(KYRTicket(), {L"s"}), 0);
       }},
      {"obtainServiceUri", 2, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IServiceStarterService> stub(ServiceStarterServiceStub::create(r));
         // A null callback will do, since only the frame is checked and the one-way call returns
         // without an answer.
         stub->obtainServiceUri(KYRTicket(), ExternalServiceRequest(), nullptr);
       }},
      {"launchContainer", 3, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IServiceStarterService> stub(ServiceStarterServiceStub::create(r));
         stub->launchContainer(KYRTicket(), LaunchContainerSpec(), L"app", Timeouts(), nullptr, nullptr);
       }},
      {"onError", 3, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IObtainServiceUriCallback> stub(ObtainServiceUriCallbackStub::create(r));
         // Callbacks have stubs too: the side that answers calls them through the same frame,
         // one-way, and so waits for nothing.
         stub->onError(ExternalServiceRequest(), 2, L"no image");
       }},
      {"onSuccess", 2, false,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<ILaunchContainerCallback> stub(LaunchContainerCallbackStub::create(r));
         stub->onSuccess(L"service", L"tcp://127.0.0.1:1");
       }},
      {"GetSize", 2, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IFileRetriever> stub(FileRetrieverStub::create(r));
         EXPECT_GT(stub->GetSize(), 0);
       }},
      {"NextBytes", 4, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IFileRetriever> stub(FileRetrieverStub::create(r));
         // The reply must yield at least one byte, because pullFile takes an empty chunk for the
         // end of the file.
         EXPECT_FALSE(stub->NextBytes().empty());
       }},
      {"Close", 5, true,
       [](DORVI::IRemoteObject* r) { Common::SmartPtr<IFileRetriever>(FileRetrieverStub::create(r))->Close(); }},
      {"PutObjectVersion", 7, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(r));
         EXPECT_FALSE(stub->PutObjectVersion(KYRTicket(), {L"b"}, L"l", L"f", {}, nullptr).empty());
       }},
      {"GetObjectVersion", 8, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(r));
         EXPECT_FALSE(stub->GetObjectVersion(KYRTicket(), L"v"));  // read outside a connection
       }},
      {"ExistsObject", 13, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(r));
         EXPECT_TRUE(stub->ExistsObject(KYRTicket(), {}));
       }},
      {"RequestBucketInfos", 21, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(r));
         EXPECT_FALSE(stub->RequestBucketInfos(KYRTicket(), {}, L"").continuationToken.empty());
       }},
      {"SaveAdSettings", 3, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IConfigurationService> stub(ConfigurationServiceStub::create(r));
         stub->SaveAdSettings(KYRTicket(), AdSettings());
       }},
      {"RetrieveLoginPageBackground", 18, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IConfigurationService> stub(ConfigurationServiceStub::create(r));
         EXPECT_FALSE(stub->RetrieveLoginPageBackground(L"kyr.example"));
       }},
      {"SetDefaultQueuePriority", 26, true,
       [](DORVI::IRemoteObject* r) {
         Common::SmartPtr<IConfigurationService> stub(ConfigurationServiceStub::create(r));
         stub->SetDefaultQueuePriority(KYRTicket(), L"5");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
    // The case runs its own checks on the result; those below look at what was sent.
    c.run(remote.get());
    ASSERT_EQ(remote->sent.size(), 1u);
    EXPECT_EQ(remote->sent[0].id, c.id);
    EXPECT_EQ(remote->sent[0].name, c.name);
    EXPECT_EQ(remote->sent[0].twoWay, c.twoWay);
    // No trace is activated in this test, so the group is expected with an empty identifier.
    const std::string group = "{ TelemetryContext={ traceparent=S\"\"}}";
    const std::string& members = remote->sent[0].members;
    EXPECT_EQ(members.substr(members.size() - group.size()), group);
  }
  // bindService looks a service up under this name, so a changed spelling would leave clients with
  // a null stub. The registered names begin with KYR even where the stub's class name does not.
  EXPECT_STREQ(velmokyr::session::SessionsUsageServiceStub::registryName, "KYRSessionsUsageService");
  EXPECT_STREQ(velmokyr::metering::MeteringServiceStub::registryName, "KYRMeteringService");
  EXPECT_STREQ(velmokyr::server::AccountInfoServiceStub::registryName, "KYRAccountInfoService");
  EXPECT_STREQ(KYRMessagingServiceStub::registryName, "KYRMessagingService");
  EXPECT_STREQ(KYRSessionManagerServiceStub::registryName, "KYRSessionManagerService");
  EXPECT_STREQ(ServiceStarterServiceStub::registryName, "KYRServiceStarterService");
  EXPECT_STREQ(KYRStorageServiceStub::registryName, "KYRStorageService");
  EXPECT_STREQ(ConfigurationServiceStub::registryName, "KYRConfigurationService");
  // A tag is compared character by character when a service is bound, so any change to it makes
  // the client refuse a server that still reports the old one.
  EXPECT_STREQ(FileRetrieverStub::versionTag, L"f14c997b4e5a9cfd3da1fa3957a8f5e345cd18d6");
  EXPECT_STREQ(LaunchContainerCallbackStub::versionTag, L"257ad61851517485394c544981c2431ffa1f6c1b");
  EXPECT_STREQ(MessageListenerServiceStub::versionTag, L"ad74a26c91a9f9c1eac0fd0f9932370acb6ff6df");
}

// A listener of this process, as the client passes it when it opens a messaging connection.
class Listener : public MessageListenerServiceSkeleton {
public:
  // The bodies are empty because the listener is only passed as an argument here and never called.
  void SendAsyncMessage(const KYRTicket&, const KYRMessageData&) override {}
  void NotifyMessageReceipt(const KYRTicket&, const KYRMessageId&, const int32_t&, const bool&) override {}
};

TEST(CallFrame, ObjectReferencesTravelAsObjectIdsAndOnlyActivatedObjectsAreSent) {
  Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
  Common::SmartPtr<IKYRMessagingService> stub(KYRMessagingServiceStub::create(remote.get()));
  stub->CreateConnection(KYRTicket(), nullptr);
  ASSERT_EQ(remote->sent.size(), 1u);
  // A null reference is written as object number 0, not left out.
  EXPECT_NE(remote->sent[0].members.find("} listener=I32:0}"), std::string::npos) << remote->sent[0].members;

  // Not activated: refused while the arguments are written, so nothing is sent.
  Common::SmartPtr<Listener> listener(new Listener());
  EXPECT_THROW(stub->CreateConnection(KYRTicket(), listener.get()), DORVI::InvalidUseException);
  // The entry exists because the request is created before its arguments are written. The refusal
  // falls between creation and execute, so the entry stays unexecuted.
  ASSERT_EQ(remote->sent.size(), 2u);
  EXPECT_FALSE(remote->sent[1].executed);

  KYRConnectionInfo info;
  // The same rule holds for a reference inside a record: storing one to an object that was not
  // activated raises.
  info.remote = listener.get();
  recordtest::DumpInserter dump;
  EXPECT_THROW(info.store(dump), DORVI::InvalidUseException);
  info.remote = nullptr;
  // A fresh inserter, so that nothing written by the refused store can get into the compared text.
  recordtest::DumpInserter nothing;
  info.store(nothing);
  EXPECT_EQ(nothing.text(), "{ id=W[] remote=I32:0}");
}

TEST(CallFrame, StubsOverNothingAreNullAndCompareByRemoteObject) {
  // Without a remote object there is no stub, so a caller has to test the result before using it.
  EXPECT_EQ(KYRAuthenticationServiceStub::create(nullptr), nullptr);
  Common::SmartPtr<ScriptedRemote> remote(new ScriptedRemote());
  Common::SmartPtr<ScriptedRemote> other(new ScriptedRemote());
  Common::SmartPtr<IKYRAuthenticationService> a(KYRAuthenticationServiceStub::create(remote.get()));
  // A second stub over the same remote object: a different stub object that must still count as
  // the same remote one.
  Common::SmartPtr<IKYRAuthenticationService> b(KYRAuthenticationServiceStub::create(remote.get()));
  Common::SmartPtr<IKYRAuthenticationService> c(KYRAuthenticationServiceStub::create(other.get()));
  EXPECT_TRUE(a->isSameObject(b.get()));
  // Both remote objects report the number 7, so equal numbers are not enough to make two stubs the
  // same.
  EXPECT_FALSE(a->isSameObject(c.get()));
  // Comparing with null is allowed and gives false.
  EXPECT_FALSE(a->isSameObject(nullptr));
  // The stub passes on the number of its remote object.
  EXPECT_EQ(a->objectId(), 7);
}

}  // namespace
