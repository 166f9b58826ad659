#pragma once

#include <exception>

#include "net/DevExport.h"

namespace net {

// The exception of the whole network layer. Carries a narrow and a wide message; the one not given is
// derived on first use through the current locale's character set ("<unknown>" when that fails) and kept.
// Made with the log flag set, the constructor of the class being made (only it) logs the message once at
// WARN on that class's logger ("netrel.net.Exception" here).
//
// Thread: `what` and `whatW` may store the derived text, so one object is read by one thread at a time.
class NETREL_DEV_API Exception : public std::exception {
public:
  Exception(const char* message, bool log);
  Exception(const wchar_t* message, bool log);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  const char* what() const noexcept override;
  virtual const wchar_t* whatW() const noexcept;

protected:
  struct NoLog {};
  // For derived classes, which log on their own logger.
  Exception(const char* message, NoLog);
  Exception(const wchar_t* message, NoLog);

private:
  struct Impl;
  Impl* impl_;
};

// Same as Exception; logs on "netrel.net.RuntimeException". Every exception of the network module's
// folders derives from it and logs on its own logger in the same way.
class NETREL_DEV_API RuntimeException : public Exception {
public:
  RuntimeException(const char* message, bool log);
  RuntimeException(const wchar_t* message, bool log);
  RuntimeException(const RuntimeException& other) = default;
  RuntimeException& operator=(const RuntimeException& other) = default;
  ~RuntimeException() override;

protected:
  RuntimeException(const char* message, NoLog n) : Exception(message, n) {}
  RuntimeException(const wchar_t* message, NoLog n) : Exception(message, n) {}
};

}  // namespace net
