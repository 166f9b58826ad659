#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StandInTestSupport.h"
#include "Text.h"

namespace {

using namespace standintest;
using velmokyr::messaging::IMessageListenerService;
using velmokyr::messaging::KYRConnectionInfo;
using velmokyr::messaging::KYRMessageData;
using velmokyr::messaging::KYRMessageId;

// A client's listener: notes each message ("message <queue> <msgId> <body>") and receipt ("receipt <msgId>
// <code> <remove>") the stand-in delivers.
class Listener : public velmokyr::messaging::MessageListenerServiceSkeleton {
public:
  void SendAsyncMessage(const KYRTicket&, const KYRMessageData& message) override {
    events.add("message " + kyrstandin::toUtf8(message.messageId.queueId) + " " +
               kyrstandin::toUtf8(message.messageId.msgId) + " " +
               std::string(message.messageBody.begin(), message.messageBody.end()));
  }
  void NotifyMessageReceipt(const KYRTicket&, const KYRMessageId& id, const int32_t& code, const bool& remove) override {
    events.add("receipt " + kyrstandin::toUtf8(id.msgId) + " " + std::to_string(code) + " " +
               (remove ? "remove" : "keep"));
  }
  // The list keeps growing over a test and waitFor(n) gives it from the start, so a test that has
  // seen one event asks for 2 to get the next and reads it at index 1.
  Events events;
};

// One messaging client: its own core, the service bound, a listener activated and a connection opened.
struct Peer {
  // The order matters: the login yields the ticket that CreateConnection needs, and the listener
  // is activated on the client's core before it is handed to the server as the connection's
  // callback.
  Peer(const std::string& uri, const wchar_t* user, const wchar_t* password) : client(uri), listener(new Listener()) {
    ticket = client.authentication()->Login(L"kyr.example", L"ROOT", user, password);
    service = client.messaging();
    client.core->activate(listener.get(), __FILE__, __LINE__);
    connection = service->CreateConnection(ticket, listener.get());
  }
  // Lets the server's listener go and deactivates the own one while the core still exists. The
  // members then go in reverse order of declaration, so `client`, declared first, outlives the
  // service and the listener that depend on it.
  ~Peer() {
    connection.remote = nullptr;
    client.core->deactivate(listener.get());
  }
  // Fills in just the queue and the body. The message id and the sender's connection id are left
  // empty here, yet the tests find both on the delivered or listed message, so they come from the
  // server's side.
  void send(const std::wstring& queue, const std::string& body) {
    KYRMessageData message;
    message.messageId.queueId = queue;
    message.messageBody.assign(body.begin(), body.end());
    connection.remote->SendAsyncMessage(ticket, message);
  }

  Client client;
  Common::SmartPtr<Listener> listener;
  KYRTicket ticket;
  Common::SmartPtr<velmokyr::messaging::IKYRMessagingService> service;
  KYRConnectionInfo connection;
};

// Cuts the third word out of a "message" event: in "message q1 m7 first" the second space is at 10
// and the third at 13, so two characters from 11 give "m7". Spaces in the body do no harm, as the
// search ends at the third one. A "receipt" event has its id as the second word and does not fit.
std::wstring msgIdOf(const std::string& event) {
  const size_t first = event.find(' ', event.find(' ') + 1);
  return kyrstandin::fromUtf8(event.substr(first + 1, event.find(' ', first + 1) - first - 1));
}

// A message sent through one connection reaches the listener of every other connection its queue is
// attached to, is unread until its receipt, and the receipt reaches the sender; a queue attached later hands
// over what is still unread.
TEST(MessagingServices, MessagesAndReceiptsReachTheOtherSidesListener) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Peer worker(standIn.uri(), L"alice", L"correct horse");
  Peer client(standIn.uri(), L"b\u00f6b", L"p\u00e4ss");
  ASSERT_TRUE(worker.connection.remote);
  EXPECT_NE(worker.connection.id, client.connection.id);

  const std::wstring queue = worker.service->CreateQueue(worker.ticket, {}).queueID;
  const std::string q = kyrstandin::toUtf8(queue);
  // Only the worker's connection gets the queue; the client sends to it without attaching it to
  // its own.
  worker.service->AddQueueToConnection(worker.ticket, queue.c_str(), worker.connection.id.c_str());
  client.send(queue, "first");
  std::vector<std::string> got = worker.listener->events.waitFor(1);
  // An ASSERT and not an EXPECT, because the lines below index got[0], which must not be read when
  // nothing came in time.
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. Of
  // the id itself it requires no more than a leading "m".
  EXPECT_EQ(got[0].rfind("message " + q + " m", 0), 0u) << got[0];
  EXPECT_EQ(got[0].substr(got[0].size() - 6), " first");
  const std::wstring id = msgIdOf(got[0]);

  const auto unread = worker.service->RetrieveUnreadMessageList(worker.ticket, queue.c_str());
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].messageId.msgId, id);
  // The list names the connection the message came through, not the one it was delivered to, and
  // the sender by entity: 43 for this second login.
  EXPECT_EQ(unread[0].messageId.connectionId, client.connection.id);
  EXPECT_EQ(unread[0].sender.entity, 43);
  EXPECT_NEAR(clientDate(unread[0].sendTime), secondsNow(), 5) << kyrstandin::toUtf8(unread[0].sendTime);
  EXPECT_EQ(worker.service->GetQueueInfo(worker.ticket, queue.c_str()).queuedMsg, 1);

  KYRMessageId receipt;
  receipt.queueId = queue;
  receipt.msgId = id;
  // The receipt goes through the worker's own connection and names the message by queue and id
  // alone; the server has to find the sender's connection from that. Code 0 and `remove` true
  // arrive there as "0 remove".
  worker.connection.remote->NotifyMessageReceipt(worker.ticket, receipt, 0, true);
  EXPECT_EQ(client.listener->events.waitFor(1), std::vector<std::string>{"receipt " + kyrstandin::toUtf8(id) + " 0 remove"});
  EXPECT_TRUE(worker.service->RetrieveUnreadMessageList(worker.ticket, queue.c_str()).empty());

  // Posted while nobody listens, handed over on attaching; read marks change what is unread.
  worker.service->RemoveQueueFromConnection(worker.ticket, queue.c_str(), worker.connection.id.c_str());
  client.send(queue, "second");
  // Sending does not show when the server has taken the message, so the unread list is polled, for
  // 5 seconds at most. Without this wait the next check could pass merely because the message had
  // not arrived yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (worker.service->RetrieveUnreadMessageList(worker.ticket, queue.c_str()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks for two events but expects the one from before: the 100 ms run out, which shows that a
  // detached connection is sent nothing.
  EXPECT_EQ(worker.listener->events.waitFor(2, std::chrono::milliseconds(100)).size(), 1u);
  worker.service->AddQueueToConnection(worker.ticket, queue.c_str(), worker.connection.id.c_str());
  got = worker.listener->events.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].substr(got[1].size() - 7), " second");
  const std::wstring second = msgIdOf(got[1]);
  // The result counts the messages that were marked: the unknown "m-none" is passed over without
  // an error, so two ids give 1.
  EXPECT_EQ(worker.service->MarkAsRead(worker.ticket, {second, L"m-none"}), 1);
  EXPECT_TRUE(worker.service->RetrieveUnreadMessageList(worker.ticket, queue.c_str()).empty());
  // Makes the message unread again, so that the empty list after clearing is the work of
  // ClearMessageDatabase and not of the earlier read mark.
  EXPECT_EQ(worker.service->MarkAsUnread(worker.ticket, {second}), 1);
  EXPECT_EQ(worker.service->ClearMessageDatabase(worker.ticket, {queue}, 1), 1);
  EXPECT_TRUE(worker.service->RetrieveUnreadMessageList(worker.ticket, queue.c_str()).empty());

  worker.service->TerminateConnection(worker.ticket, worker.connection.id.c_str());
  // The id of a terminated connection is answered like one that never existed, with 404.
  EXPECT_EQ(userErrorOf([&] {
              worker.service->AddQueueToConnection(worker.ticket, queue.c_str(), worker.connection.id.c_str());
            }),
            404);
}

// A client may send to a queue attached to its own connection: the message comes back to its own listener,
// and so does the receipt it then gives; a second connection holding the queue gets it too.
TEST(MessagingServices, AMessageToAQueueOfTheSendersOwnConnectionComesBackToIt) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Peer alice(standIn.uri(), L"alice", L"correct horse");
  Peer also(standIn.uri(), L"alice", L"correct horse");
  const std::wstring queue = alice.service->CreateQueue(alice.ticket, {}).queueID;
  const std::string q = kyrstandin::toUtf8(queue);
  alice.service->AddQueueToConnection(alice.ticket, queue.c_str(), alice.connection.id.c_str());
  // Alice's first ticket attaches the connection opened by her second login, so the right to a
  // connection goes by user and not by the single login.
  alice.service->AddQueueToConnection(alice.ticket, queue.c_str(), also.connection.id.c_str());
  alice.send(queue, "to myself");
  const std::vector<std::string> got = alice.listener->events.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("message " + q + " m", 0), 0u) << got[0];
  EXPECT_EQ(got[0].substr(got[0].size() - 10), " to myself");
  // Comparing whole events also shows that both connections get the message under the same id.
  EXPECT_EQ(also.listener->events.waitFor(1), got);

  const std::wstring id = msgIdOf(got[0]);
  KYRMessageId receipt;
  receipt.queueId = queue;
  receipt.msgId = id;
  alice.connection.remote->NotifyMessageReceipt(alice.ticket, receipt, 0, true);
  EXPECT_EQ(alice.listener->events.waitFor(2),
            (std::vector<std::string>{got[0], "receipt " + kyrstandin::toUtf8(id) + " 0 remove"}));
  // One receipt is enough: the other connection got the message too and sent none, yet the queue
  // has nothing unread left.
  EXPECT_TRUE(alice.service->RetrieveUnreadMessageList(alice.ticket, queue.c_str()).empty());
}

// One call and the user error code it must end with; -1 marks a call that must go through without
// an error.
struct MessagingRefusal {
  const char* name;
  std::function<void(Peer& alice, Peer& bob, const std::wstring& aliceOnly)> call;
  int code;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const MessagingRefusal& c, std::ostream* os) { *os << c.name; }

class MessagingRefusals : public ::testing::TestWithParam<MessagingRefusal> {};

// `aliceOnly` is a queue of alice's whose access list names alice alone.
TEST_P(MessagingRefusals, AnswerTheServersCode) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Peer alice(standIn.uri(), L"alice", L"correct horse");
  Peer bob(standIn.uri(), L"b\u00f6b", L"p\u00e4ss");
  // A single entry shuts bob out, whereas an empty list lets him attach, as the
  // ownerUpdatesTheList case shows.
  velmokyr::authentication::KYREntityAuthorization onlyAlice;
  onlyAlice.entity = 42;
  onlyAlice.authorization = 7;
  const std::wstring queue = alice.service->CreateQueue(alice.ticket, {onlyAlice}).queueID;
  EXPECT_EQ(userErrorOf([&] { GetParam().call(alice, bob, queue); }), GetParam().code);
}

// An id that does not exist gives 404; one that exists but is not the caller's to use gives 403.
// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessagingRefusals,
    ::testing::Values(
        MessagingRefusal{"unknownQueue",
                    [](Peer& a, Peer&, const std::wstring&) {
                      a.service->AddQueueToConnection(a.ticket, L"q-none", a.connection.id.c_str());
                    },
                    404},
        MessagingRefusal{"unknownConnection",
                    [](Peer& a, Peer&, const std::wstring& q) {
                      a.service->AddQueueToConnection(a.ticket, q.c_str(), L"c-none");
                    },
                    404},
        MessagingRefusal{"attachWithoutRight",
                    [](Peer&, Peer& b, const std::wstring& q) {
                      // Bob offers his own connection, so the refusal can only be about the queue.
                      b.service->AddQueueToConnection(b.ticket, q.c_str(), b.connection.id.c_str());
                    },
                    403},
        MessagingRefusal{"terminateOthersConnection",
                    [](Peer& a, Peer& b, const std::wstring&) {
                      b.service->TerminateConnection(b.ticket, a.connection.id.c_str());
                    },
                    403},
        MessagingRefusal{"terminateOthersQueue",
                    [](Peer&, Peer& b, const std::wstring& q) { b.service->TerminateQueue(b.ticket, q.c_str()); }, 403},
        MessagingRefusal{"clearUnknownStrictly",
                    [](Peer& a, Peer&, const std::wstring& q) {
                      // With the last argument 1 a single unknown queue fails the call, although
                      // the first one exists.
                      a.service->ClearMessageDatabase(a.ticket, {q, L"q-none"}, 1);
                    },
                    404},
        MessagingRefusal{"clearUnknownLeniently",
                    [](Peer& a, Peer&, const std::wstring& q) {
                      // With 0 the unknown queue is skipped. The existing one has no messages,
                      // hence the result 0, which is therefore no count of queues.
                      EXPECT_EQ(a.service->ClearMessageDatabase(a.ticket, {q, L"q-none"}, 0), 0);
                    },
                    -1},
        MessagingRefusal{"ownerUpdatesTheList",
                    [](Peer& a, Peer& b, const std::wstring& q) {
                      a.service->UpdateQueueAuthorization(a.ticket, q.c_str(), {});
                      EXPECT_TRUE(a.service->GetQueueAuthorization(a.ticket, q.c_str()).empty());
                      // The same call as in attachWithoutRight, which goes through now that the
                      // list is empty.
                      b.service->AddQueueToConnection(b.ticket, q.c_str(), b.connection.id.c_str());
                    },
                    -1},
        MessagingRefusal{"terminatedQueueIsGone",
                    [](Peer& a, Peer&, const std::wstring& q) {
                      a.service->TerminateQueue(a.ticket, q.c_str());
                      a.service->GetQueueInfo(a.ticket, q.c_str());
                    },
                    404}),
    [](const ::testing::TestParamInfo<MessagingRefusal>& info) { return std::string(info.param.name); });

}  // namespace
