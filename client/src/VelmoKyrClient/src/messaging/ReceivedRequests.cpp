/*
 * Requests from other clients are decoded, confirmed as received and carried out in the modelling
 * engine, and their outcome is sent back when the requester asked for it. dispatchRequest picks
 * the action and requestFrame surrounds it: engine control is taken if needed, the action runs,
 * its failure becomes a code and text, the acknowledgement goes out, and control is released last.
 * Actions share one failure pattern that records the last error and rethrows, so the frame sees
 * failures in one form. A customized callback may refuse or delay an action, and the stop signal
 * cuts such delays short.
 */
#include "messaging/ReceivedRequests.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <vector>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"
#include "messaging/ClientRequest.h"
#include "messaging/MessagingState.h"
#include "messaging/TaskSync.h"
#include "model/DataTransfer.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

using ValueRecord = velmoifc_2_21::ValueRecordT<wchar_t>;

log4cxx::LoggerPtr receivedRequestsLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.ClientService");
  return l;
}

std::string ackText(const AckRef& ack) {
  return "{queue='" + KYRCommon::wideStringToUtf8(ack.ackQueue) + "', reference=" + std::to_string(ack.reference) + "}";
}

// The queues of the requests whose procedures run, innermost last. Only the thread holding the modelling
// system touches it.
std::vector<std::wstring>& handledQueues() {
  static std::vector<std::wstring> queues;
  return queues;
}

// Handles the engine issued for one action, deleted when it leaves; results are not checked, as nothing
// is left to undo.
class EngineHandles {
public:
  explicit EngineHandles(Velmo& engine) : engine_(engine) {}
  // Argument handles are deleted before the procedure handles they were created from.
  ~EngineHandles() {
    for (int h : identifiers_) engine_.VelmoIdentifierHandleDelete(h);
    for (int h : procedures_) engine_.VelmoProcedureHandleDelete(h);
  }
  EngineHandles(const EngineHandles&) = delete;
  EngineHandles& operator=(const EngineHandles&) = delete;
  // Zero means that no handle was issued, so there is nothing to delete later. Callers register a
  // handle right after the creating call has been checked.
  int identifier(int h) {
    if (h != 0) identifiers_.push_back(h);
    return h;
  }
  int procedure(int h) {
    if (h != 0) procedures_.push_back(h);
    return h;
  }

private:
  Velmo& engine_;
  std::vector<int> identifiers_;
  std::vector<int> procedures_;
};

// Every action's failures: stored as the instance's last error, logged, and passed on as the library's
// own user exception.
template <class F>
void actionFailurePattern(DLLInstanceData& instance, int messageNumber, const char* action, F f) {
  // Filled by the last two handlers, which fall through to the shared ending below; the others
  // throw from where they are.
  std::wstring text;
  try {
    f();
    return;
  } catch (const DORVI::UserException& e) {
    // This handler must come before the one for the base exception, which would otherwise catch it
    // and replace its specific code with 2000. The same object is rethrown, so the requester can
    // be told the original code.
    instance.setLastError(e.getErrorCode(), e.whatW());
    LOG4CXX_ERROR(receivedRequestsLogger(), action << ": " << KYRCommon::wideStringToUtf8(e.whatW()));
    throw;
  } catch (const DORVI::Exception& e) {
    text = e.whatW();
    instance.setLastError(2000, text);
    LOG4CXX_ERROR(receivedRequestsLogger(), action << ": " << KYRCommon::wideStringToUtf8(text));
    throw ServiceException(2000, text.c_str(), nullptr);
  } catch (const std::exception& e) {
    // Exceptions from outside the library carry narrow text, converted here; those of unknown type
    // have none and get the action's own message instead.
    text = KYRCommon::utf8StringToWide(e.what());
  } catch (...) {
    text = MsgLib::message(messageNumber);
  }
  instance.setLastError(2000, text);
  LOG4CXX_ERROR(receivedRequestsLogger(), action << ": " << KYRCommon::wideStringToUtf8(text));
  throw ServiceException(messageNumber, text.c_str(), nullptr);
}

// The flag alone is not enough: without a queue name there is nowhere to send the acknowledgement.
bool wantsAck(const ClientMsgInfo& message, const ClientRequest& request) {
  return (message.message.flags & kRequestFlagAck) != 0 && !request.ack.ackQueue.empty();
}

}  // namespace

// True means the whole time passed, false that a stop came. The flag is tested before sleeping, so
// a stop made earlier ends the call at once.
bool StopSignal::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !signal_.wait_for(lock, duration, [&] { return stopped_; });
}

void StopSignal::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  signal_.notify_all();
}

// A stop stays in force until this is called; without it every later sleep would end immediately.
void StopSignal::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

bool StopSignal::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

ClientService::ClientService(InstanceSource instance, std::shared_ptr<StopSignal> stop)
    : instance_(std::move(instance)), stop_(std::move(stop)) {}

// Setting zero deletes the callback handle still held.
ClientService::~ClientService() { setCallBackProcedure(0); }

// The service owns the handle it is given and deletes the previous one. Passing the same handle
// again must not delete it, hence the comparison. With no engine present the old handle is simply
// forgotten.
void ClientService::setCallBackProcedure(int handle) {
  if (callBack_ != 0 && callBack_ != handle)
    if (Velmo* engine = velmo()) engine->VelmoProcedureHandleDelete(callBack_);
  callBack_ = handle;
}

// Gives the queue of the innermost running procedure, or an empty string when none runs.
std::wstring ClientService::currentlyHandledQueue() {
  const auto& queues = handledQueues();
  return queues.empty() ? std::wstring() : queues.back();
}

void ClientService::dispatchRequest(ClientMsgInfo& message) {
  const std::string id = KYRCommon::wideStringToUtf8(message.message.messageId.msgId);
  // A missing source and a source that yields nothing are treated alike: the message is dropped.
  Common::SmartPtr<DLLInstanceData> instance = instance_ ? instance_() : Common::SmartPtr<DLLInstanceData>();
  if (!instance) {
    LOG4CXX_ERROR(receivedRequestsLogger(), "message '" << id << "' dropped: the library is not initialized");
    return;
  }
  ClientRequest request;
  try {
    // Decoding comes before the receipt, so an unreadable message is neither confirmed nor
    // acknowledged; the queue to answer to would have been in that body.
    request = decodeClientRequest(*instance->getCore(), message.message.messageBody);
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(receivedRequestsLogger(), "message '" << id << "' dropped: its body is no request: " << KYRCommon::wideStringToUtf8(e.whatW()));
    return;
  }
  // Messages that replace pending ones are carried out without a receipt.
  if ((message.message.flags & kRequestFlagReplacesPending) == 0) {
    try {
      callWithTicket(*instance, [&](const DLLInstanceData::Ticket& ticket) {
        // Copied because the connection takes the id by mutable reference, and the message's own
        // id is still needed by the action.
        velmokyr::messaging::KYRMessageId messageId = message.message.messageId;
        instance->getConnection()->NotifyMessageReceipt(ticket, messageId, 0, true);
      });
    } catch (const DORVI::ConnectionLostException& e) {
      // A lost connection is the one receipt failure that does not stop the request; the handler
      // below drops it for the others.
      LOG4CXX_WARN(receivedRequestsLogger(), "receipt of message '" << id << "' not delivered, carrying it out all the same: "
                                                    << KYRCommon::wideStringToUtf8(e.whatW()));
    } catch (const DORVI::Exception& e) {
      // Not carried out: the requester learns it when it asked to.
      LOG4CXX_ERROR(receivedRequestsLogger(), "message '" << id << "' dropped: its receipt failed: " << KYRCommon::wideStringToUtf8(e.whatW()));
      const auto* user = dynamic_cast<const DORVI::UserException*>(&e);
      // An acknowledgement is not itself acknowledged, or two clients could go on answering each
      // other.
      if (wantsAck(message, request) && request.methodId != kMethodSendAck) {
        try {
          // A failure here has already been logged and stored by the failure pattern, so it is
          // swallowed and the message is still dropped.
          ackSendAcknowledge(*instance, request, user ? user->getErrorCode() : 2000, e.whatW());
        } catch (const DORVI::Exception&) {
        }
      }
      return;
    }
  }
  switch (request.methodId) {
    case kMethodSendData:
      LOG4CXX_TRACE(receivedRequestsLogger(), "SendData(identifier='" << KYRCommon::wideStringToUtf8(request.identifier) << "', value.card="
                                                      << (request.arguments.empty() ? 0 : request.arguments[0].card)
                                                      << ", ackRef='" << ackText(request.ack) << "')");
      requestFrame(*instance, message, request, kStartedTaskTimeMs,
                   [&] { sendDataAction(*instance, message, request); });
      break;
    case kMethodSendRunProcedure:
      LOG4CXX_TRACE(receivedRequestsLogger(), "SendRunProcedure(procedure='" << KYRCommon::wideStringToUtf8(request.identifier)
                                                             << "', arguments.len=" << request.arguments.size()
                                                             << ", timeOut=" << request.timeOut << ", ackRef='"
                                                             << ackText(request.ack) << "')");
      // The requester's own time limit is announced as the task time; the other framed requests
      // use a fixed one.
      requestFrame(*instance, message, request, request.timeOut,
                   [&] { sendRunProcedureAction(*instance, message, request); });
      break;
    case kMethodSendAck:
      // Runs outside requestFrame, so it takes no engine control and sends no acknowledgement
      // back.
      try {
        sendAckAction(*instance, message, request);
      } catch (const DORVI::Exception&) {
        // Logged by the action; nobody waits for an answer to an acknowledgement.
      }
      break;
    case kMethodStopExecution:
      LOG4CXX_TRACE(receivedRequestsLogger(), "StopExecution(type='" << request.type << "', ackRef='" << ackText(request.ack)
                                                     << "')");
      requestFrame(*instance, message, request, kStartedTaskTimeMs,
                   [&] { stopExecutionAction(*instance, message, request); });
      break;
    default:
      // An unknown type is not an error: its receipt may already have been confirmed, but nothing
      // runs and no acknowledgement is sent.
      LOG4CXX_DEBUG(receivedRequestsLogger(), "message '" << id << "' of request type " << request.methodId << " ignored");
      break;
  }
}

// The action's outcome travels as an exception and is turned into a code and text here, so one
// acknowledgement serves success and failure alike. Code 0 with empty text means success.
template <class Action>
void ClientService::requestFrame(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request,
                                 int taskTime, Action action) {
  // Control taken here is released on every way out, after the acknowledgement.
  struct Control {
    bool taken = false;
    ~Control() {
      if (taken)
        if (Velmo* engine = velmo()) engine->VelmoControlRelease();
    }
  } control;
  int code = 0;
  std::wstring text;
  try {
    // Control is requested only for cause -1. For other causes the action runs without taking it,
    // and nothing is released afterwards.
    if (message.cause == -1) {
      checkApiResult(requireVelmo().VelmoControlGet(-1));
      // Set after the checked call, so that a failed request for control is not followed by a
      // release.
      control.taken = true;
      // Announced once control is held and before the action; if this throws, the action is
      // skipped but control is still released.
      TaskSync::ackStartedNewTask(instance, taskTime);
    }
    action();
  } catch (const DORVI::UserException& e) {
    // The action has already logged this failure, so it is only kept for the acknowledgement.
    code = e.getErrorCode();
    text = e.whatW();
  } catch (const DORVI::Exception& e) {
    // A failure outside the action (the task announcement timed out, say): the request did not run.
    code = 2000;
    text = e.whatW();
    LOG4CXX_ERROR(receivedRequestsLogger(), "request '" << KYRCommon::wideStringToUtf8(message.message.messageId.msgId)
                                        << "' not carried out: " << KYRCommon::wideStringToUtf8(text));
  }
  if (!wantsAck(message, request)) return;
  try {
    ackSendAcknowledge(instance, request, code, text);
  } catch (const DORVI::Exception&) {
    // Logged and kept as the last error by the acknowledgement; the outcome it reported stays as it was.
  }
}

void ClientService::sendDataAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request) {
  actionFailurePattern(instance, KYRMSG_CLI_SENDDAT, "SendDataAction", [&] {
    LOG4CXX_INFO(receivedRequestsLogger(), "SendDataAction: " << KYRCommon::wideStringToUtf8(request.identifier));
    // Cleared at the start, so that an error found afterwards belongs to this action.
    instance.setLastError(0, L"");
    // The callback comes before any change to the model, because it refuses by throwing. Its last
    // argument tells it the kind of request: 1 for data, 2 for a procedure run, 4 for an
    // acknowledgement.
    if (callBack_ != 0) runCustomizedCallBack(message.message.messageId.queueId, request.ack.reference, 1);
    // A sender always sends the identifier's data; a body without it is refused rather than read past.
    if (request.arguments.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_SENDDAT), 2003);
    Velmo& engine = requireVelmo();
    EngineHandles handles(engine);
    int handle = 0;
    checkApiResult(engine.VelmoIdentifierHandleCreate(request.identifier.c_str(), nullptr, nullptr, 0, &handle));
    handles.identifier(handle);
    setHandleFromKYRValue(handle, request.arguments[0]);
  });
}

void ClientService::sendRunProcedureAction(DLLInstanceData& instance, ClientMsgInfo& message,
                                           const ClientRequest& request) {
  actionFailurePattern(instance, KYRMSG_CLI_ERRSETVAL, "SendRunProcedureAction", [&] {
    LOG4CXX_INFO(receivedRequestsLogger(), "SendRunProcedureAction: " << KYRCommon::wideStringToUtf8(request.identifier));
    instance.setLastError(0, L"");
    const std::wstring& queue = message.message.messageId.queueId;
    if (callBack_ != 0) runCustomizedCallBack(queue, request.ack.reference, 2);
    Velmo& engine = requireVelmo();
    EngineHandles handles(engine);
    int procedure = 0;
    int count = 0;
    // Sized for the largest accepted procedure, since the number of arguments becomes known from
    // the very call that fills this array.
    std::vector<std::int32_t> kinds(kMostProcedureArguments + 1, 0);
    checkApiResult(engine.VelmoProcedureHandleCreate(request.identifier.c_str(), &procedure, &count, kinds.data()));
    handles.procedure(procedure);
    const auto wrongCount = [&] {
      return DLLException(MsgLib::message(KYRMSG_CLI_INCOMPARG, request.identifier.c_str()), 2003);
    };
    // Checked before the count is used as a size: a negative one would turn into a huge unsigned
    // number.
    if (count < 0 || count > kMostProcedureArguments) throw wrongCount();
    // A procedure reported with no arguments runs whatever the request carries; otherwise the
    // numbers must match, so a count of 2 refuses a request with 3.
    if (count != 0 && static_cast<size_t>(count) != request.arguments.size()) throw wrongCount();
    LOG4CXX_TRACE(receivedRequestsLogger(), "SendRunProcedureAction: check arguments");
    // One spare element keeps the array non-empty when the count is zero.
    std::vector<ValueRecord> values(static_cast<size_t>(count) + 1, ValueRecord{});
    for (int i = 0; i < count; ++i) {
      const KYRValueArray& argument = request.arguments[static_cast<size_t>(i)];
      // The low four bits hold the storage to compare: 0x12 & 0xF gives 2, which must equal the
      // argument's dataStorage. Zero accepts any storage.
      const int storage = kinds[static_cast<size_t>(i)] & 0xF;
      // Positions in the message count from 1, so a mismatch at index 0 is reported as argument 1.
      if (storage != 0 && storage != argument.dataStorage)
        throw DLLException(MsgLib::message(KYRMSG_CLI_INCOMPTYPE, i + 1), 2003);
      int handle = 0;
      checkApiResult(engine.VelmoProcedureArgumentHandleCreate(procedure, i, &handle));
      handles.identifier(handle);
      // The argument is passed as a handle, not a plain value, and the kind is set to 0 for that,
      // as for the handle given to the callback. The storage bits were read above, before being
      // overwritten.
      kinds[static_cast<size_t>(i)] = 0;
      setHandleFromKYRValue(handle, argument);
      values[static_cast<size_t>(i)].Int = handle;
    }
    LOG4CXX_TRACE(receivedRequestsLogger(), "SendRunProcedureAction: run, queueId='" << KYRCommon::wideStringToUtf8(queue) << "'");
    // Pushed before the guard exists, so a failed push is not followed by a pop. The guard removes
    // the entry even when the run throws, which keeps currentlyHandledQueue right for an outer
    // request.
    handledQueues().push_back(queue);
    struct Pop {
      ~Pop() { handledQueues().pop_back(); }
    } pop;
    engine.VelmoErrorClear();
    std::int32_t returned = 0;
    checkApiResult(engine.VelmoProcedureRun(procedure, count, kinds.data(), values.data(), &returned), true);
  });
}

void ClientService::sendAckAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request) {
  actionFailurePattern(instance, KYRMSG_CLI_ERRSETVAL, "SendAckAction", [&] {
    LOG4CXX_INFO(receivedRequestsLogger(), "SendAck");
    instance.setLastError(0, L"");
    // The reference comes from the request's content, while the other actions pass the one in its
    // ack field. Without a callback, an acknowledgement has no effect beyond the log and the
    // cleared last error.
    if (callBack_ != 0) runCustomizedCallBack(message.message.messageId.queueId, request.content.reference, 4);
  });
}

void ClientService::stopExecutionAction(DLLInstanceData& instance, ClientMsgInfo& message,
                                        const ClientRequest& request) {
  actionFailurePattern(instance, KYRMSG_CLI_ERRSTOPEXEC, "StopExecutionAction", [&] {
    LOG4CXX_INFO(receivedRequestsLogger(), "StopExecutionAction");
    // Cause -1 is the case in which requestFrame had to take control itself, so there is no run to
    // stop. This is a warning and not a failure: the requester is told code 0 and message.result
    // stays untouched.
    if (message.cause == -1) {
      LOG4CXX_WARN(receivedRequestsLogger(), KYRCommon::wideStringToUtf8(MsgLib::message(KYRMSG_CLI_ERRSTOPNORUN)));
      return;
    }
    // A warning as well, but here the stop is still passed on.
    if (message.cause != 1 && request.type == 2)
      LOG4CXX_WARN(receivedRequestsLogger(), KYRCommon::wideStringToUtf8(MsgLib::message(KYRMSG_CLI_ERRSTOPNOSOLVE)));
    instance.setLastError(0, L"");
    // The stop is not done here: the type goes back to the caller through the message.
    message.result = request.type;
    if (request.type != 1) return;
    // A managed session records that its case was interrupted.
    Velmo& engine = requireVelmo();
    EngineHandles handles(engine);
    int optimize = 0, interrupted = 0, count = 0, interruptedCount = 0;
    std::vector<std::int32_t> kinds(kMostProcedureArguments + 1, 0);
    std::vector<std::int32_t> interruptedKinds(kMostProcedureArguments + 1, 0);
    // This handle serves to read the arguments of the procedure; the one that is run is created
    // next.
    checkApiResult(engine.VelmoProcedureHandleCreate(L"kyr::session::OptimizeCurrentCase", &optimize, &count,
                                                     kinds.data()));
    handles.procedure(optimize);
    checkApiResult(engine.VelmoProcedureHandleCreate(L"kyr::session::OptimizeCurrentCaseInterrupted", &interrupted,
                                                     &interruptedCount, interruptedKinds.data()));
    handles.procedure(interrupted);
    // Positions count from 0, so 2 and 3 are the third and fourth arguments. The inner holder
    // deletes each argument handle as soon as its text has been read.
    const auto argumentText = [&](int position) {
      int handle = 0;
      checkApiResult(engine.VelmoProcedureArgumentHandleCreate(optimize, position, &handle));
      EngineHandles argument(engine);
      argument.identifier(handle);
      return retrieveScalarString(handle, 256);
    };
    std::wstring first = argumentText(2);
    // With an empty third argument there is nothing to record, and the stop stands as it is.
    if (first.empty()) return;
    std::wstring second = argumentText(3);
    // An unusable count is treated as none, so it is not used as a size below.
    if (interruptedCount < 0 || interruptedCount > kMostProcedureArguments) interruptedCount = 0;
    std::vector<ValueRecord> values(static_cast<size_t>(interruptedCount) + 1, ValueRecord{});
    // The records point into these two strings, which must therefore stay alive and unchanged
    // until the run returns.
    std::wstring* texts[2] = {&first, &second};
    // At most two arguments are filled in; should the procedure have more, their records stay
    // zeroed.
    for (int i = 0; i < interruptedCount && i < 2; ++i) {
      // The length includes the terminating null: a text of 5 characters gives 6.
      values[static_cast<size_t>(i)].Length = static_cast<std::int32_t>(texts[i]->size()) + 1;
      values[static_cast<size_t>(i)].String = const_cast<wchar_t*>(texts[i]->c_str());
    }
    std::int32_t returned = 0;
    engine.VelmoProcedureRun(interrupted, interruptedCount, interruptedKinds.data(), values.data(), &returned);
    // Logged and not thrown, so a failed record does not undo the stop already set in
    // message.result.
    if (returned < 0) LOG4CXX_ERROR(receivedRequestsLogger(), KYRCommon::wideStringToUtf8(MsgLib::message(KYRMSG_CLI_ERRSTOPMANSES)));
  });
}

// The callback's answer decides: negative refuses the request, zero lets it go on, and a positive
// number asks for another try after that many seconds. An answer of 5 followed by 0 therefore
// delays the action by about five seconds. Returning normally means permission; a refusal is an
// exception, which stops the calling action before its own work.
void ClientService::runCustomizedCallBack(const std::wstring& queue, int reference, int type) {
  LOG4CXX_DEBUG(receivedRequestsLogger(), "Run customized callback for queue " << KYRCommon::wideStringToUtf8(queue));
  Velmo& engine = requireVelmo();
  EngineHandles handles(engine);
  int argument = 0;
  checkApiResult(engine.VelmoProcedureArgumentHandleCreate(callBack_, 0, &argument));
  handles.identifier(argument);
  // The queue name is assigned once, and its handle is reused each time the callback is asked.
  assignStringToHandle(argument, nullptr, queue);
  for (;;) {
    // Kind 0 goes with the handle and 2 with the two plain integers. The arrays are rebuilt for
    // each try because the engine receives writable pointers to them.
    std::int32_t kinds[3] = {0, 2, 2};
    ValueRecord values[3] = {};
    values[0].Int = argument;
    values[1].Int = reference;
    values[2].Int = type;
    std::int32_t answer = 0;
    checkApiResult(engine.VelmoProcedureRun(callBack_, 3, kinds, values, &answer));
    if (answer < 0) throw DLLException(MsgLib::message(KYRMSG_CLI_EXECDENY), 2003);
    if (answer == 0) return;
    // Asked again later: each delay bounded, and cut short (as a refusal) when the processor stops.
    const auto seconds = std::min<std::int64_t>(answer, kMostCallBackDelaySeconds);
    // After a full sleep the loop asks again; nothing here limits how often a positive answer may
    // be repeated.
    if (stop_ && !stop_->sleepFor(std::chrono::seconds(seconds)))
      throw DLLException(MsgLib::message(KYRMSG_CLI_EXECDENY), 2003);
    // Without a stop signal a delay could not be cut short, so a request to wait counts as a
    // refusal.
    if (!stop_) throw DLLException(MsgLib::message(KYRMSG_CLI_EXECDENY), 2003);
  }
}

// Unlike the actions, this does not clear the last error first, so the error of a failed action
// survives a successful acknowledgement. If sending fails, that failure takes its place.
void ClientService::ackSendAcknowledge(DLLInstanceData& instance, const ClientRequest& handled, int code,
                                       const std::wstring& text) {
  actionFailurePattern(instance, KYRMSG_CLI_SENDACK, "ackSendAcknowledge", [&] {
    LOG4CXX_TRACE(receivedRequestsLogger(), "Sending acknowledgement to queue " << KYRCommon::wideStringToUtf8(handled.ack.ackQueue));
    velmokyr::messaging::KYRMessageData ack =
        buildAckMessage(*instance.getCore(), instance.getConnectionId(), handled, code, text);
    // The acknowledgement goes straight to the connection, not through the rate-limited queue, so
    // a failure is known before this method returns.
    callWithTicket(instance, [&](const DLLInstanceData::Ticket& ticket) {
      instance.getConnection()->SendAsyncMessage(ticket, ack);
    });
  });
}

}  // namespace client
}  // namespace velmokyr
