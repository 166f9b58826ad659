#pragma once

#include <mutex>
#include <string>

// The last error an export stored: a code and a wide text, (0, empty) until set.
//
// Thread: every operation takes the store's own lock, so exports and the library's threads may set and
// read it at the same time; a reader sees a code and a text that were set together.
class LastError {
public:
  void setLastError(int code, const std::wstring& text);
  int lastErrorCode() const;
  std::wstring lastErrorMessage() const;
  // Code and text as one snapshot.
  void get(int& code, std::wstring& text) const;

private:
  mutable std::mutex mutex_;
  int code_ = 0;
  std::wstring text_;
};

// The library-wide last error, reported while no initialised client instance exists: (0, empty) at load,
// replaced by setStaticLastError, never cleared.
void setStaticLastError(int code, const std::wstring& text);
int getStaticLastErrorCode();
std::wstring getStaticLastErrorText();
// Both at once, as one snapshot.
void getStaticLastError(int& code, std::wstring& text);

// The text stored for a lost connection or a time-out.
extern const wchar_t* const kConnectionTimeOutText;
