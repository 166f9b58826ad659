/*
 * Keeps the last error as a code and a text behind a mutex, for single objects and, through the
 * free functions at the end, for one process-wide store that all threads share.
 */
#include "KYRCommon/LastError.h"

const wchar_t* const kConnectionTimeOutText =
    L"operation timed out: unstable connection to the KYR server; please verify your (WiFi) network connection "
    L"and/or contact your KYR server administrator";

void LastError::setLastError(int code, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  code_ = code;
  text_ = text;
}

int LastError::lastErrorCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return code_;
}

std::wstring LastError::lastErrorMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// Reads both values under one lock, so they come from the same setLastError; separate calls of the
// two getters could straddle a write.
void LastError::get(int& code, std::wstring& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  code = code_;
  text = text_;
}

namespace {

// Built on the first call, which C++ makes thread-safe, so it is ready even when used during
// static initialization.
LastError& staticLastError() {
  static LastError error;
  return error;
}

}  // namespace

void setStaticLastError(int code, const std::wstring& text) { staticLastError().setLastError(code, text); }
int getStaticLastErrorCode() { return staticLastError().lastErrorCode(); }
std::wstring getStaticLastErrorText() { return staticLastError().lastErrorMessage(); }
void getStaticLastError(int& code, std::wstring& text) { staticLastError().get(code, text); }
