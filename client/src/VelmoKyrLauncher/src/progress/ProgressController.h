#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "progress/Messenger.h"

namespace KYRLauncher {

// What a view shows. The controller calls it on the user-interface thread only.
class IProgressView {
public:
  virtual ~IProgressView() = default;
  // The whole text so far, each line ending in "\r\n".
  virtual void showText(const std::wstring& text) = 0;
  virtual void showProgress(int percent) = 0;
  // The Exit and log-file buttons.
  virtual void enableButtons(bool enabled) = 0;
  // The failure's last error, shown once; may return before or after the user has seen it.
  virtual void showError(const std::wstring& lastError) = 0;
  // The launch succeeded: the view closes.
  virtual void closeView() = 0;
};

// The work of one launch, run on the worker thread. It reports through the messenger and ends with
// onComplete (its result is the worker's); an exception it lets out is reported as a failure.
using LaunchWork = std::function<int(KYRConnector::IMessenger&)>;

// The dialog's states and its refresh step, free of any user-interface code. One launch per controller.
//
// Thread: every member function runs on the user-interface thread; the worker touches only the progress
// state, through the messenger. The destructor waits for a worker still running, so the state it writes
// into lives as long as the worker.
class ProgressController {
public:
  enum class State { Waiting, Running, Failed, Closed };

  // The view's refresh timer period: the window is redrawn at most this often.
  static constexpr std::chrono::milliseconds kRefreshStep{50};

  ProgressController(IProgressView& view, LaunchWork work);
  ~ProgressController();
  ProgressController(const ProgressController&) = delete;
  ProgressController& operator=(const ProgressController&) = delete;

  // Starts the launch: buttons off, progress 0, the worker running. Does nothing unless Waiting.
  void start();
  // One refresh step: shows what changed since the last one, and the outcome once the worker is done.
  // True while the refresh timer should keep running.
  bool refresh();
  // Exit or the window's close: refused (false) while the worker runs, since it still writes into what the
  // view shows; otherwise the controller is Closed and the view may go.
  bool requestClose();

  State state() const { return state_; }
  // 0 after a successful launch, 1 after a failed one, 2 when no launch ran to its end.
  int exitCode() const;
  // The worker's result (onComplete's, or 2 when the sign-in failed); -1 before it ended.
  int workerResult() const { return workerResult_; }

private:
  void runWorker();

  IProgressView& view_;
  LaunchWork work_;
  ProgressState progress_;
  State state_ = State::Waiting;
  bool succeeded_ = false;
  int workerResult_ = -1;
  std::thread worker_;
};

}  // namespace KYRLauncher
