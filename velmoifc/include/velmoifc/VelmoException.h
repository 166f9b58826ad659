#pragma once

#include <exception>
#include <string>

namespace VelmoCommon {

// The modelling system's own exception, which its engine lets escape from an entry point. It crosses the
// engine library's boundary: default visibility, so that the host and the engine agree on its type.
class __attribute__((visibility("default"))) VelmoException : public std::exception {
public:
  explicit VelmoException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

}  // namespace VelmoCommon
