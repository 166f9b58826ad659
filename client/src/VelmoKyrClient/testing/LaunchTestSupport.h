#pragma once

// What the service, session access and tunnel tests share: the errors the library raised in the stand-in
// engine, read back from the engine's call log.

#include <cstdlib>
#include <string>
#include <vector>

#include "ClientTestSupport.h"

namespace launchtest {

struct RaisedError {
  std::string text;      // UTF-8
  std::string category;  // UTF-8; "(none)" when raised without one
};

// The texts of an engine log field "w[41 42]" / "a[41 42]" (code units in hex), or "(none)" for "null".
inline std::string unitsField(const std::string& line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.compare(at, 4, "null") == 0) {
    at += 4;
    return "(none)";
  }
  const size_t open = line.find('[', at);
  const size_t close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) {
    at = line.size();
    return std::string();
  }
  std::wstring units;
  const char* p = line.c_str() + open + 1;
  const char* end = line.c_str() + close;
  while (p < end) {
    char* next = nullptr;
    units += static_cast<wchar_t>(std::strtoul(p, &next, 16));
    if (next == p) break;
    p = next;
  }
  at = close + 1;
  return KYRCommon::wideStringToUtf8(units);
}

// Every error raised since the model was last reset, in order.
inline std::vector<RaisedError> raisedErrors() {
  std::vector<RaisedError> found;
  for (const std::string& line : clienttest::host().engineLog()) {
    if (line.rfind("VelmoErrorRaise", 0) != 0) continue;
    size_t at = line.find(' ');
    at = line.find(' ', at + 1);  // past the level
    RaisedError e;
    e.text = unitsField(line, at);
    e.category = unitsField(line, at);
    found.push_back(e);
  }
  return found;
}

}  // namespace launchtest
