#pragma once

#include <exception>

#include "common/Export.h"

#define WEBRIG_DEV_API KYR_EXPORT

namespace webrig {

// Same shape as net::Exception; texts convert through UTF-8 and the log goes to "webrig.Exception".
class WEBRIG_DEV_API Exception : public std::exception {
public:
  Exception(const char* message, bool log);
  Exception(const wchar_t* message, bool log);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  const char* what() const noexcept override;
  virtual const wchar_t* whatW() const noexcept;

private:
  struct Impl;
  Impl* impl_;
};

}  // namespace webrig
