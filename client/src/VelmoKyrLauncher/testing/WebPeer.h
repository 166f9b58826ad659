#pragma once

// For tests: the launcher's test web server (web_peer.py) on a port of its own, ended with the object.

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testing/TlsTestSupport.h"

namespace launchertest {

class WebPeer {
public:
  explicit WebPeer(const std::string& folder = "/nonexistent")
      : peer_({"/usr/bin/python3", "-u", WEB_PEER_SCRIPT, folder}) {
    if (!peer_.waitFor("\n", std::chrono::seconds(20))) throw std::runtime_error("web peer: " + peer_.output());
    const std::string& banner = peer_.output();
    port_ = std::atoi(banner.c_str() + banner.find("PORT ") + 5);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

private:
  tlstest::Peer peer_;
  int port_ = 0;
};

}  // namespace launchertest
