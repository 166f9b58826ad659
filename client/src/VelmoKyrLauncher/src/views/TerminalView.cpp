/*
 * Prints a launch's progress as plain lines by remembering how much of the growing text and which
 * percentage was already written, and drives the controller from the calling thread until there is
 * an outcome.
 */
#include "views/TerminalView.h"

#include <thread>

#include "KYRCommon/TextConversion.h"

namespace KYRLauncher {

TerminalView::TerminalView(std::ostream& out, std::ostream& err, std::string programName, std::string logFilePath)
    : out_(out), err_(err), programName_(std::move(programName)), logFilePath_(std::move(logFilePath)) {}

void TerminalView::showText(const std::wstring& text) {
  // The text only grows during a launch: what was printed stays a prefix of it.
  while (printed_ < text.size()) {
    size_t end = text.find(L'\n', printed_);
    // A line that has no newline yet is left for a later call: with "A\r\nB", "A" is printed,
    // printed_ becomes 3 and "B" waits.
    if (end == std::wstring::npos) return;
    size_t lineEnd = end;
    if (lineEnd > printed_ && text[lineEnd - 1] == L'\r') --lineEnd;
    out_ << KYRCommon::wideStringToUtf8ForLog(text.substr(printed_, lineEnd - printed_)) << '\n';
    printed_ = end + 1;
  }
  out_.flush();
}

void TerminalView::showProgress(int percent) {
  if (percent == lastPercent_) return;
  // Stored even when it is 0, so a percentage reached again after a reset is printed again.
  lastPercent_ = percent;
  // The bar's reset after a failure says nothing in a terminal.
  if (percent != 0) out_ << "Progress: " << percent << "%" << std::endl;
}

void TerminalView::showError(const std::wstring& lastError) {
  err_ << programName_ << ": " << KYRCommon::wideStringToUtf8ForLog(lastError) << '\n';
  if (!logFilePath_.empty()) err_ << "Detailed log: " << logFilePath_ << '\n';
  err_.flush();
}

int runInTerminal(ProgressController& controller, bool startAtOnce) {
  if (startAtOnce) {
    controller.start();
    while (controller.refresh()) std::this_thread::sleep_for(ProgressController::kRefreshStep);
  }
  controller.requestClose();
  return controller.exitCode();
}

}  // namespace KYRLauncher
