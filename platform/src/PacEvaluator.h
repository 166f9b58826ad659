#pragma once

#include <cstddef>
#include <string>

// What the proxy-settings layer and its script-evaluation helper program agree on. The helper
// (<the layer's folder>/kyr-pac-eval) serves one request after the other on its standard input and output,
// which are one stream socket, and ends at the end of its input. A request is three fields: the URL, its
// host and the script; the answer two: kAnswerOk or kAnswerError, then what FindProxyForURL returned or
// the engine's messages. A field is its length in decimal, a line feed and that many bytes.
namespace Platform::pac {

inline constexpr const char* kEvaluatorName = "kyr-pac-eval";
inline constexpr size_t kMaxScriptBytes = 1 << 20;
inline constexpr size_t kMaxUrlBytes = 64 * 1024;
// Longer answers are refused: the proxy list of one URL is a few hundred bytes.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr const char* kAnswerOk = "OK";
inline constexpr const char* kAnswerError = "ERROR";

inline std::string field(const std::string& bytes) { return std::to_string(bytes.size()) + "\n" + bytes; }

enum class Take { Done, More, Bad };

// Takes one field of at most `max` bytes from the front of `buffer` into `out` when it is all there.
inline Take takeField(std::string& buffer, std::string& out, size_t max) {
  size_t length = 0;
  size_t i = 0;
  for (; i < buffer.size() && buffer[i] != '\n'; ++i) {
    if (buffer[i] < '0' || buffer[i] > '9' || i >= 9) return Take::Bad;
    length = length * 10 + static_cast<size_t>(buffer[i] - '0');
  }
  if (i == buffer.size()) return Take::More;
  if (i == 0 || length > max) return Take::Bad;
  if (buffer.size() - i - 1 < length) return Take::More;
  out.assign(buffer, i + 1, length);
  buffer.erase(0, i + 1 + length);
  return Take::Done;
}

}  // namespace Platform::pac
