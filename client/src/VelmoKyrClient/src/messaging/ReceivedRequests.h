#pragma once

// The receiving side of the requests other models send: decode the body, tell the server the message
// arrived, carry the request out inside the modelling system (assign data, run a procedure, stop the
// execution, or pass an acknowledgement to the model's call-back), and acknowledge it when asked.
//
// Thread: runs on the thread that holds the modelling system (the dispatch thread, or the model's thread
// in the interrupt or an explicit wait); that holding serialises all model access and the handled-queue
// stack. Remote calls are made on the same thread.
//
// Every failure is logged at ERROR level. A request that fails after it was decoded is acknowledged with
// the failure when an acknowledgement was asked for, whatever the failure's kind; a failure to send the
// success acknowledgement is kept as the last error and never turned into a failure acknowledgement (the
// request did run).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/RefCnt.h"
#include "messaging/ClientMsgQueue.h"
#include "velmokyr/client/Records.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

// Ends waits on request of the message processor's stop.
class StopSignal {
public:
  // False when stopped before `duration` passed.
  bool sleepFor(std::chrono::milliseconds duration);
  void stop();
  void reset();
  bool stopped();

private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool stopped_ = false;
};

class ClientService {
public:
  using InstanceSource = std::function<Common::SmartPtr<DLLInstanceData>()>;
  // The longest the model's call-back may delay a request in one answer.
  static constexpr int kMostCallBackDelaySeconds = 3600;
  static constexpr int kStartedTaskTimeMs = 3600000;
  // The most arguments a requested procedure may take.
  static constexpr int kMostProcedureArguments = 1024;

  ClientService(InstanceSource instance, std::shared_ptr<StopSignal> stop);
  // Closes a held call-back procedure handle.
  ~ClientService();
  ClientService(const ClientService&) = delete;
  ClientService& operator=(const ClientService&) = delete;

  // Replaces the call-back procedure (0: none), closing a previous one.
  void setCallBackProcedure(int handle);
  int callBackProcedure() const { return callBack_; }

  // Carries out one received message. A message that cannot be decoded, or whose instance is gone, is
  // dropped with an ERROR entry. Exceptions other than the library's own pass to the caller.
  void dispatchRequest(ClientMsgInfo& message);

  // The queue of the request whose procedure runs now (the innermost), or empty.
  static std::wstring currentlyHandledQueue();

private:
  template <class Action>
  void requestFrame(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request,
                    int taskTime, Action action);
  void sendDataAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request);
  void sendRunProcedureAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request);
  void sendAckAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request);
  void stopExecutionAction(DLLInstanceData& instance, ClientMsgInfo& message, const ClientRequest& request);
  void runCustomizedCallBack(const std::wstring& queue, int reference, int type);
  void ackSendAcknowledge(DLLInstanceData& instance, const ClientRequest& handled, int code,
                          const std::wstring& text);

  const InstanceSource instance_;
  const std::shared_ptr<StopSignal> stop_;
  int callBack_ = 0;
};

}  // namespace client
}  // namespace velmokyr
