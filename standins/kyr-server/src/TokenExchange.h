#pragma once

// The stand-in authentication server: HTTPS with exactly TLS 1.2 on its own port, serving the on-behalf-of
// token exchange the client makes:
//
//   POST /kyr/auth/v1/token/exchange
//   Cookie: com.velmo.kyr.ticket=<ticket record in the core's "json" encoding, Base64>
//   Content-Type: application/json
//   {"target_list":[{"path":"/","type":"prefix","level":"read_write"}]}
//
// A live ticket of the run gets 200 with the body "Bearer " + a JSON Web Token (HS256 with a key made for
// the run; claims sub, env, path, iat, exp; sub and env are the user the ticket was issued to, whatever the
// cookie's copy of it names); no or an unreadable cookie 401, a refused ticket 403, a body of
// another form 400, another method 405 and another path 404. A test can script the next answers (status,
// body, an end without the TLS closing handshake). Each request is journaled as service "KYRAuthServer",
// method "TokenExchange": the header names in order, the body, the ticket's fingerprint; the cookie only as
// "****" and the fingerprint of the ticket cookie's value (secretFingerprint).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "FrontDoor.h"

namespace kyrstandin {

struct Context;

class TokenExchange {
public:
  static constexpr char kPath[] = "/kyr/auth/v1/token/exchange";
  static constexpr char kCookieName[] = "com.velmo.kyr.ticket";
  static constexpr size_t kMaxScripted = 1000;

  struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string certificateFile;
    std::string keyFile;
    int64_t tokenLifetimeSeconds = 300;
  };

  // Listens and serves; throws std::runtime_error when it cannot.
  TokenExchange(Context& context, Settings settings);
  ~TokenExchange();

  uint16_t port() const;
  // The next answers, in order, in place of the token: {"status": 299, "body": "...", "times": 2,
  // "skipCloseNotify": true}; status 200 and an empty body when left out, times 1.
  void script(const nlohmann::json& answer);
  void stop();

private:
  FrontRoute answer(const FrontRequest& request);

  Context& context_;
  const Settings settings_;
  const std::string key_;
  std::mutex mutex_;
  std::deque<FrontRoute> scripted_;
  std::unique_ptr<FrontDoor> door_;
};

}  // namespace kyrstandin
