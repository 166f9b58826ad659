#pragma once

// Reading the stand-in engine's call log from a test. The library's own threads may log calls between asking
// the log's size and copying it, and a copy that does not fit leaves the buffer untouched: ask again with
// room for what the log has grown to, so a reader never sees an empty log for a full one.

#include <string>
#include <vector>

namespace standin {

// `copy` is the engine's StandIn_CopyLog hook.
inline std::vector<std::string> engineLogLines(int (*copy)(char*, int)) {
  std::string text;
  for (int needed = copy(nullptr, 0);;) {
    text.assign(static_cast<size_t>(needed) + 4096, '\0');
    needed = copy(&text[0], static_cast<int>(text.size()));
    if (needed <= static_cast<int>(text.size())) {
      text.resize(static_cast<size_t>(needed) - 1);
      break;
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace standin
