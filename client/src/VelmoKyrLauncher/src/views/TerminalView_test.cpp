/*
 * Runs launches through runInTerminal with a real ProgressController and a small function in place
 * of the launch, then compares the exit code and what reached the two streams. Since runInTerminal
 * returns only after the outcome, the streams are read without any waiting. The cases cover
 * success, failure and no start, which give 0, 1 and 2.
 */
#include "views/TerminalView.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using KYRConnector::IMessenger;
using KYRLauncher::ProgressController;
using KYRLauncher::TerminalView;

class TerminalViewTest : public ::testing::Test {
protected:
  // Both streams are declared before the view, which keeps references to them, so they are built
  // first and destroyed last.
  std::ostringstream out;
  std::ostringstream err;
  TerminalView view{out, err, "VelmoKyrLauncher", "/opt/kyr/VelmoKyrLauncher.log.txt"};
};

TEST_F(TerminalViewTest, ASuccessfulLaunchPrintsItsLinesAndProgressAndEndsWithZero) {
  ProgressController controller(view, [](IMessenger& m) {
    m.onProgress(L"Connecting to wss://kyr.example:8443...");
    m.progress(50);
    m.onProgress(L"Downloading application...");
    m.progress(100);
    m.onProgress(L"Started application successfully.");
    return m.onComplete(true);
  });
  EXPECT_EQ(KYRLauncher::runInTerminal(controller, true), 0);
  // The worker may be between two reports at a refresh, so the percentages shown vary; the lines do not.
  std::string lines;
  std::istringstream printed(out.str());
  for (std::string line; std::getline(printed, line);) {
    // With position 0, rfind matches only at the line's start. Either percentage may be missing
    // from the output and the case still passes.
    if (line.rfind("Progress: ", 0) == 0) {
      EXPECT_TRUE(line == "Progress: 50%" || line == "Progress: 100%") << line;
    } else {
      lines += line + "\n";
    }
  }
  EXPECT_EQ(lines,
            "Connecting to wss://kyr.example:8443...\n"
            "Downloading application...\n"
            "Started application successfully.\n"
            "Finished Successfully!\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(TerminalViewTest, AFailurePrintsTheLastErrorAndTheLogFileAndEndsWithOne) {
  ProgressController controller(view, [](IMessenger& m) {
    m.onProgress(L"Connecting to wss://kyr.example:8443...");
    m.onError(L"Application startup error/Cannot connect to authentication service [error 1200].");
    return m.onComplete(false);
  });
  EXPECT_EQ(KYRLauncher::runInTerminal(controller, true), 1);
  // No progress line is expected: the launch reports no percentage, and the view prints nothing
  // for 0.
  EXPECT_EQ(out.str(),
            "Connecting to wss://kyr.example:8443...\n"
            "Application startup error/Cannot connect to authentication service [error 1200].\n"
            "FAILED to launch VELMO KYR\n");
  // The error stream gets the reported error but not the closing FAILED line.
  EXPECT_EQ(err.str(),
            "VelmoKyrLauncher: Application startup error/Cannot connect to authentication service [error 1200].\n"
            "Detailed log: /opt/kyr/VelmoKyrLauncher.log.txt\n");
}

TEST_F(TerminalViewTest, WithoutAStartNothingRunsAndTheCodeSaysSo) {
  bool ran = false;
  ProgressController controller(view, [&](IMessenger& m) {
    ran = true;
    return m.onComplete(true);
  });
  EXPECT_EQ(KYRLauncher::runInTerminal(controller, false), 2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
