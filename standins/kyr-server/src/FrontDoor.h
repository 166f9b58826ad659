#pragma once

// The stand-in's web front door: one listening port (plain or TLS) that reads each connection's first HTTP
// request and lets a router decide what becomes of the connection:
// - an answer (status and body), after which the connection ends;
// - a splice: the request and everything after it go unchanged to a local tcp end point and back, so the
//   dorvi core listening on an inner WebSocket port serves clients that reach it through this door;
// - a relay: the door completes the WebSocket opening itself and relays the binary messages to a local tcp
//   end point as a byte stream and its bytes back as binary messages.
//
// Bounds: at most Settings::maxConnections connections at once (more are closed on accept); the TLS
// handshake and the first request each within Settings::handshakeLimit; a request head of kMaxHeadBytes and
// a body of kMaxBodyBytes; connecting onwards within kConnectLimit; kRelayBufferBytes in flight per
// direction; a WebSocket message of at most kMaxMessageBytes. stop() ends every connection at once.
// Thread: the router runs on the door's threads, one call per request, several at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kyrstandin {

struct FrontRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string cookie;
  std::string contentType;
  std::string body;
  bool webSocket = false;  // a WebSocket opening request
};

struct FrontRoute {
  enum class Kind { Answer, Splice, Relay };
  Kind kind = Kind::Answer;
  // Answer
  int status = 404;
  std::string body;
  std::string contentType = "text/plain";
  // The connection ends without the TLS closing handshake, as a server that just drops it.
  bool skipCloseNotify = false;
  // Splice and Relay: the local end point
  std::string host;
  uint16_t port = 0;

  static FrontRoute answer(int status, std::string body, std::string contentType = "text/plain");
  static FrontRoute to(Kind kind, std::string host, uint16_t port);
};

class FrontDoor {
public:
  static constexpr size_t kMaxHeadBytes = 16 * 1024;
  static constexpr size_t kMaxBodyBytes = 64 * 1024;
  static constexpr size_t kRelayBufferBytes = 64 * 1024;
  static constexpr size_t kMaxMessageBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kConnectLimit{5000};

  using Router = std::function<FrontRoute(const FrontRequest&)>;

  struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    bool tls = false;
    // Exactly TLS 1.2 (the authentication server); otherwise 1.2 or later.
    bool tls12Only = false;
    std::string certificateFile;
    std::string keyFile;
    size_t maxConnections = 512;
    // Threads serving the connections, at most one per processor the process may use. Each connection
    // stays on one (they take the connections in turn); relaying, a thread spends its time copying
    // bytes through the kernel, so parallel connections want as many as there are processors to copy on.
    size_t threads = 4;
    std::chrono::milliseconds handshakeLimit{10000};
    Router router;
  };

  // Listens and serves; throws std::runtime_error when it cannot.
  explicit FrontDoor(Settings settings);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  uint16_t port() const;
  // Connections open now.
  size_t connections() const;
  // Stops listening and ends every connection; a second call does nothing.
  void stop();

  // Shared with the connections, in FrontDoor.cpp.
  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// "%2B" -> "+", "+" -> " " (form encoding); false on a broken escape.
bool formDecode(const std::string& text, std::string& out);

}  // namespace kyrstandin
