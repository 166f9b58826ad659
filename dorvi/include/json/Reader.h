#pragma once

#include <istream>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "json/Value.h"

namespace Json {

// Parses JSON text (block and line comments allowed) into a Value. An integer becomes the smallest of the
// kinds byte, short, int and long that holds it; every other number a double. Only the first value of the
// text is read. Number text is read the same way under every locale.
//
// Threads: a reader is used by one thread at a time; make one per parse.
// Failure: parse() answers false and keeps the messages in errorMessages() until the next parse; the root
// keeps whatever had been read. Nesting deeper than maxNestingDepth fails instead of exhausting the stack.
class DORVI_API Reader {
public:
  static constexpr int maxNestingDepth = 512;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool parse(const std::string& document, Value& root, bool collectComments = true);
  // Reads the stream up to its end or its first byte 0xFF.
  bool parse(std::istream& is, Value& root, bool collectComments = true);
  // Parses [begin, end); a NUL byte inside ends the text. Nothing at or after `end` is read.
  bool parse(const char* begin, const char* end, Value& root, bool collectComments = true);

  // The messages of the errors of the last parse, in the order they were found.
  std::vector<std::string> errorMessages() const;

  const bool allowComments = true;
  const bool strictRoot = false;

private:
  struct Impl;
  Impl* impl_;
};

}  // namespace Json
