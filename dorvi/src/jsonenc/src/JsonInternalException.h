#pragma once

#include "DORVI/Exception.h"
#include "DORVI/Export.h"

namespace JsonEncoding {

// Failures of the "json" encoding: texts that do not parse, messages without payload, wrong packet
// direction, numbers JSON cannot carry. The text is logged at WARN on
// "DORVI.Exceptions.JsonEncoding.InternalException" when the exception is made.
class DORVI_API InternalException : public DORVI::RuntimeException {
public:
  explicit InternalException(const char* text);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;

  // For the shared text converters: throws InternalException(text).
  [[noreturn]] static void raise(const char* text);
};

}  // namespace JsonEncoding
