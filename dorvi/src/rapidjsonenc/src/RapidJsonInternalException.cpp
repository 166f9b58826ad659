/*
 * Builds and logs the encoding's exception and gives two ways to throw it: raise has the plain
 * function signature that TextCodec takes as its failure callback, and rapidJsonAssertFailed
 * receives the source text of a failed RAPIDJSON_ASSERT condition.
 */
#include "RapidJsonInternalException.h"

#include <string>

#include "RapidJson.h"

namespace RapidJsonEncoding {

InternalException::InternalException(const char* text) : DORVI::RuntimeException(Silent(), text) {
  logOnce("DORVI.Exceptions.RapidJsonEncoding.InternalException");
}

InternalException::InternalException(const InternalException& other) = default;
InternalException& InternalException::operator=(const InternalException& other) = default;
InternalException::~InternalException() = default;

void InternalException::raise(const char* text) { throw InternalException(text); }

void rapidJsonAssertFailed(const char* condition) {
  throw InternalException(("rapidjson refused an operation: " + std::string(condition)).c_str());
}

}  // namespace RapidJsonEncoding
