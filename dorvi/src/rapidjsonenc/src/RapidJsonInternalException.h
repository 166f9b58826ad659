#pragma once

#include "DORVI/Exception.h"
#include "DORVI/Export.h"

namespace RapidJsonEncoding {

// Failures of the "rapidjson" encoding: messages without payload, stored records that do not parse, wrong
// packet direction, values of another type than the member's, numbers JSON cannot carry. The text is logged
// at WARN on "DORVI.Exceptions.RapidJsonEncoding.InternalException" when the exception is made.
class DORVI_API InternalException : public DORVI::RuntimeException {
public:
  explicit InternalException(const char* text);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;

  [[noreturn]] static void raise(const char* text);
};

}  // namespace RapidJsonEncoding
