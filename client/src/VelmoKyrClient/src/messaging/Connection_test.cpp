// The messaging connection against the stand-in KYR server process: the server-side connection and its id,
// delivery into the incoming queue, the retry rule, and what terminate leaves behind.

#include <atomic>
#include <future>

#include "ClientTestSupport.h"
#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "messaging/Connection.h"
#include "messaging/MessagingState.h"
#include "messaging/OutgoingMsgQueue.h"
#include "testing/LogCapture.h"

namespace {

using namespace clienttest;
using velmokyr::client::ClientMsgQueue;
using velmokyr::client::DLLInstanceData;
using velmokyr::client::IConnection;

class ConnectionTest : public InstanceTest {
protected:
  void fault(const char* method, int code) {
    server->control({{"fault", {{"service", "KYRMessagingService"}, {"method", method}, {"kind", "error"},
                                {"code", code}, {"times", 1}}}});
  }
  std::wstring createQueue() {
    return instance->getMessagingService()->CreateQueue(instance->getTicket(false), {}).queueID;
  }
  // The one-way sends the server has journaled, once there are `count` of them or 5 s have passed.
  std::vector<nlohmann::json> sentMessages(size_t count) {
    std::vector<nlohmann::json> sent = calls("SendAsyncMessage");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sent = calls("SendAsyncMessage");
    }
    return sent;
  }
  void attach(const std::wstring& queue, IConnection& connection) {
    instance->getMessagingService()->AddQueueToConnection(instance->getTicket(false), queue.c_str(),
                                                           connection.getConnectionId().c_str());
  }
};

TEST_F(ConnectionTest, MessageSentOnOneConnectionArrivesInTheQueueOfTheOtherWithItsReceiveTime) {
  auto senderQueue = std::make_shared<ClientMsgQueue>();
  auto receiverQueue = std::make_shared<ClientMsgQueue>();
  auto sender = IConnection::create(senderQueue, *instance);
  auto receiver = IConnection::create(receiverQueue, *instance);
  ASSERT_FALSE(sender->getConnectionId().empty());
  ASSERT_FALSE(receiver->getConnectionId().empty());
  EXPECT_NE(sender->getConnectionId(), receiver->getConnectionId());
  EXPECT_EQ(2u, calls("CreateConnection").size());

  const std::wstring queue = createQueue();
  attach(queue, *receiver);
  velmokyr::messaging::KYRMessageData message;
  message.messageId.connectionId = L"whatever the caller had";
  message.messageId.queueId = queue;
  message.messageBody = {'h', 'i'};
  message.flags = 2;
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  sender->SendAsyncMessage(instance->getTicket(false), message);
  EXPECT_EQ(sender->getConnectionId(), message.messageId.connectionId);

  auto received = receiverQueue->dequeue(0, 0, queue.c_str(), 5000);
  ASSERT_NE(nullptr, received);
  EXPECT_EQ(message.messageBody, received->message.messageBody);
  EXPECT_EQ(2, received->message.flags);
  EXPECT_GE(received->receiveTime, before);
  EXPECT_TRUE(senderQueue->empty());

  // Messages already received outlive the connection.
  sender->SendAsyncMessage(instance->getTicket(false), message);
  ASSERT_TRUE(receiverQueue->waitForMessage());
  const std::wstring receiverId = receiver->getConnectionId();
  receiver->terminate(false);
  EXPECT_EQ(1u, receiverQueue->size());
  const auto ended = calls("TerminateConnection");
  ASSERT_EQ(1u, ended.size());
  EXPECT_EQ(KYRCommon::wideStringToUtf8(receiverId), ended[0]["arguments"]["connectionId"]);
  sender->terminate(false);
}

TEST_F(ConnectionTest, TerminatedConnectionDropsSendsWithAWarningAndFreesItsListener) {
  for (bool skipServer : {true, false}) {
    SCOPED_TRACE(skipServer);
    auto queue = std::make_shared<ClientMsgQueue>();
    auto connection = IConnection::create(queue, *instance);
    EXPECT_LT(1, queue.use_count());  // the listener holds it
    const size_t terminatesBefore = calls("TerminateConnection").size();
    kyrtest::LogCapture log;
    connection->terminate(skipServer);
    EXPECT_EQ(skipServer, log.contains("terminate: skipping unregister with server"));
    EXPECT_EQ(terminatesBefore + (skipServer ? 0 : 1), calls("TerminateConnection").size());
    EXPECT_TRUE(connection->getConnectionId().empty());
    EXPECT_EQ(1, queue.use_count());  // listener deactivated and gone

    velmokyr::messaging::KYRMessageData message;
    velmokyr::messaging::KYRMessageId id;
    connection->SendAsyncMessage(instance->getTicket(false), message);
    connection->NotifyMessageReceipt(instance->getTicket(false), id, 0, true);
    EXPECT_TRUE(log.contains("SendAsyncMessage: m_Remote = <nullptr>"));
    EXPECT_TRUE(log.contains("NotifyMessageReceipt: m_Remote = <nullptr>"));
    // A second terminate finds nothing to release.
    connection->terminate(true);
  }
}

TEST_F(ConnectionTest, RefusedConnectionIsRaisedAndItsListenerDeactivated) {
  auto queue = std::make_shared<ClientMsgQueue>();
  fault("CreateConnection", 403);
  try {
    IConnection::create(queue, *instance);
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(403, e.getErrorCode());
  }
  EXPECT_EQ(1u, calls("CreateConnection").size());
  EXPECT_EQ(1, queue.use_count());
}

TEST_F(ConnectionTest, ExpiredTicketIsRenewedOnceForCreateAndTerminate) {
  instance->getTicket(false);
  fault("CreateConnection", 200);
  auto connection = IConnection::create(std::make_shared<ClientMsgQueue>(), *instance);
  EXPECT_FALSE(connection->getConnectionId().empty());
  auto created = calls("CreateConnection");
  ASSERT_EQ(2u, created.size());
  EXPECT_NE(created[0]["arguments"]["ticket"], created[1]["arguments"]["ticket"]);

  // A second 200 in a row is an error of terminate's own: logged, and the local clean-up still runs.
  server->control({{"fault", {{"service", "KYRMessagingService"}, {"method", "TerminateConnection"},
                              {"kind", "error"}, {"code", 200}, {"times", 2}}}});
  kyrtest::LogCapture log;
  connection->terminate(false);
  EXPECT_EQ(2u, calls("TerminateConnection").size());
  EXPECT_TRUE(log.contains("terminate: exception caught: "));
  EXPECT_TRUE(connection->getConnectionId().empty());
}

TEST_F(ConnectionTest, InstanceMakesItsConnectionOnFirstNeedAndEndsItOnReset) {
  EXPECT_FALSE(instance->IsConnected());
  EXPECT_TRUE(instance->getConnectionId().empty());
  auto connection = instance->getConnection();
  ASSERT_NE(nullptr, connection);
  EXPECT_TRUE(instance->IsConnected());
  EXPECT_EQ(connection->getConnectionId(), instance->getConnectionId());
  // A connection present: no further remote call.
  instance->ensureConnected();
  EXPECT_EQ(1u, calls("CreateConnection").size());

  instance->resetConnection();
  EXPECT_FALSE(instance->IsConnected());
  EXPECT_TRUE(connection->getConnectionId().empty());
  EXPECT_TRUE(calls("TerminateConnection").empty());
  // Without attached queues a new lookup does not rebuild it.
  instance->getStorageService();
  EXPECT_FALSE(instance->IsConnected());

  // An instance that goes ends its connection without a server call.
  instance->getConnection();
  EXPECT_TRUE(instance->IsConnected());
  instance.reset();
  EXPECT_TRUE(calls("TerminateConnection").empty());
}

TEST_F(ConnectionTest, AfterAResetTheAttachedQueuesAreBackOnTheNewConnection) {
  const std::wstring kept = createQueue();
  const std::wstring refused = L"no-such-queue";
  instance->messaging().addReconnectQueue(kept);
  instance->messaging().addReconnectQueue(refused);
  instance->messaging().addReconnectQueue(kept);
  instance->ensureConnected();
  const std::wstring first = instance->getConnectionId();
  // The server refused one queue: it is dropped; the other stays, once.
  EXPECT_EQ(std::vector<std::wstring>{kept}, instance->messaging().reconnectQueues());
  EXPECT_EQ(2u, calls("AddQueueToConnection").size());

  // The next lookup after a reset rebuilds the connection with the queue attached.
  instance->resetConnection();
  instance->getStorageService();
  ASSERT_TRUE(instance->IsConnected());
  const std::wstring second = instance->getConnectionId();
  EXPECT_NE(first, second);
  const auto attached = calls("AddQueueToConnection");
  ASSERT_EQ(3u, attached.size());
  EXPECT_EQ(KYRCommon::wideStringToUtf8(second), attached[2]["arguments"]["connectionId"]);

  // What is sent to the queue now reaches the incoming queue through the new connection.
  auto sender = IConnection::create(std::make_shared<ClientMsgQueue>(), *instance);
  velmokyr::messaging::KYRMessageData message;
  message.messageId.queueId = kept;
  sender->SendAsyncMessage(instance->getTicket(false), message);
  EXPECT_NE(nullptr, instance->messaging().incomingQueue()->dequeue(0, 0, kept.c_str(), 5000));
  sender->terminate(true);
}

TEST_F(ConnectionTest, OutgoingQueueSendsThroughTheConnectionAndAReconnectBringsTheDefaultLimitsBack) {
  const std::wstring queue = createQueue();
  auto receiverQueue = std::make_shared<ClientMsgQueue>();
  auto receiver = IConnection::create(receiverQueue, *instance);
  attach(queue, *receiver);

  // Asking for the queue sets up messaging.
  auto outgoing = instance->messaging().getOutgoingMsgQueue();
  ASSERT_NE(nullptr, outgoing);
  EXPECT_TRUE(instance->IsConnected());
  EXPECT_EQ(3u, outgoing->getMaxMessagesPerSecond());
  outgoing->setMaxMessagesPerSecond(10);
  velmokyr::messaging::KYRMessageData message;
  message.messageId.queueId = queue;
  EXPECT_TRUE(outgoing->submitMessage(message));
  auto received = receiverQueue->dequeue(0, 0, queue.c_str(), 5000);
  ASSERT_NE(nullptr, received);
  EXPECT_EQ(instance->getConnectionId(), received->message.messageId.connectionId);

  instance->terminateConnection(false);
  EXPECT_FALSE(instance->IsConnected());
  EXPECT_EQ(3u, instance->messaging().getOutgoingMsgQueue()->getMaxMessagesPerSecond());
  receiver->terminate(true);
}

// A flag-8 message returns to the model at once, so one still waiting for its turn when the connection is
// lost is handed on: the next lookup makes a new connection (no queues attached) and it goes out there.
TEST_F(ConnectionTest, ReplacingMessagePendingAtAResetGoesOutOnTheNextConnection) {
  const std::wstring queue = createQueue();
  auto outgoing = instance->messaging().getOutgoingMsgQueue();
  outgoing->setMaxMessagesPerSecond(1);
  velmokyr::messaging::KYRMessageData message;
  message.messageId.queueId = queue;
  message.messageId.msgId = L"ordinary";
  ASSERT_TRUE(outgoing->submitMessage(message));
  const std::wstring first = instance->getConnectionId();
  // Its turn is a second away.
  message.messageId.msgId = L"replacing";
  message.flags = 8;
  ASSERT_TRUE(outgoing->submitMessage(message));
  kyrtest::LogCapture log;
  instance->resetConnection();
  EXPECT_TRUE(log.contains("replacing message 'replacing' is handed on to the next connection"));
  EXPECT_FALSE(log.contains("will NOT be transmitted"));

  instance->getStorageService();
  ASSERT_TRUE(instance->IsConnected());
  const std::wstring second = instance->getConnectionId();
  EXPECT_NE(first, second);
  const std::vector<nlohmann::json> sent = sentMessages(2);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("ordinary", sent[0]["arguments"]["messageId"]["msgId"]);
  EXPECT_EQ("replacing", sent[1]["arguments"]["messageId"]["msgId"]);
  EXPECT_EQ(KYRCommon::wideStringToUtf8(second), sent[1]["arguments"]["messageId"]["connectionId"]);
}

// Ended by the model before a new connection was made: what was handed on is named as not sent.
TEST_F(ConnectionTest, HandedOnMessageThatNoConnectionTookIsNamedWhenMessagingEnds) {
  auto outgoing = instance->messaging().getOutgoingMsgQueue();
  outgoing->setMaxMessagesPerSecond(1);
  velmokyr::messaging::KYRMessageData message;
  message.messageId.queueId = createQueue();
  message.messageId.msgId = L"ordinary";
  ASSERT_TRUE(outgoing->submitMessage(message));
  message.messageId.msgId = L"replacing";
  message.flags = 8;
  ASSERT_TRUE(outgoing->submitMessage(message));
  instance->resetConnection();
  kyrtest::LogCapture log;
  instance->terminateConnection(false);
  EXPECT_TRUE(log.contains("will NOT be transmitted: 1 pending: 'replacing'"));
  const std::vector<nlohmann::json> sent = sentMessages(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("ordinary", sent[0]["arguments"]["messageId"]["msgId"]);
}

// A lost link or the instance's end stops the outgoing queue and ends the connection on a thread of its
// own, while the model's thread submits requests and the dispatch thread sends acknowledgements straight
// through the connection. Every call ends promptly, and a submitter told its message went is right: the
// server has exactly those.
TEST_F(ConnectionTest, EndingTheConnectionWhileOthersSubmitAndSendEndsEveryCallAndReportsTruly) {
  using velmokyr::client::OutgoingMsgQueue;
  const std::wstring submitted = createQueue();
  const std::wstring direct = createQueue();
  auto outgoing = instance->messaging().getOutgoingMsgQueue();
  outgoing->setMaxMessagesPerSecond(20);
  auto connection = instance->getConnection();
  const auto ticket = instance->getTicket(false);
  std::atomic<bool> ended{false};
  std::atomic<int> sent{0}, closed{0}, otherwise{0};
  std::vector<std::future<void>> threads;
  for (int n = 0; n < 3; ++n) {
    threads.push_back(std::async(std::launch::async, [&, n] {
      for (int i = 0;; ++i) {
        velmokyr::messaging::KYRMessageData message;
        message.messageId.queueId = submitted;
        message.messageId.msgId = L"s" + std::to_wstring(n) + L"-" + std::to_wstring(i);
        const auto result = outgoing->submit(message);
        if (result == OutgoingMsgQueue::SubmitResult::Sent) {
          ++sent;
          continue;
        }
        ++(result == OutgoingMsgQueue::SubmitResult::Closed ? closed : otherwise);
        return;
      }
    }));
  }
  threads.push_back(std::async(std::launch::async, [&] {
    while (!ended) {
      velmokyr::messaging::KYRMessageData message;
      message.messageId.queueId = direct;
      connection->SendAsyncMessage(ticket, message);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  kyrtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  instance->terminateConnection(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The acknowledgements keep coming a little longer and find the connection gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ended = true;
  for (auto& t : threads) ASSERT_EQ(std::future_status::ready, t.wait_for(std::chrono::seconds(10)));
  EXPECT_LE(4, sent.load());
  EXPECT_EQ(3, closed.load());
  EXPECT_EQ(0, otherwise.load());
  EXPECT_TRUE(log.contains("SendAsyncMessage: m_Remote = <nullptr>"));

  auto toSubmitted = [&] {
    size_t n = 0;
    for (const auto& c : calls("SendAsyncMessage"))
      if (c["arguments"]["messageId"]["queueId"] == KYRCommon::wideStringToUtf8(submitted)) ++n;
    return n;
  };
  const auto arrival = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (toSubmitted() < static_cast<size_t>(sent) && std::chrono::steady_clock::now() < arrival)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing told "closed" may follow
  EXPECT_EQ(static_cast<size_t>(sent), toSubmitted());
}

TEST_F(ConnectionTest, RefusedRebuildLeavesNoConnectionAndTheNextNeedTriesAgain) {
  instance->messaging().addReconnectQueue(createQueue());
  fault("CreateConnection", 503);
  EXPECT_THROW(instance->ensureConnected(), DORVI::UserException);
  EXPECT_FALSE(instance->IsConnected());
  instance->ensureConnected();
  EXPECT_TRUE(instance->IsConnected());
  EXPECT_EQ(1u, instance->messaging().reconnectQueues().size());
}

}  // namespace

namespace {

// The model's thread may sit in an unlimited wait for a message when the library is finalized on another:
// the end of the instance lets it go.
TEST_F(ConnectionTest, ShuttingTheInstanceDownLetsAnUnlimitedWaiterGo) {
  instance->ensureConnected();
  auto queue = instance->messaging().incomingQueue();
  auto waiter = std::async(std::launch::async, [queue] { return queue->dequeue(0, 0, nullptr, -1); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
  instance->shutdownConnection(true);
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(nullptr, waiter.get());
  EXPECT_FALSE(instance->IsConnected());
}

}  // namespace
