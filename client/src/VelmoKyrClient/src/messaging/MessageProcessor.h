#pragma once

// Runs received requests inside the modelling system, on three roads: the dispatch thread, which takes
// control of the idle modelling system for one message at a time; the modelling system's interrupt,
// from which pending priority messages (flag 2) run inside a running execution; and the explicit waits,
// which run messages on the model's own thread. The interrupt handler is installed through the
// programming interface's call-back for engines below 4.53.0.0 (and when the version cannot be read),
// else through the event hub's InterruptEvent.
//
// Thread: start and stop on the model's thread, never stop on the dispatch thread. running and the block
// count are atomic; priority running is only touched by the thread that executes model code. The hub
// registration and the install count are changed by start/stop and by the dispatch thread's own
// install/uninstall, which run while the other side waits (start before the thread runs, stop after it
// was told to end), under installMutex_.
//
// The dispatch thread waits for messages on the incoming queue's signal, so a delivery wakes it at once;
// it looks at running at least every 200 ms. One failed pass (a failed finish acknowledgement, say) is
// logged and the loop goes on.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/RefCnt.h"
#include "messaging/ClientMsgQueue.h"
#include "messaging/ReceivedRequests.h"
#include "velmoifc/SignalHub.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

class MessageProcessor {
public:
  using InstanceSource = ClientService::InstanceSource;
  using Version = std::array<int, 4>;
  static constexpr Version kHubVersion = {4, 53, 0, 0};
  // Interrupt results in the programming interface's coding.
  static constexpr int kContinue = 0;
  static constexpr int kStopExecution = 1;
  static constexpr int kStopSolve = 2;

  // `instance` gives the instance the requests are carried out for (null: none, and messages are dropped).
  MessageProcessor(std::shared_ptr<ClientMsgQueue> queue, InstanceSource instance);
  // Stops first when the owner did not.
  virtual ~MessageProcessor();
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  // The process's processor, or null.
  static MessageProcessor* current();

  void setCallBackProcedure(int handle) { service_->setCallBackProcedure(handle); }
  // Reads the engine's version, installs the interrupt handler, starts the dispatch thread. A second start
  // without stop does nothing.
  void start();
  // Uninstalls (always, the hub registration included), ends and joins the dispatch thread. Failures of
  // the uninstall are passed on after the join. On the dispatch thread itself it only tells the thread to
  // end; a later stop on another thread joins it.
  void stop();
  bool running() const { return running_.load(); }

  // The explicit waits: messages with the include flags from the queue (null: any), the first waited for
  // up to timeoutMs (-1 no limit); returns how many ran without an exception.
  int handleMessages(const wchar_t* queueId, int include, int timeoutMs);
  int handleMessage(const wchar_t* mode, std::unique_ptr<ClientMsgInfo> message, bool clearErrorText, int cause);
  bool handleSingleMessage(std::unique_ptr<ClientMsgInfo> message);
  // The interrupt handler: 0 continue, 1 stop the execution, 2 stop the current solve. Never raises.
  int onHandleVelmoInterrupt(int cause) noexcept;

  void blockIncomingMessages() { ++blockCount_; }
  void unblockIncomingMessages();
  int getIncomingMessageBlockCount() const { return blockCount_.load(); }

  // For the tests and the exports: the version start read, whether the hub is used, the install count.
  Version version() const { return version_; }
  bool usesHub() const;
  int installCount();

private:
  class VelmoEventHandler : public EventHandler<InterruptEvent> {
  public:
    explicit VelmoEventHandler(MessageProcessor& processor) : processor_(processor) {}
    void onEvent(InterruptEvent& event) override;

  private:
    MessageProcessor& processor_;
  };

  void threadProcessMessages();
  // One pass of the dispatch loop; false when no message was waiting or control was not obtained.
  void dispatchOnce();
  void installVelmoInterruptHandler();
  void uninstallVelmoInterruptHandler();
  void dropHubRegistration();

  const std::shared_ptr<ClientMsgQueue> queue_;
  const InstanceSource instance_;
  const std::shared_ptr<StopSignal> stopSignal_ = std::make_shared<StopSignal>();
  const std::unique_ptr<ClientService> service_;
  VelmoEventHandler handler_{*this};
  std::thread thread_;
  std::atomic<bool> running_{false};
  bool started_ = false;
  bool priorityRunning_ = false;
  std::atomic<int> blockCount_{0};
  std::mutex installMutex_;
  int installCount_ = 0;
  DLLSignalHub::EventRegistration* registration_ = nullptr;
  Version version_ = {0, 0, 0, 0};
};

// What the block-counter exports answer: without a processor 0, 0 and -1; else 1, 1 and the count.
int blockIncomingMessagesOfProcess();
int unblockIncomingMessagesOfProcess();
int incomingMessageBlockCountOfProcess();

}  // namespace client
}  // namespace velmokyr
