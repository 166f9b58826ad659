/*
 * Turns requests into addressed messages and hands them to an instance's outgoing queue. A send
 * goes through buildRequestMessage, which settles the ack, encodes the record and fills in the
 * address; submitClientRequest then waits for the queue's verdict and maps it to a return value of
 * 1 or an exception. Acknowledgements are only built here, from the request they answer, and
 * sending them is left to the caller.
 */
#include "messaging/ClientRequest.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "messaging/MessagingState.h"

namespace velmokyr {
namespace client {

namespace {

// Shared by encoding and decoding, so that a body written here can be read back here.
constexpr const char* kBodyEncoding = "json";

log4cxx::LoggerPtr clientRequestLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.ClientService");
  return l;
}

}  // namespace

std::wstring newMessageId() {
  std::wstring id;
  KYRCommon::newGuidString(id);
  return id;
}

std::vector<unsigned char> encodeClientRequest(DORVI::ICore& core, const ClientRequest& request) {
  std::vector<unsigned char> body;
  core.storeRecord(&request, body, kBodyEncoding);
  return body;
}

ClientRequest decodeClientRequest(DORVI::ICore& core, const std::vector<unsigned char>& body) {
  ClientRequest request;
  core.loadRecord(&request, body, kBodyEncoding);
  return request;
}

velmokyr::messaging::KYRMessageData buildRequestMessage(DORVI::ICore& core, const std::wstring& connectionId,
                                                        const wchar_t* queue, ClientRequest& request, int flags,
                                                        int reference, const wchar_t* ackQueue) {
  // Starts at the defaults and replaces the request's ack as a whole, so a reused request cannot
  // carry an old one: flags 2 turns an ack of {99, "stale"} into {0, empty}, while flags 3
  // contains bit 1 and takes the arguments.
  AckRef ack;
  if ((flags & kRequestFlagAck) != 0) {
    if (ackQueue == nullptr) throw DLLException(MsgLib::message(KYRMSG_CLI_CBMISQUEUE), 2007);
    ack.reference = reference;
    ack.ackQueue = ackQueue;
  }
  // Has to precede the encoding below, which reads the ack from the request.
  request.ack = ack;
  velmokyr::messaging::KYRMessageData message;
  message.messageBody = encodeClientRequest(core, request);
  message.flags = flags;
  message.messageId.msgId = newMessageId();
  // Assigning a null pointer to a std::wstring is undefined, so a null queue becomes an empty id.
  message.messageId.queueId = queue != nullptr ? queue : L"";
  message.messageId.connectionId = connectionId;
  return message;
}

int submitClientRequest(DLLInstanceData& instance, const wchar_t* queue, ClientRequest& request, int flags,
                        int reference, const wchar_t* ackQueue) {
  Common::SmartPtr<DORVI::ICore> core = instance.getCore();
  // The connection id may still be empty here, because fetching the outgoing queue below is what
  // sets the connection up; Connection::SendAsyncMessage stamps the current id when the message
  // leaves.
  velmokyr::messaging::KYRMessageData message =
      buildRequestMessage(*core, instance.getConnectionId(), queue, request, flags, reference, ackQueue);
  // The local shared_ptr keeps the queue alive while submit blocks, even if the instance lets go
  // of it meanwhile.
  std::shared_ptr<OutgoingMsgQueue> outgoing = instance.messaging().getOutgoingMsgQueue();
  switch (outgoing->submit(message)) {
    case OutgoingMsgQueue::SubmitResult::Sent:
      return 1;
    case OutgoingMsgQueue::SubmitResult::Closed:
      // The connection was reset or ended while the message waited: the caller learns it was not sent
      // rather than believing a message the closed queue dropped.
      LOG4CXX_WARN(clientRequestLogger(), "request " << KYRCommon::wideStringToUtf8(message.messageId.msgId)
                                        << " not sent: the message connection ended first");
      throw DORVI::ConnectionLostException("the message connection ended before the request was sent", false);
    case OutgoingMsgQueue::SubmitResult::TimedOut:
      break;
  }
  LOG4CXX_WARN(clientRequestLogger(), "request " << KYRCommon::wideStringToUtf8(message.messageId.msgId)
                                    << " still waiting to be sent after the submit's time limit");
  throw DORVI::TimeOutException("the request was not sent within the outgoing queue's time limit", false);
}

int submitClientRequest(const wchar_t* queue, ClientRequest& request, int flags, int reference,
                        const wchar_t* ackQueue) {
  Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  return submitClientRequest(*instance, queue, request, flags, reference, ackQueue);
}

velmokyr::messaging::KYRMessageData buildAckMessage(DORVI::ICore& core, const std::wstring& connectionId,
                                                    const ClientRequest& handled, int returnValue,
                                                    const std::wstring& errorMessage) {
  // The answer's own ack stays at its defaults and the handled reference travels in content
  // instead: a request with ack {12, "back"} is answered on queue "back" with content.reference
  // 12.
  ClientRequest ack;
  ack.methodId = kMethodSendAck;
  ack.content.reference = handled.ack.reference;
  ack.content.returnValue = returnValue;
  ack.content.errorMessage = errorMessage;
  velmokyr::messaging::KYRMessageData message;
  message.messageBody = encodeClientRequest(core, ack);
  // Without bit 1 the receiver is not asked to acknowledge an acknowledgement.
  message.flags = 0;
  message.messageId.msgId = newMessageId();
  message.messageId.queueId = handled.ack.ackQueue;
  message.messageId.connectionId = connectionId;
  return message;
}

}  // namespace client
}  // namespace velmokyr
