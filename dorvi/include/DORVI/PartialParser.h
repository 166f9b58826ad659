#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DORVI/Export.h"

namespace DORVI {

// Cuts a JSON byte stream that arrives in arbitrary pieces into whole documents (objects or arrays) without
// parsing them. The owner keeps one state per stream, all zero before the first call; a completed document
// leaves it all zero again.
//
// Threads: one state belongs to one stream and is used by one thread at a time.
struct DORVI_API PartialParser {
  int32_t objectDepth = 0;
  int32_t arrayDepth = 0;
  bool inString = false;
  bool escaped = false;

  // The largest document, in bytes, that parse() collects by default.
  static constexpr size_t defaultMaxDocumentSize = 64u * 1024u * 1024u;

  // Appends the bytes of the document being received to `document` and drops whatever lies between
  // documents. Returns the number of bytes consumed: with `complete` set, up to and including the closing
  // brace or bracket of the document (the caller takes `document`, clears it and calls again with the rest);
  // otherwise all of them.
  // A closing brace or bracket that closes nothing open is ignored, so stray bytes between documents cannot
  // upset the count of later ones.
  // Failure: a document growing beyond `maxDocumentSize` throws DORVI::InternalException and resets the
  // state; the stream is then out of step and its owner should close it.
  static int parse(PartialParser& state, const char* begin, const char* end, std::string& document,
                   bool& complete, size_t maxDocumentSize = defaultMaxDocumentSize);
};

}  // namespace DORVI
