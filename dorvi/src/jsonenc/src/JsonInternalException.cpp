/*
 * Logs the exception by name as it is constructed; raise() gives the throw the shape of a plain
 * function, which extractor and inserter hand to their TextCodec.
 */
#include "JsonInternalException.h"

namespace JsonEncoding {

InternalException::InternalException(const char* text) : DORVI::RuntimeException(Silent(), text) {
  logOnce("DORVI.Exceptions.JsonEncoding.InternalException");
}

InternalException::InternalException(const InternalException& other) = default;
InternalException& InternalException::operator=(const InternalException& other) = default;
InternalException::~InternalException() = default;

void InternalException::raise(const char* text) { throw InternalException(text); }

}  // namespace JsonEncoding
