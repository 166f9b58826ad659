/*
 * Turns the worker's reports into changes of the shared progress state, which the user-interface
 * side polls. Each report raises changeCount under the lock, so a reader can tell by comparing
 * counts whether there is anything new to show.
 */
#include "progress/Messenger.h"

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"

namespace KYRLauncher {

const wchar_t* const kFinishedText = L"Finished Successfully!";
const wchar_t* const kFailedText = L"FAILED to launch VELMO KYR";

namespace {

// The static is initialised once, even when threads race for the first call.
log4cxx::LoggerPtr messengerLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("VelmoKyrLauncherApp");
  return instance;
}

}  // namespace

void Messenger::progress(int percent) {
  std::lock_guard<std::mutex> guard(state_.lock);
  state_.position = percent;
  ++state_.changeCount;
}

void Messenger::onProgress(const std::wstring& text) {
  if (messengerLogger()->isInfoEnabled()) LOG4CXX_INFO(messengerLogger(), KYRCommon::wideStringToUtf8ForLog(text));
  appendLine(text, false);
}

void Messenger::onError(const std::wstring& text) {
  if (messengerLogger()->isErrorEnabled()) LOG4CXX_ERROR(messengerLogger(), KYRCommon::wideStringToUtf8ForLog(text));
  appendLine(text, true);
}

// An error joins the running text like any other line and also replaces lastError, so the latest
// error wins.
void Messenger::appendLine(const std::wstring& text, bool error) {
  std::lock_guard<std::mutex> guard(state_.lock);
  state_.text += text;
  state_.text += L"\r\n";
  if (error) state_.lastError = text;
  ++state_.changeCount;
}

int Messenger::onComplete(bool success) {
  std::lock_guard<std::mutex> guard(state_.lock);
  ++state_.changeCount;
  // The outcome and the closing line change under one lock, so a reader that sees done also finds
  // the complete text.
  state_.succeeded = success;
  state_.done = true;
  state_.text += success ? kFinishedText : kFailedText;
  state_.text += L"\r\n";
  return success ? 0 : 1;
}

}  // namespace KYRLauncher
