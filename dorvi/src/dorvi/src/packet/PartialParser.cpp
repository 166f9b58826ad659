#include "DORVI/PartialParser.h"

#include <string>

#include "DORVI/Exception.h"

namespace DORVI {

namespace {

// Takes the bytes of a string up to its closing quote; inside a document they are kept. Returns the number
// of bytes taken; the state says whether the string ended.
size_t takeString(PartialParser& state, const char* p, const char* end, std::string& document, bool keep) {
  const char* start = p;
  while (p != end && state.inString) {
    const char c = *p++;
    if (state.escaped) {
      state.escaped = false;
    } else if (c == '\\') {
      state.escaped = true;
    } else if (c == '"') {
      state.inString = false;
    }
  }
  if (keep) document.append(start, p);
  return static_cast<size_t>(p - start);
}

bool isStructural(char c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}'; }

void checkSize(PartialParser& state, const std::string& document, size_t maxDocumentSize) {
  if (document.size() <= maxDocumentSize) return;
  state = PartialParser();
  throw InternalException(
      ("received json document exceeds the limit of " + std::to_string(maxDocumentSize) + " bytes").c_str(),
      true);
}

}  // namespace

int PartialParser::parse(PartialParser& state, const char* begin, const char* end, std::string& document,
                         bool& complete, size_t maxDocumentSize) {
  complete = false;
  const char* p = begin;
  auto inside = [&state] { return state.objectDepth > 0 || state.arrayDepth > 0; };

  if (state.inString) {
    p += takeString(state, p, end, document, inside());
    checkSize(state, document, maxDocumentSize);
    if (state.inString) return static_cast<int>(p - begin);
  }

  while (p != end) {
    // Bytes that change no count are taken as one run: kept inside a document, dropped between documents.
    const char* run = p;
    while (p != end && !isStructural(*p)) ++p;
    if (inside()) {
      document.append(run, p);
      checkSize(state, document, maxDocumentSize);
    }
    if (p == end) break;
    const char c = *p++;
    switch (c) {
      case '"':
        state.inString = true;
        if (inside()) document.push_back(c);
        p += takeString(state, p, end, document, inside());
        break;
      case '[':
        ++state.arrayDepth;
        document.push_back(c);
        break;
      case '{':
        ++state.objectDepth;
        document.push_back(c);
        break;
      case ']':
      case '}': {
        if (!inside()) break;  // closes nothing: dropped, and the counts stay in step
        document.push_back(c);
        int32_t& depth = c == ']' ? state.arrayDepth : state.objectDepth;
        if (depth > 0) --depth;
        if (state.objectDepth == 0 && state.arrayDepth == 0) {
          checkSize(state, document, maxDocumentSize);
          complete = true;
          return static_cast<int>(p - begin);
        }
        break;
      }
    }
    checkSize(state, document, maxDocumentSize);
  }
  return static_cast<int>(p - begin);
}

}  // namespace DORVI
