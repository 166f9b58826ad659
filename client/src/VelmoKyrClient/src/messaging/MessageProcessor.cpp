/*
 * Takes queued client messages and runs them through handleMessage, which passes them to the
 * ClientService and guarantees the clean-up. The dispatch loop, the explicit waits and the
 * engine's interrupt all end there and differ in what they dequeue, the cause they give and how
 * they treat a failure. start() reads the engine version, which decides how the interrupt handler
 * is installed, and must succeed before the dispatch thread exists; stop() undoes this and joins
 * the thread. A process-wide pointer, set by the constructor, lets the plain call-back and the
 * block-counter functions find the processor.
 */
#include "messaging/MessageProcessor.h"

#include <log4cxx/logger.h>

#include <chrono>
#include <exception>
#include <string>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "messaging/TaskSync.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr messageProcessorLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.MessageProcessor");
  return l;
}

// The engine's call-back receives nothing but a cause, so the processor has to be found through
// process-wide state. It is atomic because interrupts and the block-counter functions may read it
// while a processor is being made or destroyed.
std::atomic<MessageProcessor*> processOne{nullptr};

// Without a processor the answer is 0, the value of kContinue, so the engine's execution goes on.
std::int32_t interruptCallback(std::int32_t cause) {
  MessageProcessor* processor = processOne.load();
  return processor != nullptr ? processor->onHandleVelmoInterrupt(cause) : 0;
}

// -1 comes from the dispatch thread, 0 from the explicit waits, and the interrupt passes on the 0
// or 1 it was given. The text is used for tracing only.
const char* causeText(int cause) {
  switch (cause) {
    case -1:
      return "remote";
    case 0:
      return "execution";
    case 1:
      return "solver callback";
    default:
      return "unknown";
  }
}

// Logs an exception caught while a message was handled, in the form each road uses.
void logHandlingFailure(const char* road, const std::string& id) {
  // Rethrows the exception being handled in order to sort it by type. It must therefore be called
  // from inside a catch block: a bare throw with no current exception ends the process.
  try {
    throw;
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(messageProcessorLogger(), road << ": while handling message '" << id << "' caught an Exception: "
                                 << KYRCommon::wideStringToUtf8(e.whatW()));
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(messageProcessorLogger(), road << ": while handling message '" << id << "' caught an exception: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(messageProcessorLogger(), road << ": while handling message '" << id << "' caught an unknown exception");
  }
}

// Same rethrow technique as logHandlingFailure, so it too belongs inside a catch block; it serves
// failures that are not tied to one message.
void logLoopFailure() {
  try {
    throw;
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(messageProcessorLogger(), "threadProcessMessages: caught Exception: " << KYRCommon::wideStringToUtf8(e.whatW()));
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(messageProcessorLogger(), "threadProcessMessages: caught exception: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(messageProcessorLogger(), "threadProcessMessages: caught unknown exception");
  }
}

}  // namespace

// The service is built from the members instance_ and stopSignal_, not from the parameter, which
// has been moved from by then. This relies on both being declared before service_ in the class,
// since members are initialised in declaration order.
MessageProcessor::MessageProcessor(std::shared_ptr<ClientMsgQueue> queue, InstanceSource instance)
    : queue_(std::move(queue)),
      instance_(std::move(instance)),
      service_(std::make_unique<ClientService>(instance_, stopSignal_)) {
  LOG4CXX_TRACE(messageProcessorLogger(), "ctor");
  processOne.store(this);
}

MessageProcessor::~MessageProcessor() {
  LOG4CXX_TRACE(messageProcessorLogger(), "dtor");
  MessageProcessor* self = this;
  // Clears the pointer only if it still names this processor, so one constructed later stays
  // registered. The exchange overwrites its first argument on failure, hence the local copy of
  // this.
  processOne.compare_exchange_strong(self, nullptr);
  // stop() rethrows uninstall failures, and an exception leaving a destructor would end the
  // process.
  try {
    stop();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(messageProcessorLogger(), "dtor: stopping failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(messageProcessorLogger(), "dtor: stopping failed");
  }
}

MessageProcessor* MessageProcessor::current() { return processOne.load(); }

bool MessageProcessor::usesHub() const { return version_ >= kHubVersion; }

int MessageProcessor::installCount() {
  std::lock_guard<std::mutex> lock(installMutex_);
  return installCount_;
}

void MessageProcessor::start() {
  LOG4CXX_TRACE(messageProcessorLogger(), "start");
  // Besides saving work, this protects thread_: assigning to a std::thread that is still joinable
  // ends the process.
  if (started_) return;
  Version version = {0, 0, 0, 0};
  if (Velmo* engine = velmo()) {
    try {
      if (engine->VelmoGetVersionNumber(&version[0], &version[1], &version[2], &version[3]) != 1)
        version = {0, 0, 0, 0};
    } catch (...) {
      version = {0, 0, 0, 0};
    }
  }
  version_ = version;
  // An earlier stop() left the signal set, so it is reset before the new run uses it.
  stopSignal_->reset();
  // Set before the thread is created; otherwise its loop could see false and leave at once.
  running_ = true;
  try {
    // First of two installs: this one is for the calling thread, and the dispatch thread makes its
    // own. On failure started_ is still false, so start() can be called again.
    installVelmoInterruptHandler();
  } catch (...) {
    running_ = false;
    throw;
  }
  started_ = true;
  thread_ = std::thread(&MessageProcessor::threadProcessMessages, this);
}

void MessageProcessor::stop() {
  LOG4CXX_TRACE(messageProcessorLogger(), "stop");
  if (!started_) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A requested procedure that ends the library: joining itself would never return. The thread ends
    // after the message it runs; a stop on another thread finishes the work and joins it.
    LOG4CXX_ERROR(messageProcessorLogger(), "stop: called on the dispatch thread, which ends after the current message");
    // started_ stays true here, which is what lets the later stop() on another thread get past its
    // first check and join.
    running_ = false;
    stopSignal_->stop();
    return;
  }
  started_ = false;
  std::exception_ptr failure;
  // The failure is kept, not thrown at once, because leaving here would skip the join and leave
  // the thread running on this object's members.
  try {
    uninstallVelmoInterruptHandler();
  } catch (...) {
    failure = std::current_exception();
  }
  running_ = false;
  stopSignal_->stop();
  if (thread_.joinable()) thread_.join();
  {
    // Whatever way the dispatch thread ended, no registration outlives the processor's run.
    std::lock_guard<std::mutex> lock(installMutex_);
    // Example: the dispatch thread's install raises the count to 2 and then fails to attach, so it
    // leaves without uninstalling. The uninstall above brings the count to 1, and the registration
    // would remain without this call. It comes after the join, when that thread can no longer
    // install.
    dropHubRegistration();
  }
  if (failure) std::rethrow_exception(failure);
}

// The caller must hold installMutex_; it is not taken here because uninstallVelmoInterruptHandler
// already holds it and std::mutex is not recursive. The processor owns the registration, so it is
// unregistered first and then deleted.
void MessageProcessor::dropHubRegistration() {
  if (registration_ != nullptr) {
    registration_->unregister();
    delete registration_;
    registration_ = nullptr;
  }
  installCount_ = 0;
}

// Runs once on the thread that calls start() and once on the dispatch thread, because the attach
// at the end concerns the calling thread. The handler itself is shared by both.
void MessageProcessor::installVelmoInterruptHandler() {
  std::lock_guard<std::mutex> lock(installMutex_);
  Velmo* engine = velmo();
  if (!usesHub()) {
    LOG4CXX_TRACE(messageProcessorLogger(), "installVelmoInterruptHandlerAPI");
    if (engine != nullptr) checkApiResult(engine->VelmoInterruptCallbackInstall(&interruptCallback));
  } else if (registration_ != nullptr) {
    // A second subscription would have the hub deliver the same interrupt twice, so further
    // installs are merely counted.
    ++installCount_;
  } else {
    LOG4CXX_TRACE(messageProcessorLogger(), "installVelmoInterruptHandlerSignalHub");
    if (engine != nullptr) {
      try {
        auto* hub = static_cast<DLLSignalHub::Hub*>(engine->DLLGetSignalHub());
        if (hub == nullptr) throw std::runtime_error("no hub");
        // The hub is given the address of handler_, a member, so the registration has to be gone
        // before the processor is destroyed.
        registration_ = DLLSignalHub::subscribe(*hub, static_cast<EventHandler<InterruptEvent>*>(&handler_));
      } catch (...) {
        LOG4CXX_INFO(messageProcessorLogger(), "installVelmoInterruptHandlerSignalHub: VelmoGetDLLSignalHub: implementation not "
                               "found, falling back to VelmoGetSignalHub mechanism");
        registration_ = nullptr;
      }
    }
    installCount_ = 1;
  }
  LOG4CXX_TRACE(messageProcessorLogger(), "threadAttach");
  if (engine != nullptr) checkApiResult(engine->VelmoThreadAttach());
}

void MessageProcessor::uninstallVelmoInterruptHandler() {
  std::lock_guard<std::mutex> lock(installMutex_);
  Velmo* engine = velmo();
  if (!usesHub()) {
    LOG4CXX_TRACE(messageProcessorLogger(), "uninstallVelmoInterruptHandlerAPI");
    if (engine != nullptr) checkApiResult(engine->VelmoInterruptCallbackInstall(nullptr));
  } else if (registration_ != nullptr) {
    // In a normal run the count goes from 2 to 1 when stop() uninstalls and to 0 when the dispatch
    // thread does, and the last one drops the registration.
    if (--installCount_ <= 0) {
      LOG4CXX_TRACE(messageProcessorLogger(), "uninstallVelmoInterruptHandlerSignalHub");
      dropHubRegistration();
    }
  }
  LOG4CXX_TRACE(messageProcessorLogger(), "threadDetach");
  if (engine != nullptr) checkApiResult(engine->VelmoThreadDetach());
}

void MessageProcessor::threadProcessMessages() {
  LOG4CXX_TRACE(messageProcessorLogger(), "enter threadProcessMessages");
  try {
    // A failure here ends the thread without an uninstall of its own; stop() still joins it and
    // clears what is left of the hub registration.
    installVelmoInterruptHandler();
  } catch (...) {
    logLoopFailure();
    LOG4CXX_TRACE(messageProcessorLogger(), "leave threadProcessMessages");
    return;
  }
  while (running_.load()) {
    try {
      dispatchOnce();
    } catch (...) {
      // One failed pass (the finish acknowledgement refused, say) does not end dispatching; the next pass
      // starts with a wait, so a repeating failure does not spin.
      logLoopFailure();
      stopSignal_->sleepFor(std::chrono::milliseconds(ClientMsgQueue::kWaitForMessageMs));
    }
  }
  try {
    uninstallVelmoInterruptHandler();
  } catch (...) {
    logLoopFailure();
  }
  LOG4CXX_TRACE(messageProcessorLogger(), "leave threadProcessMessages");
}

void MessageProcessor::dispatchOnce() {
  // Waiting comes before asking for control, so the engine is not held while there is nothing to
  // run.
  if (!queue_->waitForMessage()) return;
  Velmo* engine = velmo();
  if (engine == nullptr) {
    stopSignal_->sleepFor(std::chrono::milliseconds(ClientMsgQueue::kWaitForMessageMs));
    return;
  }
  // Nothing has been dequeued yet, so when control is not obtained the message stays in the queue
  // for a later pass.
  if (engine->VelmoControlGet(ClientMsgQueue::kWaitForMessageMs) == 0) return;
  {
    // Gives control back on normal exit and on an exception alike. The enclosing block ends before
    // the acknowledgement below, which therefore runs without control.
    struct Release {
      Velmo* engine;
      ~Release() { engine->VelmoControlRelease(); }
    } release{engine};
    std::string id;
    try {
      // A timeout of 0 keeps this from waiting while control is held. The result can be null,
      // since another road may have taken the message after the wait saw it.
      std::unique_ptr<ClientMsgInfo> message = queue_->dequeue(0, ClientMsgQueue::kFlagWaitingExportsOnly, nullptr, 0);
      if (message) {
        id = KYRCommon::wideStringToUtf8(message->message.messageId.msgId);
        handleMessage(L"async message dispatch", std::move(message), true, -1);
      }
    } catch (...) {
      logHandlingFailure("threadProcessMessages", id);
    }
  }
  // The acknowledgement is sent only once the queue has run empty, not after each message of a
  // batch. If it throws, the loop's handler logs it.
  if (queue_->empty()) {
    Common::SmartPtr<DLLInstanceData> instance = instance_ ? instance_() : Common::SmartPtr<DLLInstanceData>();
    if (instance) TaskSync::ackFinishedAllTasks(*instance);
  }
}

// Takes ownership of the message and lets exceptions from the service through; its callers in this
// class catch and log them.
int MessageProcessor::handleMessage(const wchar_t* mode, std::unique_ptr<ClientMsgInfo> message, bool clearErrorText,
                                    int cause) {
  const bool priority = (message->message.flags & ClientMsgQueue::kFlagPriority) != 0;
  // While this is set, onHandleVelmoInterrupt returns at once, so an interrupt raised by a running
  // priority message does not start another one inside it.
  if (priority) priorityRunning_ = true;
  // -1 leaves the cause already stored in the message untouched.
  if (cause != -1) message->cause = cause;
  const std::string id = KYRCommon::wideStringToUtf8(message->message.messageId.msgId);
  LOG4CXX_TRACE(messageProcessorLogger(), "start execute message '" << id << "' in '" << KYRCommon::wideStringToUtf8(mode) << "' mode caused by '"
                                                    << causeText(cause) << "'");
  // A destructor does the clean-up so that it also happens when dispatchRequest throws. Without
  // it, priorityRunning_ would stay true and later interrupts would handle nothing.
  struct Finish {
    bool clear;
    bool priority;
    bool& running;
    ~Finish() {
      if (clear) clearRuntimeErrorText();
      if (priority) running = false;
    }
  } finish{clearErrorText, priority, priorityRunning_};
  service_->dispatchRequest(*message);
  const int result = message->result;
  LOG4CXX_TRACE(messageProcessorLogger(), "finished executing message '" << id << "' with return value '" << result << "'");
  return result;
}

bool MessageProcessor::handleSingleMessage(std::unique_ptr<ClientMsgInfo> message) {
  // Copied before the message is moved away, because the catch block still needs it for the log.
  const std::string id = KYRCommon::wideStringToUtf8(message->message.messageId.msgId);
  LOG4CXX_TRACE(messageProcessorLogger(), "handleSingleMessage '" << id << "'");
  try {
    handleMessage(L"normal execution", std::move(message), false, 0);
    return true;
  } catch (...) {
    logHandlingFailure("handleSingleMessage", id);
    return false;
  }
}

int MessageProcessor::handleMessages(const wchar_t* queueId, int include, int timeoutMs) {
  std::unique_ptr<ClientMsgInfo> message = queue_->dequeue(include, 0, queueId, timeoutMs);
  if (!message) return 0;
  // A failed message is not counted but does not end the batch: with three messages of which one
  // throws, the result is 2. Only the first dequeue waits up to timeoutMs; the loop takes what is
  // already there.
  int count = handleSingleMessage(std::move(message)) ? 1 : 0;
  while ((message = queue_->dequeue(include, 0, queueId, 0)) != nullptr)
    if (handleSingleMessage(std::move(message))) ++count;
  return count;
}

int MessageProcessor::onHandleVelmoInterrupt(int cause) noexcept {
  const auto start = std::chrono::steady_clock::now();
  int handled = 0;
  // Reports on every way out, reading handled through a reference to get the final count. An
  // interrupt that ran nothing in 12 ms stays silent; one that ran nothing but took 600 ms is
  // logged.
  struct Timing {
    std::chrono::steady_clock::time_point start;
    int& handled;
    ~Timing() {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (handled > 0 || ms > 500)
        LOG4CXX_INFO(messageProcessorLogger(), "onHandleVelmoInterrupt : handled " << handled << " messages in " << ms << " ms");
    }
  } timing{start, handled};
  try {
    // Cheap exits for the usual case. Blocked messages are not lost: they remain queued.
    if (priorityRunning_ || blockCount_.load() != 0 || !queue_->hasPriorityMessages()) return kContinue;
    int result = kContinue;
    for (;;) {
      std::unique_ptr<ClientMsgInfo> message = queue_->dequeue(ClientMsgQueue::kFlagPriority, 0, nullptr, 0);
      if (!message) break;
      const std::string id = KYRCommon::wideStringToUtf8(message->message.messageId.msgId);
      try {
        // The error text is not cleared, since this runs in the middle of an execution that may
        // have its own.
        const int r = handleMessage(L"interrupt", std::move(message), false, cause);
        ++handled;
        // Stopping the execution outranks stopping the solve although its code is lower, so a
        // plain maximum would be wrong. Results 2, 1, 2 give 2, then 1, and the last 2 no longer
        // changes it.
        if (r == kStopSolve && result != kStopExecution) result = kStopSolve;
        if (r == kStopExecution) result = kStopExecution;
      } catch (...) {
        // The failed message neither counts as handled nor affects the result, and the remaining
        // priority messages still run.
        logHandlingFailure("onHandleVelmoInterrupt", id);
      }
    }
    if (result != kContinue) LOG4CXX_INFO(messageProcessorLogger(), "onHandleVelmoInterrupt: ret=" << result);
    return result;
  } catch (...) {
    logHandlingFailure("onHandleVelmoInterrupt", std::string());
    return kContinue;
  }
}

void MessageProcessor::unblockIncomingMessages() {
  int count = blockCount_.load();
  // Never goes below zero, even with unmatched or simultaneous calls. If two threads unblock at a
  // count of 1, one exchange succeeds; the other fails, reloads 0 and ends the loop.
  while (count > 0 && !blockCount_.compare_exchange_weak(count, count - 1)) {
  }
}

void MessageProcessor::VelmoEventHandler::onEvent(InterruptEvent& event) {
  const int context = event.getContext();
  if (context != 0 && context != 1) {
    LOG4CXX_ERROR(messageProcessorLogger(), "InterruptEvent Context was not set");
    return;
  }
  const int r = processor_.onHandleVelmoInterrupt(context);
  // The hub codes the two stops the other way round.
  const int translated = r == kStopExecution ? 2 : r == kStopSolve ? 1 : 0;
  // Only ever raises the result, so a stronger stop set by another handler is kept: kStopSolve
  // becomes 1 and leaves an existing 2 alone, while kStopExecution becomes 2 and replaces a 1.
  if (translated > event.getResult()) event.setResult(translated);
}

// Blocks are counted, so nested callers each need their own unblock before interrupts handle
// messages again.
int blockIncomingMessagesOfProcess() {
  LOG4CXX_TRACE(messageProcessorLogger(), "KYRM_BlockIncomingMessages");
  MessageProcessor* processor = MessageProcessor::current();
  if (processor == nullptr) return 0;
  processor->blockIncomingMessages();
  return 1;
}

int unblockIncomingMessagesOfProcess() {
  LOG4CXX_TRACE(messageProcessorLogger(), "KYRM_UnblockIncomingMessages");
  MessageProcessor* processor = MessageProcessor::current();
  if (processor == nullptr) return 0;
  processor->unblockIncomingMessages();
  return 1;
}

// A missing processor is reported as -1 because 0 is a genuine count, meaning not blocked.
int incomingMessageBlockCountOfProcess() {
  LOG4CXX_TRACE(messageProcessorLogger(), "KYRM_IncomingMessageBlockCount");
  MessageProcessor* processor = MessageProcessor::current();
  return processor != nullptr ? processor->getIncomingMessageBlockCount() : -1;
}

}  // namespace client
}  // namespace velmokyr
