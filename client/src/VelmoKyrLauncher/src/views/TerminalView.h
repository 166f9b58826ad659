#pragma once

#include <ostream>
#include <string>

#include "progress/ProgressController.h"

namespace KYRLauncher {

// The progress in a terminal: each new line of the text once, a line for each percentage shown, and at a
// failure the last error and where the detailed log is. Lines go to `out`, the failure to `err` (both
// standard error in the program: standard output stays free).
class TerminalView : public IProgressView {
public:
  TerminalView(std::ostream& out, std::ostream& err, std::string programName, std::string logFilePath);

  void showText(const std::wstring& text) override;
  void showProgress(int percent) override;
  void enableButtons(bool enabled) override {}
  void showError(const std::wstring& lastError) override;
  void closeView() override {}

private:
  std::ostream& out_;
  std::ostream& err_;
  std::string programName_;
  std::string logFilePath_;
  size_t printed_ = 0;
  int lastPercent_ = 0;
};

// Runs the launch in the terminal on the calling thread, refreshing every ProgressController::kRefreshStep,
// until its outcome; without `startAtOnce` nothing is launched. The program's exit code.
int runInTerminal(ProgressController& controller, bool startAtOnce);

}  // namespace KYRLauncher
