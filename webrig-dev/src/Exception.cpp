/*
 * Keeps an exception text in the width it was given and converts to the other on first request. An
 * empty string in Impl means "not converted yet": what() and whatW() fill it from its counterpart,
 * and later calls reuse the result.
 */
#include "webrig/Exception.h"

#include <log4cxx/logger.h>

#include <string>

#include "common/TextConversion.h"

namespace webrig {
namespace {

log4cxx::LoggerPtr exceptionLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("webrig.Exception");
  return l;
}

// The texts never fail: what does not convert is shown as "?" (narrow) or U+FFFD (wide).
std::string toUtf8Lenient(const std::wstring& in) { return Common::wideToUtf8(in, Common::BadText::Replace, L'?'); }

std::wstring fromUtf8Lenient(const std::string& in) { return Common::utf8ToWide(in, Common::BadText::Replace); }

}  // namespace

struct Exception::Impl {
  std::string message;
  std::wstring messageW;
};

Exception::Exception(const char* message, bool log) : impl_(new Impl) {
  impl_->message = message;
  if (log) LOG4CXX_WARN(exceptionLogger(), message);
}

Exception::Exception(const wchar_t* message, bool log) : impl_(new Impl) {
  impl_->messageW = message;
  if (log) LOG4CXX_WARN(exceptionLogger(), message);
}

// Each object owns its own Impl, so both destructors can delete. Declaring the copy operations
// suppresses implicit moves; rvalues are copied too and impl_ stays non-null.
Exception::Exception(const Exception& other) : std::exception(other), impl_(new Impl(*other.impl_)) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

Exception::~Exception() { delete impl_; }

const char* Exception::what() const noexcept {
  // Allowed in a const method because constness covers the impl_ pointer, not its target.
  if (impl_->message.empty()) impl_->message = toUtf8Lenient(impl_->messageW);
  return impl_->message.c_str();
}

const wchar_t* Exception::whatW() const noexcept {
  if (impl_->messageW.empty()) impl_->messageW = fromUtf8Lenient(impl_->message);
  return impl_->messageW.c_str();
}

}  // namespace webrig
