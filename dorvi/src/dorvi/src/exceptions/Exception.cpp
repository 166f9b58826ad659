#include "DORVI/Exception.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include <log4cxx/logger.h>

#include "ExceptionDefinition.h"
#include "common/TextConversion.h"

namespace DORVI {

namespace {
constexpr size_t conversionLimit = 511;
const char* const invalidText = "Error message contains invalid characters";
const wchar_t* const invalidTextW = L"Error message contains invalid characters";

// The wide text in the current locale's set, cut to the longest run of whole characters that fits the
// limit; throws when a character before the cut has no form in that set.
std::string cutNarrow(std::wstring_view wide) {
  size_t count = std::min(wide.size(), conversionLimit);
  std::string narrow = Common::wideToLocal(wide.substr(0, count));
  while (narrow.size() > conversionLimit) {
    // Each character takes at most MB_CUR_MAX bytes, so at least this many must go.
    count -= std::max<size_t>(1, (narrow.size() - conversionLimit) / MB_CUR_MAX);
    narrow = Common::wideToLocal(wide.substr(0, count));
  }
  return narrow;
}

}  // namespace

// The two texts; one of them is empty unless the record was copied. The conversion buffers belong to the
// object so that no two threads share one.
struct Exception::Impl {
  std::string narrow;
  std::wstring wide;
  mutable std::string narrowConverted;
  mutable std::wstring wideConverted;
};

Exception::Exception(Silent, const char* text) : impl_(new Impl) {
  if (text) impl_->narrow = text;
}

Exception::Exception(Silent, const wchar_t* text) : impl_(new Impl) {
  if (text) impl_->wide = text;
}

Exception::Exception(const char* text, bool log) : Exception(Silent{}, text) {
  if (log) logOnce("DORVI.Exceptions.Exception");
}

Exception::Exception(const wchar_t* text, bool log) : Exception(Silent{}, text) {
  if (log) logOnce("DORVI.Exceptions.Exception");
}

Exception::Exception(const Exception& other)
    : std::exception(), impl_(new Impl{other.impl_->narrow, other.impl_->wide, {}, {}}) {}

Exception& Exception::operator=(const Exception& other) {
  if (impl_ != other.impl_) {
    impl_->narrow = other.impl_->narrow;
    impl_->wide = other.impl_->wide;
  }
  return *this;
}

Exception::~Exception() { delete impl_; }

const char* Exception::what() const noexcept {
  if (!impl_->narrow.empty()) return impl_->narrow.c_str();
  if (impl_->wide.empty()) return "";
  try {
    // The C library's conversion ended at the first zero character.
    impl_->narrowConverted = cutNarrow(impl_->wide.c_str());
  } catch (...) {
    return invalidText;
  }
  return impl_->narrowConverted.c_str();
}

const wchar_t* Exception::whatW() const noexcept {
  if (!impl_->wide.empty()) return impl_->wide.c_str();
  if (impl_->narrow.empty()) return L"";
  try {
    impl_->wideConverted = Common::localToWide(impl_->narrow.c_str());
    if (impl_->wideConverted.size() > conversionLimit) impl_->wideConverted.resize(conversionLimit);
  } catch (...) {
    return invalidTextW;
  }
  return impl_->wideConverted.c_str();
}

void Exception::logOnce(const char* loggerName) const {
  // log4cxx keeps one logger per name, so this finds the logger made when the library was loaded.
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
  if (!impl_->narrow.empty() || impl_->wide.empty()) {
    LOG4CXX_WARN(logger, impl_->narrow);
  } else {
    LOG4CXX_WARN(logger, impl_->wide);
  }
}

}  // namespace DORVI
