/*
 * Runs one launch on a worker thread and carries its reports to the view by polling. start()
 * launches the worker, which writes into the shared progress state; repeated refresh() calls copy
 * that state out and, once it is done, join the worker and move to Closed or Failed.
 */
#include "progress/ProgressController.h"

#include <utility>

#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"

namespace KYRLauncher {

ProgressController::ProgressController(IProgressView& view, LaunchWork work) : view_(view), work_(std::move(work)) {}

ProgressController::~ProgressController() {
  if (worker_.joinable()) worker_.join();
}

void ProgressController::start() {
  if (state_ != State::Waiting) return;
  view_.showProgress(0);
  view_.enableButtons(false);
  {
    std::lock_guard<std::mutex> guard(progress_.lock);
    progress_.done = false;
    progress_.succeeded = false;
    progress_.position = 0;
    // Starting one ahead of shownCount makes the first refresh draw even if the worker has
    // reported nothing yet.
    progress_.changeCount = 1;
    progress_.shownCount = 0;
  }
  state_ = State::Running;
  worker_ = std::thread([this] { runWorker(); });
}

void ProgressController::runWorker() {
  Messenger messenger(progress_);
  int result;
  try {
    result = work_(messenger);
  } catch (...) {
    // Without this the window would wait for an outcome forever with both buttons off.
    bool done;
    {
      std::lock_guard<std::mutex> guard(progress_.lock);
      done = progress_.done;
    }
    result = 1;
    // An outcome already reported stands; a second onComplete would add another closing line.
    if (!done) {
      messenger.onError(MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown");
      result = messenger.onComplete(false);
    }
  }
  std::lock_guard<std::mutex> guard(progress_.lock);
  workerResult_ = result;
}

bool ProgressController::refresh() {
  if (state_ != State::Running) return false;
  std::wstring text;
  std::wstring lastError;
  int position;
  bool done;
  bool succeeded;
  {
    std::lock_guard<std::mutex> guard(progress_.lock);
    if (progress_.shownCount >= progress_.changeCount) return true;
    progress_.shownCount = progress_.changeCount;
    text = progress_.text;
    lastError = progress_.lastError;
    position = progress_.position;
    done = progress_.done;
    succeeded = progress_.succeeded;
  }
  // The view works on copies with the lock released, so slow drawing does not hold up the worker's
  // reports.
  view_.showProgress(position);
  view_.showText(text);
  if (!done) return true;
  // onComplete is the worker's last report: it ends right after it.
  worker_.join();
  // After the join the worker's result is in place, so exitCode() can be read from here on.
  succeeded_ = succeeded;
  if (succeeded) {
    state_ = State::Closed;
    view_.closeView();
  } else {
    state_ = State::Failed;
    view_.enableButtons(true);
    view_.showProgress(0);
    view_.showError(lastError);
  }
  return false;
}

bool ProgressController::requestClose() {
  if (state_ == State::Running) return false;
  state_ = State::Closed;
  return true;
}

int ProgressController::exitCode() const {
  if (succeeded_) return 0;
  // The result is still -1 if no worker has finished, which gives 2.
  return workerResult_ >= 0 ? 1 : 2;
}

}  // namespace KYRLauncher
