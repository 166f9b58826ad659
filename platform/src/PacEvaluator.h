#pragma once

#include <cstddef>

// What the proxy-settings layer and its script-evaluation helper program agree on. The helper is started
// as <its folder>/kyr-pac-eval <url> <host>, reads the script on its standard input and writes one answer
// on its standard output: kAnswerOk followed by what FindProxyForURL returned, or kAnswerError followed by
// the engine's messages. It exits 0 after writing.
namespace Platform::pac {

inline constexpr const char* kEvaluatorName = "kyr-pac-eval";
inline constexpr size_t kMaxScriptBytes = 1 << 20;
// Longer answers are refused: the proxy list of one URL is a few hundred bytes.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr const char* kAnswerOk = "OK\n";
inline constexpr const char* kAnswerError = "ERROR\n";

}  // namespace Platform::pac
