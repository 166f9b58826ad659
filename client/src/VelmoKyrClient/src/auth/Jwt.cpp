/*
 * Takes compact JSON Web Tokens apart and checks those signed with HS256. decodeJwt splits the
 * text at its dots and decodes the parts; jwtExpiry reads one claim from the result, while
 * verifyHs256 tests algorithm, signature, audience and times in that order, so no claim is read
 * before the signature has matched. A broken rule ends the call with a JwtError, and nothing is
 * kept between calls.
 */
#include "auth/Jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <cstdint>
#include <vector>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

// Base64url without padding (a padded text is taken too).
std::string base64UrlDecode(const std::string& text) {
  // The text is rewritten into the standard alphabet, then padded to a multiple of four for
  // base64Decode: six characters gain "==", seven gain "=".
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      // After the mapping, "+" could no longer be told from "-", so one token could be written in
      // two ways; the standard letters are refused on input.
      throw JwtError("the token is not base64url");
    }
  }
  while (standard.size() % 4 != 0) standard += '=';
  std::vector<uint8_t> bytes;
  if (!KYRCommon::base64Decode(standard, bytes)) throw JwtError("the token is not base64url");
  return std::string(bytes.begin(), bytes.end());
}

boost::json::object jsonObject(const std::string& text, const char* part) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  // The parse reports bad text through ec instead of throwing. The type test is needed as well,
  // because "[1]" or "3" is valid JSON without being an object.
  if (ec || !value.is_object()) throw JwtError(std::string("the token's ") + part + " is not a JSON object");
  return value.as_object();
}

// A numeric date claim in seconds; false when absent.
bool dateClaim(const boost::json::object& payload, const char* name, int64_t& seconds) {
  const boost::json::value* value = payload.if_contains(name);
  if (value == nullptr) return false;
  if (value->is_int64()) {
    seconds = value->as_int64();
  } else if (value->is_uint64() && value->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    // The bound in the condition keeps the cast from wrapping to a negative time.
    seconds = static_cast<int64_t>(value->as_uint64());
  } else if (value->is_double() && value->as_double() > -9.2e18 && value->as_double() < 9.2e18) {
    // The fraction is cut off, so 1700000000.5 gives 1700000000. The limits lie just inside the
    // 64-bit range (about 9.22e18), since converting a larger double is undefined.
    seconds = static_cast<int64_t>(value->as_double());
  } else {
    throw JwtError(std::string("the claim ") + name + " is not a number");
  }
  return true;
}

}  // namespace

Jwt decodeJwt(const std::string& token) {
  if (token.size() > kMaxJwtBytes) throw JwtError("the token is too long");
  // For "aa.bb.cc" first is 2 and second is 5: the payload is the 2 characters from position 3,
  // and the signing input is "aa.bb". A missing or a third dot is refused.
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw JwtError("the token is not in compact form");
  }
  Jwt jwt;
  jwt.header = jsonObject(base64UrlDecode(token.substr(0, first)), "header");
  jwt.payload = jsonObject(base64UrlDecode(token.substr(first + 1, second - first - 1)), "payload");
  // Kept in its encoded form, because the signature covers these very characters and JSON written
  // anew could differ from them.
  jwt.signingInput = token.substr(0, second);
  jwt.signature = base64UrlDecode(token.substr(second + 1));
  return jwt;
}

std::chrono::system_clock::time_point jwtExpiry(const Jwt& token) {
  int64_t seconds = 0;
  if (!dateClaim(token.payload, "exp", seconds)) throw JwtError("the token has no expiry");
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

boost::json::object verifyHs256(const std::string& token, const std::string& key, const std::string& audience,
                                std::chrono::system_clock::time_point now) {
  const Jwt jwt = decodeJwt(token);
  const boost::json::value* alg = jwt.header.if_contains("alg");
  // The sender writes the header, so the algorithm is fixed here and not taken from it; "none" and
  // "hs256" both fail this exact comparison.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") {
    throw JwtError("the token is not signed with HS256");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(jwt.signingInput.data()), jwt.signingInput.size(), digest,
           &length) == nullptr) {
    throw JwtError("the signature cannot be computed");
  }
  // The lengths are compared first because CRYPTO_memcmp reads length bytes from both sides, and a
  // shorter signature would be read past its end.
  if (jwt.signature.size() != length || CRYPTO_memcmp(digest, jwt.signature.data(), length) != 0) {
    throw JwtError("the token's signature does not match");
  }

  bool audienceFound = false;
  if (const boost::json::value* aud = jwt.payload.if_contains("aud")) {
    if (aud->is_string()) {
      audienceFound = aud->as_string() == audience;
    } else if (aud->is_array()) {
      // Entries that are not strings are passed over, and one exact match is enough.
      for (const auto& entry : aud->as_array()) audienceFound |= entry.is_string() && entry.as_string() == audience;
    }
  }
  if (!audienceFound) throw JwtError("the token is not meant for this audience");

  // Whole seconds are compared: with an "exp" of 100 the token still passes at 100.9, which counts
  // as 100, and fails from 101 on.
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t seconds = 0;
  // A token without an expiry would be good for ever.
  if (!dateClaim(jwt.payload, "exp", seconds)) throw JwtError("the token has no expiry");
  if (nowSeconds > seconds) throw JwtError("the token has expired");
  // The variable still holds the expiry when "iat" is absent, so the result of dateClaim has to be
  // tested before the value is used. The same goes for "nbf" below.
  if (dateClaim(jwt.payload, "iat", seconds) && seconds > nowSeconds) throw JwtError("the token is issued in the future");
  if (dateClaim(jwt.payload, "nbf", seconds) && seconds > nowSeconds) throw JwtError("the token is not yet valid");
  return jwt.payload;
}

std::string stringClaim(const boost::json::object& payload, const char* name) {
  const boost::json::value* value = payload.if_contains(name);
  if (value == nullptr || !value->is_string()) throw JwtError(std::string("the token has no string claim ") + name);
  return std::string(value->as_string().data(), value->as_string().size());
}

}  // namespace client
}  // namespace velmokyr
