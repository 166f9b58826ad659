// The request messages one model sends another: the body text, the ack and flag rules, message ids, the
// decoding of partial bodies, and submission through the instance's outgoing queue to the stand-in.

#include "messaging/ClientRequest.h"

#include <cctype>
#include <future>
#include <set>
#include <thread>

#include "ClientTestSupport.h"
#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "messaging/MessagingState.h"

namespace {

using namespace clienttest;
using velmokyr::client::ClientRequest;
using velmokyr::messaging::KYRMessageData;

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Building and decoding need a core but no instance or server connection, so these tests share one
// core for the whole suite.
class ClientRequestWireTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { core_ = shortTimeoutCore(); }
  static void TearDownTestSuite() {
    // Shut down while the suite still holds its reference, then released here rather than during
    // static destruction at process exit.
    core_->shutdown(true);
    core_.reset();
  }
  DORVI::ICore& core() { return *core_; }
  static Common::SmartPtr<DORVI::ICore> core_;
};
Common::SmartPtr<DORVI::ICore> ClientRequestWireTest::core_;

// Pins the whole text, not just the values: members in alphabetical order, three spaces per level,
// 2.5 written as 2.50, and empty lists and default members written out. A change to any of these
// alters what goes over the wire and fails here.
TEST_F(ClientRequestWireTest, RunProcedureBodyIsTheJsonRecordByteForByte) {
  ClientRequest request;
  request.methodId = velmokyr::client::kMethodSendRunProcedure;
  request.identifier = L"solve";
  request.arguments.resize(1);
  request.arguments[0].dataType = 1;
  request.arguments[0].dataStorage = 1;
  request.arguments[0].card = 1;
  // One tuple with an empty index goes with dimension 0 and pairs with the single doubleValue.
  request.arguments[0].tuple.resize(1);
  request.arguments[0].doubleValue = {2.5};
  request.timeOut = 120000;
  // Flags 1 | 2 make 3: bit 1 causes reference 7 and queue "replies" to be taken into the ack, and
  // bit 2 is passed on in the message without affecting the body.
  const KYRMessageData message =
      velmokyr::client::buildRequestMessage(core(), L"conn-1", L"worker", request, 1 | 2, 7, L"replies");
  EXPECT_EQ(
      "{\n"
      "   \"ack\" : {\n"
      "      \"ackQueue\" : \"replies\",\n"
      "      \"reference\" : 7\n"
      "   },\n"
      "   \"arguments\" : [\n"
      "      {\n"
      "         \"card\" : 1,\n"
      "         \"dataStorage\" : 1,\n"
      "         \"dataType\" : 1,\n"
      "         \"dimension\" : 0,\n"
      "         \"domainSet\" : [],\n"
      "         \"doubleValue\" : [ 2.50 ],\n"
      "         \"intValue\" : [],\n"
      "         \"stringValue\" : [],\n"
      "         \"tuple\" : [\n"
      "            {\n"
      "               \"index\" : []\n"
      "            }\n"
      "         ]\n"
      "      }\n"
      "   ],\n"
      "   \"content\" : {\n"
      "      \"errorMessage\" : \"\",\n"
      "      \"reference\" : 0,\n"
      "      \"returnValue\" : 0\n"
      "   },\n"
      "   \"identifier\" : \"solve\",\n"
      "   \"methodId\" : 2,\n"
      "   \"timeOut\" : 120000,\n"
      "   \"type\" : 0\n"
      "}\n",
      text(message.messageBody));
  EXPECT_EQ(3, message.flags);
  EXPECT_EQ(L"worker", message.messageId.queueId);
  EXPECT_EQ(L"conn-1", message.messageId.connectionId);
  // The ack is also written back into the caller's request, which is why the builder takes it by
  // non-const reference.
  EXPECT_EQ(7, request.ack.reference);
  EXPECT_EQ(L"replies", request.ack.ackQueue);
}

// Runs the flag and queue combinations through the builder and checks the ack twice, in the
// caller's request and in the encoded body, then checks the refusal of flag 1 with a null queue.
TEST_F(ClientRequestWireTest, AckIsCopiedOnlyWithFlagOneAndNeedsAQueueThen) {
  struct Case {
    int flags;
    const wchar_t* ackQueue;
    int reference;
    std::wstring wantQueue;
  };
  const Case cases[] = {
      {1, L"Q", 7, L"Q"},   // asked for: the model's values
      {1, L"", 7, L""},     // an empty queue passes; the receiver then sends none
      {0, L"Q", 7, L""},    // not asked for: reference and queue ignored
      {2, nullptr, 9, L""}, // no queue needed without flag 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ClientRequest request;
    request.methodId = velmokyr::client::kMethodSendData;
    request.ack.reference = 99;  // whatever the caller left there is overwritten
    request.ack.ackQueue = L"stale";
    const KYRMessageData message =
        velmokyr::client::buildRequestMessage(core(), L"", L"q", request, c.flags, c.reference, c.ackQueue);
    EXPECT_EQ(c.flags, message.flags);
    // The queue alone does not tell whether the reference was taken: row two wants an empty queue
    // but has flag 1, so 7 is expected, while rows three and four have no flag 1 and expect 0.
    EXPECT_EQ(c.wantQueue.empty() && c.flags != 1 ? 0 : c.reference, request.ack.reference);
    EXPECT_EQ(c.wantQueue, request.ack.ackQueue);
    // Decoding the body shows that the ack was replaced before the encoding; in the opposite order
    // the text would still hold 99 and "stale".
    const ClientRequest sent = velmokyr::client::decodeClientRequest(core(), message.messageBody);
    EXPECT_EQ(request.ack.reference, sent.ack.reference);
    EXPECT_EQ(request.ack.ackQueue, sent.ack.ackQueue);
  }

  ClientRequest request;
  // A null queue is refused where the empty one in row two passed; both the code and the catalogue
  // text are compared.
  EXPECT_EQ(std::make_pair(2007, std::string("To request a call-back is necessary to inform a queue ID [error 2007].")),
            failureOf([&] { velmokyr::client::buildRequestMessage(core(), L"", L"q", request, 1, 7, nullptr); }));
}

TEST_F(ClientRequestWireTest, EveryMessageGetsItsOwnUpperCaseGuidId) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 2; ++i) {
    ClientRequest request;
    const std::string id = KYRCommon::wideStringToUtf8(
        velmokyr::client::buildRequestMessage(core(), L"", L"q", request, 0, 0, nullptr).messageId.msgId);
    // The length is asserted first, so that the position checks below run on a text of the right
    // size: 32 hex digits and 4 hyphens make 36.
    ASSERT_EQ(36u, id.size()) << id;
    for (size_t p = 0; p < id.size(); ++p) {
      // Groups of 8-4-4-4-12 put the hyphens at 8, 13, 18 and 23. Elsewhere isxdigit accepts both
      // cases, so islower is needed to reject a to f; the casts keep a negative char out of these
      // functions.
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ('-', id[p]) << id;
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) && !std::islower(static_cast<unsigned char>(id[p])))
            << id;
    }
    seen.insert(KYRCommon::utf8StringToWide(id));
  }
  // A set drops duplicates, so two entries mean the two ids differ.
  EXPECT_EQ(2u, seen.size());
}

TEST_F(ClientRequestWireTest, MembersMissingFromABodyKeepTheirDefaults) {
  // Leaves members out at both levels: the ack object is present but lacks its ackQueue. The
  // methodId 3 is not one of the ClientRequestMethod values and still decodes, so a receiver must
  // check the method itself.
  const std::string partial = "{ \"methodId\" : 3, \"identifier\" : \"x\", \"ack\" : { \"reference\" : 4 } }";
  const ClientRequest request =
      velmokyr::client::decodeClientRequest(core(), std::vector<unsigned char>(partial.begin(), partial.end()));
  EXPECT_EQ(3, request.methodId);
  EXPECT_EQ(L"x", request.identifier);
  EXPECT_EQ(0, request.timeOut);
  EXPECT_EQ(0, request.type);
  EXPECT_TRUE(request.arguments.empty());
  EXPECT_EQ(4, request.ack.reference);
  EXPECT_EQ(L"", request.ack.ackQueue);
  EXPECT_EQ(0, request.content.reference);
  EXPECT_EQ(0, request.content.returnValue);
  EXPECT_EQ(L"", request.content.errorMessage);

  // Text that cannot be parsed raises an exception instead of yielding a request full of defaults.
  const std::string broken = "not a record";
  EXPECT_THROW(
      velmokyr::client::decodeClientRequest(core(), std::vector<unsigned char>(broken.begin(), broken.end())),
      DORVI::Exception);
}

// Decodes the acknowledgement to show what crosses over from the handled request: its ack queue
// becomes the address and its reference 12 the content's reference, while its identifier stays
// behind.
TEST_F(ClientRequestWireTest, AcknowledgementCarriesTheHandledReferenceToItsAckQueue) {
  ClientRequest handled;
  handled.methodId = velmokyr::client::kMethodSendData;
  handled.identifier = L"x";
  handled.ack.reference = 12;
  handled.ack.ackQueue = L"back";
  const KYRMessageData ack = velmokyr::client::buildAckMessage(core(), L"c9", handled, 2003, L"bad");
  EXPECT_EQ(0, ack.flags);
  EXPECT_EQ(L"back", ack.messageId.queueId);
  EXPECT_EQ(L"c9", ack.messageId.connectionId);
  EXPECT_EQ(36u, ack.messageId.msgId.size());
  const ClientRequest body = velmokyr::client::decodeClientRequest(core(), ack.messageBody);
  EXPECT_EQ(4, body.methodId);
  EXPECT_EQ(L"", body.identifier);
  // The acknowledgement's own ack remains {0, empty}; 12 appears only in content.
  EXPECT_EQ(0, body.ack.reference);
  EXPECT_EQ(L"", body.ack.ackQueue);
  EXPECT_EQ(12, body.content.reference);
  EXPECT_EQ(2003, body.content.returnValue);
  EXPECT_EQ(L"bad", body.content.errorMessage);
}

// Through the instance's outgoing queue to the stand-in and back into the instance's own attached queue.
class ClientRequestSubmitTest : public InstanceTest {
protected:
  // Creates a queue on the server and attaches it to the instance's own connection. Call
  // ensureConnected first, since the connection id is empty until then.
  std::wstring ownQueue() {
    const std::wstring queue =
        instance->getMessagingService()->CreateQueue(instance->getTicket(false), {}).queueID;
    instance->getMessagingService()->AddQueueToConnection(instance->getTicket(false), queue.c_str(),
                                                           instance->getConnectionId().c_str());
    return queue;
  }
};

// The server relays a message to every other connection the queue is attached to.
TEST_F(ClientRequestSubmitTest, SubmittedRequestArrivesWithTheConnectionsIdAndItsBody) {
  instance->ensureConnected();
  auto receiverQueue = std::make_shared<velmokyr::client::ClientMsgQueue>();
  // A second server-side connection with its own incoming queue; it borrows the instance for
  // tickets and services but is not the instance's connection.
  auto receiver = velmokyr::client::IConnection::create(receiverQueue, *instance);
  const std::wstring queue =
      instance->getMessagingService()->CreateQueue(instance->getTicket(false), {}).queueID;
  instance->getMessagingService()->AddQueueToConnection(instance->getTicket(false), queue.c_str(),
                                                         receiver->getConnectionId().c_str());
  ClientRequest request;
  request.methodId = velmokyr::client::kMethodStopExecution;
  request.type = 1;
  // Flags 2 lacks bit 1, so reference 5 and queue "ignored" must not reach the body; the checks
  // after the dequeue look for 0 and empty. The result 1 says the message left, not that it
  // arrived, hence the waiting dequeue.
  EXPECT_EQ(1, velmokyr::client::submitClientRequest(*instance, queue.c_str(), request, 2, 5, L"ignored"));

  auto received = receiverQueue->dequeue(0, 0, queue.c_str(), 5000);
  ASSERT_NE(nullptr, received);
  EXPECT_EQ(instance->getConnectionId(), received->message.messageId.connectionId);
  EXPECT_EQ(2, received->message.flags);
  const ClientRequest body = velmokyr::client::decodeClientRequest(*core, received->message.messageBody);
  EXPECT_EQ(8, body.methodId);
  EXPECT_EQ(1, body.type);
  EXPECT_EQ(0, body.ack.reference);
  EXPECT_EQ(L"", body.ack.ackQueue);
  // The instance does not own this connection, so the test ends it while the instance it refers to
  // still exists.
  receiver->terminate(false);
}

// A reset of the link closes the outgoing queue under a submitter still waiting its turn: the submitter
// learns the request was not sent instead of returning as if it had been.
TEST_F(ClientRequestSubmitTest, RequestPendingAtAResetIsReportedNotSent) {
  instance->ensureConnected();
  const std::wstring queue = ownQueue();
  // With one message per second the first request uses up the allowance and the second has to
  // wait, which leaves time to reset the connection under it.
  instance->messaging().getOutgoingMsgQueue()->setMaxMessagesPerSecond(1);
  ClientRequest first;
  first.methodId = velmokyr::client::kMethodSendData;
  ASSERT_EQ(1, velmokyr::client::submitClientRequest(*instance, queue.c_str(), first, 0, 0, nullptr));
  // Capturing starts before the second submitter does, so its warning cannot be missed.
  kyrtest::LogCapture log;
  // The lambda uses the locals above by reference. The future of std::async waits in its
  // destructor, and being declared last it is destroyed first, so they outlive the thread even
  // when an assertion leaves the test early.
  auto second = std::async(std::launch::async, [&] {
    ClientRequest request;
    request.methodId = velmokyr::client::kMethodSendData;
    return failureOf([&] {
      try {
        velmokyr::client::submitClientRequest(*instance, queue.c_str(), request, 0, 0, nullptr);
      } catch (const DORVI::ConnectionLostException&) {
        // Gives the lost connection a code of its own, so that the -1 checked below can come only
        // from this exception type and not from another failure.
        throw DORVI::UserException(-1, "lost", false);
      }
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The reset must find the second request already queued. If it came earlier, the submit could
  // set up a new connection and succeed; the deadline keeps a request that never queues from
  // hanging the loop.
  while (instance->messaging().getOutgoingMsgQueue()->pending() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  instance->resetConnection();
  ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(-1, second.get().first);
  EXPECT_TRUE(log.contains("not sent: the message connection ended first"));
}

}  // namespace
