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

bool nestsDeeperThan(const char* text, size_t length, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace RapidJsonEncoding
