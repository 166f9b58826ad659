#include "webrig/Exception.h"

#include <log4cxx/logger.h>

#include <string>

#include "common/CharSetConverter.h"

namespace webrig {
namespace {

log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("webrig.Exception");
  return l;
}

// Converts what converts: invalid sequences become U+FFFD (wide) or "?" (narrow), so the texts never fail.
std::string toUtf8Lenient(const std::wstring& in) {
  std::string out;
  for (wchar_t c : in) {
    try {
      out += Common::wideToUtf8(std::wstring(1, c));
    } catch (...) {
      out += '?';
    }
  }
  return out;
}

std::wstring fromUtf8Lenient(const std::string& in) {
  try {
    return Common::utf8ToWide(in);
  } catch (...) {
  }
  std::wstring out;
  for (size_t i = 0; i < in.size();) {
    // The longest valid sequence at i, else one replacement character.
    bool done = false;
    for (size_t len = 4; len >= 1 && !done; --len) {
      if (i + len > in.size()) continue;
      try {
        out += Common::utf8ToWide(in.substr(i, len));
        i += len;
        done = true;
      } catch (...) {
      }
    }
    if (!done) {
      out += L'\xFFFD';
      ++i;
    }
  }
  return out;
}

}  // namespace

struct Exception::Impl {
  std::string message;
  std::wstring messageW;
};

Exception::Exception(const char* message, bool log) : impl_(new Impl) {
  impl_->message = message;
  if (log) LOG4CXX_WARN(logger(), message);
}

Exception::Exception(const wchar_t* message, bool log) : impl_(new Impl) {
  impl_->messageW = message;
  if (log) LOG4CXX_WARN(logger(), message);
}

Exception::Exception(const Exception& other) : std::exception(other), impl_(new Impl(*other.impl_)) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

Exception::~Exception() { delete impl_; }

const char* Exception::what() const noexcept {
  if (impl_->message.empty()) impl_->message = toUtf8Lenient(impl_->messageW);
  return impl_->message.c_str();
}

const wchar_t* Exception::whatW() const noexcept {
  if (impl_->messageW.empty()) impl_->messageW = fromUtf8Lenient(impl_->message);
  return impl_->messageW.c_str();
}

}  // namespace webrig
