#pragma once

#include <exception>

#include "DORVI/Export.h"

namespace DORVI {

// Root of every failure the library reports. An exception carries one text, given narrow or wide, and
// hands it out in both forms; the other form is converted on demand under the process's current locale
// (the library never sets one). When the log flag of a constructor is set, the text is written once at WARN
// on the logger of the class actually being constructed ("DORVI.Exceptions.<Class>"), never on its bases'.
//
// Threads: an exception object is used by one thread at a time. The pointers that what() and whatW() return
// point into the object and stay valid until the object is destroyed or converts again.
// Failure: constructors, copy and assignment fail only for lack of memory.
class DORVI_API Exception : public std::exception {
public:
  Exception(const char* text, bool log);
  Exception(const wchar_t* text, bool log);
  // Copies both texts. There is no separate move: moving copies.
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The text in narrow form; "Error message contains invalid characters" when the wide text cannot be
  // represented in the current locale. A converted text is cut to 511 bytes.
  const char* what() const noexcept override;
  // The text in wide form; L"Error message contains invalid characters" when the narrow text is no valid
  // multibyte text in the current locale. A converted text is cut to 511 characters.
  virtual const wchar_t* whatW() const noexcept;

protected:
  // Builds the text record without logging, for the parts of a derived exception.
  struct Silent {};
  Exception(Silent, const char* text);
  Exception(Silent, const wchar_t* text);
  // Logs the text at WARN on the named logger; the constructors of the most derived class call it.
  void logOnce(const char* loggerName) const;

private:
  struct Impl;
  Impl* impl_;
};

// Declares one member of the family: the narrow and wide constructors, copy, assignment and destructor,
// and the silent constructors its own derived classes build on.
#define DORVI_DECLARE_EXCEPTION(Class, Base)             \
  class DORVI_API Class : public Base {                  \
  public:                                                \
    Class(const char* text, bool log);                   \
    Class(const wchar_t* text, bool log);                \
    Class(const Class& other);                           \
    Class& operator=(const Class& other);                \
    ~Class() override;                                   \
                                                         \
  protected:                                             \
    Class(Silent, const char* text);                     \
    Class(Silent, const wchar_t* text);                  \
  }

// A connection to a peer cannot be opened; base of the remote and internal failures.
DORVI_DECLARE_EXCEPTION(RuntimeException, Exception);
// The remote side reported a failure that is no user exception.
DORVI_DECLARE_EXCEPTION(RemoteException, RuntimeException);
// The remote object or method does not exist.
DORVI_DECLARE_EXCEPTION(RemoteNullPointerException, RemoteException);
// The connection a call travels on ended before the answer came.
DORVI_DECLARE_EXCEPTION(ConnectionLostException, Exception);
// A caller broke an interface's rules: a null argument, an unknown name, use of a core that was shut down.
DORVI_DECLARE_EXCEPTION(InvalidUseException, Exception);
// A call or a wait did not end within its time-out.
DORVI_DECLARE_EXCEPTION(TimeOutException, Exception);
// The remote object's interface version differs from the expected one.
DORVI_DECLARE_EXCEPTION(VersionMismatchException, Exception);

// A failure inside the library, for example a configuration text that is no JSON. Narrow text only; logs
// on "DORVI.Exceptions.Core.InternalException".
class DORVI_API InternalException : public RuntimeException {
public:
  InternalException(const char* text, bool log);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;

protected:
  InternalException(Silent, const char* text);
};

// An application failure with a code, raised by a served method and carried back to the caller.
class DORVI_API UserException : public Exception {
public:
  UserException(const int& errorCode, const char* text, bool log);
  UserException(const int& errorCode, const wchar_t* text, bool log);
  UserException(const UserException& other);
  UserException& operator=(const UserException& other);
  ~UserException() override;

  int getErrorCode() const;

private:
  int errorCode_;
};

}  // namespace DORVI
