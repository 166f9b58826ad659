/*
 * Keeps an exception's message in a narrow and a wide form and fills in the missing one on first
 * request. The public constructors delegate to the NoLog ones, which only store the text, and then
 * log on their own class's logger. RuntimeException builds on the NoLog base, so its message is
 * not logged a second time by Exception. Each object owns its Impl, and copies duplicate it.
 */
#include "net/Exception.h"

#include <log4cxx/logger.h>

#include <string>

#include "common/CharSetConverter.h"

namespace net {
namespace {

// The static local is set up on first use, so an exception made during another file's static
// initialisation still finds a logger.
log4cxx::LoggerPtr exceptionLogger() {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.net.Exception");
  return logger;
}

log4cxx::LoggerPtr runtimeExceptionLogger() {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.net.RuntimeException");
  return logger;
}

// Opens a transformer on the current locale's character set; false when the set has no name or iconv
// does not know it.
bool openLocaleTransformer(Common::UCSTransformer& t) {
  std::string charSet;
  return Common::CharSetConverter::getCurrentLocaleCharSet(charSet) && t.open(charSet.c_str(), 1.0);
}

}  // namespace

struct Exception::Impl {
  std::string message;
  std::wstring messageW;
};

Exception::Exception(const char* message, NoLog) : impl_(new Impl) { impl_->message = message; }

Exception::Exception(const wchar_t* message, NoLog) : impl_(new Impl) { impl_->messageW = message; }

Exception::Exception(const char* message, bool log) : Exception(message, NoLog{}) {
  if (log) LOG4CXX_WARN(exceptionLogger(), message);
}

Exception::Exception(const wchar_t* message, bool log) : Exception(message, NoLog{}) {
  if (log) LOG4CXX_WARN(exceptionLogger(), message);
}

// Copies whatever texts exist by now; one not derived yet is derived separately in each copy.
Exception::Exception(const Exception& other) : std::exception(other), impl_(new Impl(*other.impl_)) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

Exception::~Exception() { delete impl_; }

const char* Exception::what() const noexcept {
  if (impl_->message.empty()) {
    // Stored before the conversion starts, so a missing character set or a throw leaves this text,
    // and later calls find it and do not try again.
    impl_->message = "<unknown>";
    try {
      Common::UCSTransformer t;
      std::string converted;
      if (openLocaleTransformer(t)) {
        // Converts into a local, so a throw part-way cannot leave half a text in the message.
        t.encodeTo(impl_->messageW, converted);
        impl_->message = converted;
      }
    } catch (...) {
      // The text stays "<unknown>".
    }
  }
  return impl_->message.c_str();
}

const wchar_t* Exception::whatW() const noexcept {
  if (impl_->messageW.empty()) {
    impl_->messageW = L"<unknown>";
    try {
      Common::UCSTransformer t;
      std::wstring converted;
      if (openLocaleTransformer(t)) {
        t.decodeFrom(impl_->message, converted);
        impl_->messageW = converted;
      }
    } catch (...) {
      // The text stays "<unknown>".
    }
  }
  return impl_->messageW.c_str();
}

RuntimeException::RuntimeException(const char* message, bool log) : Exception(message, NoLog{}) {
  if (log) LOG4CXX_WARN(runtimeExceptionLogger(), message);
}

RuntimeException::RuntimeException(const wchar_t* message, bool log) : Exception(message, NoLog{}) {
  if (log) LOG4CXX_WARN(runtimeExceptionLogger(), message);
}

RuntimeException::~RuntimeException() = default;

}  // namespace net
