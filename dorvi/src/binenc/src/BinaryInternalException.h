#pragma once

#include "DORVI/Exception.h"
#include "DORVI/Export.h"

namespace BinaryEncoding {

// Failures of the binary encoding: damaged frames, bodies that end early, wrong packet direction. The text
// is logged at WARN on "DORVI.Exceptions.BinaryEncoding.InternalException" when the exception is made.
class DORVI_API InternalException : public DORVI::RuntimeException {
public:
  explicit InternalException(const char* text);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;
};

}  // namespace BinaryEncoding
