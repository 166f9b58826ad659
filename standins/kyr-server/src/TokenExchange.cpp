/*
 * Answers token exchange requests arriving through a TLS 1.2 front door whose router calls back
 * into this object. A request passes checks in a fixed order: path, method, ticket cookie, ticket
 * state, body. One that passes them all takes the oldest scripted answer if there is one, else a
 * freshly signed token. The script queue is shared between test control and the serving side, so
 * mutex_ guards it. Every outcome goes through one journaling step, which records whatever was
 * learned about the request up to that point.
 */
#include "TokenExchange.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "Served.h"
#include "Text.h"
#include "common/Base64.h"

namespace kyrstandin {

namespace {

// JSON Web Tokens use the URL-safe Base64 alphabet without padding. A 32-byte signature, for
// example, encodes to 44 characters ending in one '=', and 43 remain.
std::string base64Url(const std::string& bytes) {
  std::string text = Common::base64Encode(bytes.data(), bytes.size());
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Returns the raw digest, 32 bytes for SHA-256, not hex text. The explicit length matters because
// a digest may contain zero bytes.
std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Draws a new 32-byte key for each TokenExchange, so a token signed by one instance does not
// verify under another's key. Without random bytes it throws, which makes the constructor fail
// rather than sign with a zero key.
std::string runKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return key;
}

// The value of one cookie in a Cookie header ("a=1; b=2"); false when absent.
bool cookieValue(const std::string& header, const std::string& name, std::string& value) {
  size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && header[at] == ' ') ++at;
    // The last cookie has no ';' after it; find then gives npos and min cuts it to the header's
    // length.
    const size_t end = std::min(header.find(';', at), header.size());
    // Comparing the name together with its '=' at the start of a pair keeps a longer name that
    // merely begins or ends with this one from matching.
    if (header.compare(at, name.size() + 1, name + "=") == 0) {
      value = header.substr(at + name.size() + 1, end - at - name.size() - 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

// Before C++17, static constexpr arrays used by address, as in the comparison with kPath, need
// these definitions outside the class.
constexpr char TokenExchange::kPath[];
constexpr char TokenExchange::kCookieName[];

// The door is created last, after the key, mutex and queue exist, because its router captures this
// and uses them for each request. The object must therefore stay at its address while the door
// serves.
TokenExchange::TokenExchange(Context& context, Settings settings)
    : context_(context), settings_(std::move(settings)), key_(runKey()) {
  FrontDoor::Settings door;
  door.host = settings_.host;
  door.port = settings_.port;
  door.tls = true;
  door.tls12Only = true;
  door.certificateFile = settings_.certificateFile;
  door.keyFile = settings_.keyFile;
  door.router = [this](const FrontRequest& request) { return answer(request); };
  door_.reset(new FrontDoor(std::move(door)));
}

TokenExchange::~TokenExchange() { stop(); }

uint16_t TokenExchange::port() const { return door_->port(); }

void TokenExchange::stop() { door_->stop(); }

// Validates everything before touching the queue, so a refused script leaves it unchanged. With
// 999 answers waiting, for example, times 2 is refused as a whole because 1001 exceeds
// kMaxScripted.
void TokenExchange::script(const nlohmann::json& answer) {
  if (!answer.is_object()) throw std::invalid_argument("a scripted answer is a JSON object");
  const int status = answer.value("status", 200);
  const int times = answer.value("times", 1);
  if (status < 100 || status > 599) throw std::invalid_argument("a status is between 100 and 599");
  if (times < 1 || static_cast<size_t>(times) > kMaxScripted) throw std::invalid_argument("times out of range");
  FrontRoute route = FrontRoute::answer(status, answer.value("body", std::string()));
  route.skipCloseNotify = answer.value("skipCloseNotify", false);
  std::lock_guard<std::mutex> lock(mutex_);
  if (scripted_.size() + static_cast<size_t>(times) > kMaxScripted) {
    throw std::invalid_argument("too many scripted answers");
  }
  for (int k = 0; k < times; ++k) scripted_.push_back(route);
}

FrontRoute TokenExchange::answer(const FrontRequest& request) {
  nlohmann::json arguments = {{"method", request.method}, {"target", request.target}, {"host", request.host},
                              {"contentType", request.contentType}, {"body", request.body}};
  if (!request.cookie.empty()) arguments["cookie"] = "****";
  std::string fingerprint;
  // Captures arguments and fingerprint by reference, so each journal entry holds what was filled
  // in before the return. Only status 200 is logged as "ok"; a scripted 299 becomes "status 299".
  auto journaled = [&](FrontRoute route) {
    context_.journal.write({{"service", "KYRAuthServer"}, {"method", "TokenExchange"}, {"arguments", arguments},
                            {"ticket", fingerprint}, {"telemetry", ""},
                            {"outcome", route.status == 200 ? std::string("ok")
                                                            : "status " + std::to_string(route.status)}});
    return route;
  };
  if (request.target != kPath) return journaled(FrontRoute::answer(404, "no such path"));
  if (request.method != "POST") return journaled(FrontRoute::answer(405, "POST only"));

  std::string cookie;
  if (!cookieValue(request.cookie, kCookieName, cookie) || cookie.empty()) {
    return journaled(FrontRoute::answer(401, "no ticket cookie"));
  }
  arguments["cookieFingerprint"] = secretFingerprint(cookie);
  std::vector<uint8_t> bytes;
  Common::base64Decode(cookie, bytes);
  KYRTicket ticket;
  try {
    context_.core.loadRecord(&ticket, std::vector<unsigned char>(bytes.begin(), bytes.end()), "json");
  } catch (const std::exception&) {
    return journaled(FrontRoute::answer(401, "the ticket cookie cannot be read"));
  }
  // Set before the ticket is checked, so that the journal identifies a refused ticket too.
  fingerprint = ticketFingerprint(ticket.ticketHash);
  // The cookie is the caller's copy: the user and environment the token names are those of the ticket as
  // this server issued it, whatever the copy claims.
  KYRTicket issued;
  try {
    issued = context_.state.issuedTicket(ticket);
  } catch (const DORVI::UserException& e) {
    return journaled(FrontRoute::answer(403, e.what()));
  }

  std::string path;
  // A parse error, a missing field, a wrong type and an unsupported value all throw inside this
  // block and end in the same 400.
  try {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    const nlohmann::json& targets = body.at("target_list");
    if (!targets.is_array() || targets.size() != 1) throw std::invalid_argument("one target");
    path = targets[0].at("path").get<std::string>();
    if (targets[0].at("type") != "prefix" || targets[0].at("level") != "read_write") {
      throw std::invalid_argument("type and level");
    }
  } catch (const std::exception&) {
    return journaled(FrontRoute::answer(400, "the body is not a target list"));
  }
  arguments["targetPath"] = path;

  {
    // Scripts are consulted after all checks, so a refused request does not use one up. Taking the
    // front and removing it under one lock gives each queued answer to a single request.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scripted_.empty()) {
      FrontRoute route = scripted_.front();
      scripted_.pop_front();
      return journaled(route);
    }
  }
  const int64_t now = secondsNow();
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Subject and environment come from the issued ticket, not the cookie's copy. With now at 1000
  // and the default lifetime of 300, iat is 1000 and exp is 1300.
  const nlohmann::json claims = {{"sub", toUtf8(issued.user.username)},
                                 {"env", toUtf8(issued.user.environment)},
                                 {"path", path},
                                 {"iat", now},
                                 {"exp", now + settings_.tokenLifetimeSeconds}};
  // The signature covers the encoded header and claims including the dot between them, so the same
  // string must be signed and sent.
  const std::string signingInput = base64Url(header.dump()) + "." + base64Url(claims.dump());
  const std::string token = signingInput + "." + base64Url(hmacSha256(key_, signingInput));
  return journaled(FrontRoute::answer(200, "Bearer " + token));
}

}  // namespace kyrstandin
