#pragma once

// JSON Web Tokens in compact form: decoding, and the HS256 check of the tokens a task is started with.

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

namespace velmokyr {
namespace client {

class JwtError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A compact token ("header.payload.signature") at most this long.
constexpr size_t kMaxJwtBytes = 16 * 1024;

struct Jwt {
  boost::json::object header;
  boost::json::object payload;
  std::string signingInput;  // "header.payload" as received
  std::string signature;     // the decoded signature bytes
};

// Splits and decodes a token without checking it. JwtError when it is no compact token with JSON objects.
Jwt decodeJwt(const std::string& token);
// The "exp" claim (seconds since 1970); JwtError when it is missing or not a number.
std::chrono::system_clock::time_point jwtExpiry(const Jwt& token);

// Checks a task's token: the header names exactly "HS256" and the signature is the HMAC-SHA-256 of the
// signing input under `key` (compared in constant time); "aud" (a string or an array of strings) holds
// `audience`; "exp" is present and not passed; "iat" and "nbf", when present, are not in the future; all
// against `now` without leeway. Returns the payload; JwtError naming the rule that failed otherwise.
boost::json::object verifyHs256(const std::string& token, const std::string& key, const std::string& audience,
                                std::chrono::system_clock::time_point now);
// A claim that must be a string; JwtError when it is missing or of another type.
std::string stringClaim(const boost::json::object& payload, const char* name);

}  // namespace client
}  // namespace velmokyr
