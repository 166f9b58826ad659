// The web-UI run apart from the session object: the check-alive settings file, and the run's steps in their
// order around the idle watch, against the stand-in web-UI peer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"
#include "webuipeer/WebUiPeerProcess.h"
#include "webuisession/WebUIRun.h"

namespace {

using namespace std::chrono_literals;
using kyrsession::readWebUICheckAliveSettings;
using kyrtest::LogCapture;

// Each case writes its content to the settings file, or writes none, and compares the two numbers
// and the log. "60 40" trips the floor because 2 x 40 is at least 60, while "120" leaves the
// interval at 10, and 20 is below 120. For an interval of 2000000000 the warning still names the
// full 4000000000, although the stored limit is cut to 2147483647.
TEST(WebUICheckAliveSettings, FileNumbersDefaultsAndTheIdleFloor) {
  const struct {
    std::optional<std::string> content;  // none: no file
    int maxIdleTime;
    int checkInterval;
    const char* warning;  // "" for none
  } cases[] = {
      {"60 40", 80, 40,
       "Warning 2x checkInterval (40) >= maxIdleTime (60), setting maxIdleTime to 2x checkInterval (80)"},
      {"120", 120, 10, ""},
      {"", 300, 10, ""},
      {std::nullopt, 300, 10, ""},
      {"\r\n 90\r\n\t5 \r\n", 90, 5, ""},
      // Twice the interval is beyond an int: the idle limit stops at the largest one.
      {"300 2000000000", 2147483647, 2000000000,
       "Warning 2x checkInterval (2000000000) >= maxIdleTime (300), setting maxIdleTime to 2x checkInterval "
       "(4000000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? "'" + *c.content + "'" : "no file");
    // A new folder per case keeps one case's file from being found by the case that expects none.
    kyrtest::TempDir folder;
    const std::string path = folder.file(kyrsession::kWebUICheckAliveSettingsFile);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read.
    if (c.content) std::ofstream(path) << *c.content;
    LogCapture log;
    const kyrsession::WebUICheckAliveSettings settings = readWebUICheckAliveSettings(path);
    EXPECT_EQ(settings.maxIdleTime, c.maxIdleTime);
    EXPECT_EQ(settings.checkInterval, c.checkInterval);
    const auto warnings = log.events("KYR.VelmoKyrSession", "WARN");
    // An empty expected text starts with the terminating zero, which makes this false and asks for
    // no warning.
    if (*c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_TRUE(log.contains(c.content ? "Reading webui check alive time out settings from '" + path + "'"
                                       : "Webui check alive time out settings file '" + path + "' does not exist"));
    EXPECT_TRUE(log.contains("Using maxIdleTime=" + std::to_string(c.maxIdleTime) + " seconds and checkInterval=" +
                             std::to_string(c.checkInterval) + " seconds for checking webui session alive check"));
  }
}

// The session's side as the run sees it: what it was asked, in order, and a synchronisation whose wait ends
// when all tasks are reported finished (or at once, when told to give up).
class Steps : public kyrsession::WebUIRunSteps, public ISynchronizationCallback {
public:
  Steps(const std::string& endPoint, const std::string& folder) : endPoint_(endPoint), folder_(folder) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(5000);
    core_ = DORVI::ICore::createInstance(nullptr, config.get());
  }
  ~Steps() override { core_->shutdown(true); }

  void setupSynchronizer() override {
    // Noted before the throw, so a failed set-up still shows in the list of calls.
    note("setupSynchronizer");
    if (failSetup) throw std::runtime_error("no client library");
  }
  void reportReady(const std::wstring& message) override {
    note("ready " + std::string(message.begin(), message.end()));
  }
  // This object is both the steps and the callback, so the run's calls and the task reports land
  // in one ordered list.
  ISynchronizationCallback& synchronizationCallback() override { return *this; }
  bool waitForTasks() override {
    // note takes the same non-recursive mutex, so it has to run before the lock below; the other
    // way round would deadlock.
    note("wait");
    std::unique_lock<std::mutex> hold(mutex_);
    // The result is the value of finished_ when the wait ends: a report that came before the wait
    // still counts, and with giveUp the limit of 0 ms gives false at once unless the tasks are
    // already finished.
    return changed_.wait_for(hold, giveUp ? 0ms : 10000ms, [this] { return finished_; });
  }
  void unregisterSynchronizationCallback() override { note("unregister"); }
  std::string webUIEndPoint() override { return endPoint_; }
  std::filesystem::path mainFolder() override { return folder_; }
  DORVI::ICore& core() override { return *core_; }
  void stopWidgetServer() override { note("stopWidgetServer"); }

  void StartedNewTask(int maxTaskTime) override { note("started " + std::to_string(maxTaskTime)); }
  void FinishedAllTasks() override {
    note("finished");
    // Setting the flag under the mutex keeps the waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  bool failSetup = false;
  bool giveUp = false;

private:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  const std::string endPoint_;
  const std::string folder_;
  Common::SmartPtr<DORVI::ICore> core_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::vector<std::string> calls_;
};

TEST(WebUIRun, IdleWebUiEndsTheRunAfterWhichTheCaseIsSavedAndTheWidgetServerStopped) {
  kyrtest::WebUiPeer peer({"--statistics-idle-ms", "5000", "--save-code", "0", "--save-description", "ok"});
  kyrtest::TempDir main;
  // Limit 4, interval 1: twice the interval is 2, below 4, so the floor leaves the limit alone.
  // The peer's idle figure of 5000 ms is above those 4 seconds, so the watch ends the session.
  std::ofstream(main.file(kyrsession::kWebUICheckAliveSettingsFile)) << "4 1\n";
  LogCapture log;
  Steps steps(peer.uri(), main.path());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kyrsession::runWebUI(steps));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The exact list also proves the order: "finished" comes while the run is waiting, and the
  // widget server stops last.
  EXPECT_EQ(steps.calls(), (std::vector<std::string>{"setupSynchronizer", "ready runWebUISession", "started -1",
                                                     "wait", "finished", "unregister", "stopWidgetServer"}));
  EXPECT_TRUE(log.contains("Using maxIdleTime=4 seconds and checkInterval=1 seconds"));
  EXPECT_TRUE(log.contains("webuiSessionSave: finished asynchronous save (0) ok"));
  EXPECT_EQ(peer.lineStartingWith("SAVE", 5s), "SAVE");
}

TEST(WebUIRun, FailuresAndTimeOutsEndTheRun) {
  kyrtest::WebUiPeer peer({"--statistics-idle-ms", "0"});
  kyrtest::TempDir main;
  {
    // No client library: nothing else happens.
    Steps steps(peer.uri(), main.path());
    steps.failSetup = true;
    EXPECT_THROW(kyrsession::runWebUI(steps), std::runtime_error);
    EXPECT_EQ(steps.calls(), (std::vector<std::string>{"setupSynchronizer"}));
  }
  {
    // The synchronisation's limit passed: a time-out, with the same end.
    Steps steps(peer.uri(), main.path());
    // The wait gives up at once, so "finished" is missing from the list, yet the callback is still
    // unregistered and the widget server stopped.
    steps.giveUp = true;
    EXPECT_FALSE(kyrsession::runWebUI(steps));
    EXPECT_EQ(steps.calls(), (std::vector<std::string>{"setupSynchronizer", "ready runWebUISession", "started -1",
                                                       "wait", "unregister", "stopWidgetServer"}));
  }
}

}  // namespace
