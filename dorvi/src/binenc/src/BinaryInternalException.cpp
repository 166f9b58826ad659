/*
 * Constructs, logs and copies the exception that reports binary encoding failures.
 */
#include "BinaryInternalException.h"

namespace BinaryEncoding {

InternalException::InternalException(const char* text) : DORVI::RuntimeException(Silent(), text) {
  // Runs after the base has received the text; the defaulted copy operations below add no such
  // call.
  logOnce("DORVI.Exceptions.BinaryEncoding.InternalException");
}

InternalException::InternalException(const InternalException& other) = default;
InternalException& InternalException::operator=(const InternalException& other) = default;
InternalException::~InternalException() = default;

}  // namespace BinaryEncoding
