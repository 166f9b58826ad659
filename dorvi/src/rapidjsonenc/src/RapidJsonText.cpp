#include "RapidJson.h"

namespace RapidJsonEncoding {
namespace {

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of [begin, end) if it is -?0(.0+)?[eE][+-]?[0-9]+ : rewritten in place as 0.0 and
// blanks. Whatever follows it is left as it is (rapidjson reads the number before it sees what follows).
void neutraliseZeroWithExponent(char* begin, char* end) {
  char* p = begin;
  if (p != end && *p == '-') ++p;
  if (p == end || *p != '0') return;
  char* afterZero = ++p;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || *p != '0') return;
    while (p != end && *p == '0') ++p;
  }
  if (p == end || (*p != 'e' && *p != 'E')) return;
  ++p;
  if (p != end && (*p == '+' || *p == '-')) ++p;
  if (p == end || !isDigit(*p)) return;
  while (p != end && isDigit(*p)) ++p;
  // At least "e" and one digit follow the zero, so ".0" fits.
  afterZero[0] = '.';
  afterZero[1] = '0';
  for (char* q = afterZero + 2; q != p; ++q) *q = ' ';
}

}  // namespace

bool prepareForParsing(std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  char* const end = &text[0] + text.size();
  for (char* p = &text[0]; p != end; ++p) {
    const char c = *p;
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
      if (++depth > kMaxNestingDepth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '-' || isDigit(c)) {
      char* last = p;
      while (last != end && isNumberChar(*last)) ++last;
      neutraliseZeroWithExponent(p, last);
      p = last - 1;
    }
  }
  return true;
}

}  // namespace RapidJsonEncoding
