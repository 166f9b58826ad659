#pragma once

// Guards for an export's identifier-handle arguments: an output text written into a string identifier of
// the model when the export leaves (also when it leaves by an exception), and the owner of one procedure
// handle. Both call the modelling system and run on the thread that holds it (the export's caller).

#include <string>

namespace velmokyr {
namespace client {

// The text to deliver (empty at construction) and the scalar string identifier it goes to. The handle 0
// asks for no output. The constructor checks the handle (DLLException 2000, message 1432 or 1433, nothing
// written); the destructor writes the text into the identifier and never throws.
class TCHAR2OutHandle : public std::wstring {
public:
  TCHAR2OutHandle(int handle, const std::wstring& argumentName);
  virtual ~TCHAR2OutHandle();
  TCHAR2OutHandle(const TCHAR2OutHandle&) = delete;
  TCHAR2OutHandle& operator=(const TCHAR2OutHandle&) = delete;
  using std::wstring::operator=;

  int handle() const { return handle_; }

private:
  int handle_;
};

// The same, but the handle 0 is refused (DLLException 2000, message 1429 with the argument's name).
class TCHAR2OutHandle_AssureHandle : public TCHAR2OutHandle {
public:
  TCHAR2OutHandle_AssureHandle(int handle, const std::wstring& argumentName);
  using std::wstring::operator=;
};

// Owns one procedure handle of the model (0: none) and deletes it when replaced or destroyed.
class IdentifierHandle {
public:
  IdentifierHandle() = default;
  ~IdentifierHandle();
  IdentifierHandle(const IdentifierHandle&) = delete;
  IdentifierHandle& operator=(const IdentifierHandle&) = delete;

  // Deletes the held handle (DLLException 2001 when the engine refuses; the old one stays held) and holds
  // the new one. Resetting to the handle already held changes nothing: deleting it and keeping its number
  // would delete it twice, the second time perhaps a handle the engine issued anew.
  void reset(int handle);
  int get() const { return handle_; }
  // Hands the held handle to the caller, who deletes it from then on.
  int release() {
    const int handle = handle_;
    handle_ = 0;
    return handle;
  }

private:
  int handle_ = 0;
};

}  // namespace client
}  // namespace velmokyr
