/*
 * Drives the controller with a view that records its calls and with workers made of small lambdas,
 * then compares the recorded calls, state and exit code. Tests that depend on what was reported
 * before a given refresh use SteppedWorker, which lets the worker advance only when told. The
 * others poll refresh() until it returns false and check just what does not depend on thread
 * timing. Views and workers are declared before the controller because its destructor may still
 * wait for the worker that uses them.
 */
#include "progress/ProgressController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace {

using KYRConnector::IMessenger;
using KYRLauncher::ProgressController;

// Records every call the controller makes, as one line each.
class RecordingView : public KYRLauncher::IProgressView {
public:
  void showText(const std::wstring& text) override {
    calls.push_back("text");
    shownText = text;
  }
  void showProgress(int percent) override { calls.push_back("progress " + std::to_string(percent)); }
  void enableButtons(bool enabled) override { calls.push_back(enabled ? "buttons on" : "buttons off"); }
  void showError(const std::wstring& lastError) override {
    calls.push_back("error");
    shownError = lastError;
  }
  void closeView() override { calls.push_back("close"); }

  // Counts exact matches, so "progress 0" does not match "progress 30".
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

  std::vector<std::string> calls;
  std::wstring shownText;
  std::wstring shownError;
};

// A worker that runs its reports in steps the test releases one by one, so the test knows what the worker has
// reported when it runs a refresh step.
class SteppedWorker {
public:
  using Step = std::function<void(IMessenger&)>;
  explicit SteppedWorker(std::vector<Step> steps) : steps_(std::move(steps)) {}

  KYRLauncher::LaunchWork work() {
    // The returned work refers to this object, which must therefore outlive the controller running
    // it.
    return [this](IMessenger& messenger) {
      int result = 0;
      for (size_t k = 0; k < steps_.size(); ++k) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Step k waits until more than k steps are released: after runSteps(5) steps 0 to 4 run
        // and step 5 blocks.
        changed_.wait(lock, [&] { return released_ > k; });
        // The step runs without the mutex, so a slow report does not block the test thread's
        // access to the counters.
        lock.unlock();
        steps_[k](messenger);
        lock.lock();
        // Counted after the step has returned, so its report is already in the progress state when
        // runSteps wakes.
        ran_ = k + 1;
        changed_.notify_all();
      }
      return result;
    };
  }
  // Lets the next `count` steps run and waits (bounded) until they have.
  void runSteps(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ += count;
    changed_.notify_all();
    // Releasing more steps than exist can never be satisfied and fails when the ten seconds are
    // over.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ran_ >= released_; }));
  }

private:
  std::vector<Step> steps_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t released_ = 0;
  size_t ran_ = 0;
};

// Refresh steps until the controller stops its timer, at most for a few seconds.
void refreshUntilOutcome(ProgressController& controller) {
  // refresh() also returns false for a controller that was never started, so call start() first.
  ASSERT_TRUE(kyrtest::eventually([&] { return !controller.refresh(); }, 10000));
}

TEST(ProgressControllerTest, SeveralReportsBetweenTwoStepsShowTogetherWithOnlyTheLatestPercentage) {
  RecordingView view;
  SteppedWorker worker({[](IMessenger& m) { m.progress(10); },
                        [](IMessenger& m) { m.onProgress(L"Connecting to ws://h:1..."); },
                        [](IMessenger& m) { m.progress(20); },
                        [](IMessenger& m) { m.progress(30); },
                        [](IMessenger& m) { m.onProgress(L"Downloading application..."); },
                        [](IMessenger& m) { m.onComplete(true); }});
  ProgressController controller(view, worker.work());
  controller.start();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"progress 0", "buttons off"}));
  view.calls.clear();

  worker.runSteps(5);
  EXPECT_TRUE(controller.refresh());
  // Five reports raise changeCount from 1 to 6, yet one refresh shows them together: 10 and 20 are
  // overwritten by 30 before anyone looks.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"progress 30", "text"}));
  EXPECT_EQ(view.shownText, L"Connecting to ws://h:1...\r\nDownloading application...\r\n");

  // Nothing reported since: the step shows nothing.
  view.calls.clear();
  EXPECT_TRUE(controller.refresh());
  EXPECT_TRUE(view.calls.empty());
  // The last step must be released, or the controller's destructor would wait forever for a worker
  // blocked on it.
  worker.runSteps(1);
  refreshUntilOutcome(controller);
}

TEST(ProgressControllerTest, SuccessClosesTheViewAfterTheFinishedLine) {
  RecordingView view;
  ProgressController controller(view, [](IMessenger& m) {
    m.onProgress(L"Started application successfully.");
    return m.onComplete(true);
  });
  controller.start();
  refreshUntilOutcome(controller);
  // Earlier calls vary with how many refreshes fell between the reports, so the order check is
  // limited to the last one.
  EXPECT_EQ(view.calls.back(), "close");
  EXPECT_EQ(view.count("error"), 0u);
  EXPECT_EQ(view.count("buttons on"), 0u);
  EXPECT_EQ(view.shownText, L"Started application successfully.\r\nFinished Successfully!\r\n");
  EXPECT_EQ(controller.state(), ProgressController::State::Closed);
  EXPECT_EQ(controller.workerResult(), 0);
  EXPECT_EQ(controller.exitCode(), 0);
}

TEST(ProgressControllerTest, FailureShowsTheLastErrorEnablesTheButtonsAndResetsTheBar) {
  struct Case {
    std::vector<std::wstring> errors;
    std::wstring shown;
  };
  // With two errors the later one is shown; with none the view still gets its error call, with an
  // empty text.
  for (const Case& c : std::vector<Case>{{{L"first", L"Domain logon failed at ws://h [error 1214]."},
                                          L"Domain logon failed at ws://h [error 1214]."},
                                         {{}, L""}}) {
    RecordingView view;
    ProgressController controller(view, [&](IMessenger& m) {
      m.progress(40);
      for (const std::wstring& e : c.errors) m.onError(e);
      return m.onComplete(false);
    });
    controller.start();
    refreshUntilOutcome(controller);
    ASSERT_GE(view.calls.size(), 3u);
    // The bar goes back from 40 to 0 and the buttons come on before the error is shown, so a view
    // that blocks in showError already looks finished.
    EXPECT_EQ(std::vector<std::string>(view.calls.end() - 3, view.calls.end()),
              (std::vector<std::string>{"buttons on", "progress 0", "error"}));
    EXPECT_EQ(view.shownError, c.shown);
    EXPECT_NE(view.shownText.find(L"FAILED to launch VELMO KYR\r\n"), std::wstring::npos);
    EXPECT_EQ(view.count("close"), 0u);
    EXPECT_EQ(controller.state(), ProgressController::State::Failed);
    EXPECT_EQ(controller.workerResult(), 1);
    EXPECT_EQ(controller.exitCode(), 1);
    // The failed dialog stays until Exit, which is then allowed.
    EXPECT_TRUE(controller.requestClose());
  }
}

TEST(ProgressControllerTest, CloseIsRefusedWhileTheWorkerRunsAndAllowedAfter) {
  RecordingView view;
  SteppedWorker worker({[](IMessenger& m) { m.onProgress(L"step"); }, [](IMessenger& m) { m.onComplete(true); }});
  ProgressController controller(view, worker.work());
  controller.start();
  worker.runSteps(1);
  EXPECT_FALSE(controller.requestClose());
  // A refused close must leave the state alone, or the next refresh would stop before delivering
  // the outcome.
  EXPECT_EQ(controller.state(), ProgressController::State::Running);
  worker.runSteps(1);
  refreshUntilOutcome(controller);
  // Success has already made the controller Closed; asking again is still granted.
  EXPECT_TRUE(controller.requestClose());
}

TEST(ProgressControllerTest, DestroyingTheControllerWaitsForAWorkerStillReporting) {
  RecordingView view;
  std::atomic<int> reports{0};
  {
    // The worker needs at least 20 times 5 ms, while the block ends right after start(), so the
    // destructor meets it still running.
    ProgressController controller(view, [&](IMessenger& m) {
      for (int k = 0; k < 20; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m.progress(k);
        ++reports;
      }
      return m.onComplete(true);
    });
    controller.start();
  }
  // A destructor that did not wait would leave fewer than 20 reports here.
  EXPECT_EQ(reports.load(), 20);
}

TEST(ProgressControllerTest, WithoutAStartNothingRunsAndExitCloses) {
  RecordingView view;
  bool ran = false;
  ProgressController controller(view, [&](IMessenger& m) {
    ran = true;
    return m.onComplete(true);
  });
  // In Waiting, refresh() tells the timer to stop and does not touch the view.
  EXPECT_FALSE(controller.refresh());
  EXPECT_TRUE(view.calls.empty());
  EXPECT_TRUE(controller.requestClose());
  EXPECT_FALSE(ran);
  EXPECT_EQ(controller.exitCode(), 2);
}

TEST(ProgressControllerTest, AnEscapingExceptionEndsTheLaunchAsAFailure) {
  RecordingView view;
  ProgressController controller(view, [](IMessenger&) -> int { throw std::runtime_error("lost"); });
  controller.start();
  refreshUntilOutcome(controller);
  // The worker never called onComplete, so runWorker supplied both this error and the failed
  // outcome.
  EXPECT_EQ(view.shownError, L"Application startup error: Unknown");
  EXPECT_EQ(controller.state(), ProgressController::State::Failed);
}

TEST(ProgressControllerTest, ProgressAndErrorLinesAreLogged) {
  // Capturing starts before the worker does, so its first line is not missed.
  kyrtest::LogCapture log;
  RecordingView view;
  ProgressController controller(view, [](IMessenger& m) {
    m.onProgress(L"Connecting to wss://h...");
    m.onError(L"no service");
    return m.onComplete(false);
  });
  controller.start();
  refreshUntilOutcome(controller);
  const auto info = log.events("VelmoKyrLauncherApp", "INFO");
  const auto error = log.events("VelmoKyrLauncherApp", "ERROR");
  // One INFO record shows that the closing line from onComplete goes to the window text but not to
  // the log.
  ASSERT_EQ(info.size(), 1u);
  // The logged text lacks the "\r\n" that is added for the window.
  EXPECT_EQ(info[0].message, "Connecting to wss://h...");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].message, "no service");
}

}  // namespace
