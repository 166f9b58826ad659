// A channel handed out by openChannel stays alive while its opener holds it, whatever the peer does: a
// peer that resets the connection the moment it is open makes the reactor end and drop the channel while
// the opener may not hold it yet.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ModuleImpl.h"
#include "OpenSsl.h"
#include "testing/TlsTestSupport.h"
#include "WaitFor.h"
#include "common/RefCnt.h"
#include "net/Exception.h"
#include "net/IChannel.h"
#include "net/SocketOptions.h"

namespace {

using nettest::waitFor;

// Accepts connection after connection and ends each with a reset (SO_LINGER 0) as soon as it is open:
// at once for a plain connection, after the TLS handshake with `tls`, after the WebSocket opening
// handshake with `websocket`. Serves one connection at a time; every socket wait is bounded.
class ResettingPeer {
public:
  ResettingPeer(bool tls, bool websocket) : websocket_(websocket) {
    if (tls) {
      tools::initialiseOpenSsl();
      context_ = SSL_CTX_new(TLS_server_method());
      const tlstest::Pki& pki = tlstest::Pki::get();
      if (context_ == nullptr ||
          SSL_CTX_use_certificate_chain_file(context_, pki.file("server.pem").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context_, pki.file("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test TLS context");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("test listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ResettingPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    if (context_ != nullptr) SSL_CTX_free(context_);
  }
  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  int port() const { return port_; }

private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      // Every write leaves at once: a reset discards what the socket still holds back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      SSL* ssl = nullptr;
      bool open = true;
      if (context_ != nullptr) {
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        open = SSL_accept(ssl) == 1;
      }
      if (open && websocket_) answerOpening(fd, ssl);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
      if (ssl != nullptr) SSL_free(ssl);
    }
  }

  static bool readSome(int fd, SSL* ssl, char* buffer, int size, int& n) {
    n = ssl != nullptr ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
    return n > 0;
  }

  // Reads the opening request and answers 101 with the key's accept value.
  static bool answerOpening(int fd, SSL* ssl) {
    std::string request;
    char buffer[2048];
    int n = 0;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (request.size() > 16384 || !readSome(fd, ssl, buffer, sizeof(buffer), n)) return false;
      request.append(buffer, static_cast<size_t>(n));
    }
    const char* const header = "sec-websocket-key:";
    size_t at = std::string::npos;
    for (size_t i = 0; i + 18 <= request.size(); ++i)
      if (strncasecmp(request.c_str() + i, header, 18) == 0) at = i + 18;
    if (at == std::string::npos) return false;
    const size_t end = request.find("\r\n", at);
    std::string key = request.substr(at, end - at);
    key.erase(0, key.find_first_not_of(' '));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(key.data(), key.size(), digest, &digestLength, EVP_sha1(), nullptr);
    unsigned char accept[64];
    const int acceptLength = EVP_EncodeBlock(accept, digest, static_cast<int>(digestLength));
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               std::string(reinterpret_cast<char*>(accept), static_cast<size_t>(acceptLength)) +
                               "\r\n\r\n";
    const int size = static_cast<int>(answer.size());
    return ssl != nullptr ? SSL_write(ssl, answer.data(), size) == size
                          : ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == size;
  }

  const bool websocket_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};

  std::thread thread_;
};

class EndCounter : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    char buffer[4096];
    while (stream->recv(sizeof(buffer), buffer) > 0) {
    }
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override { ++ends; }
  void onError() override { ++ends; }
  std::atomic<int> ends{0};
};

TEST(ChannelLifetime, AChannelOutlivesAnImmediateResetForAsLongAsItsOpenerHoldsIt) {
  const std::string trust = ";LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  struct Case {
    const char* scheme;
    bool tls;
    bool websocket;
    int connects;
  };
  const Case cases[] = {
      {"tcp", false, false, 200}, {"http", false, false, 200}, {"ssl", true, false, 150},
      {"https", true, false, 150}, {"ws", false, true, 150},   {"wss", true, true, 150},
  };
  Common::SmartPtr<net::IReactor> reactor(net::ModuleImpl::instance().createReactor(0, 300000, 20));
  reactor->startProcessing();
  Common::SmartPtr<net::IChannelFactory> factory(net::ModuleImpl::instance().createChannelFactory(net::SocketOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    ResettingPeer peer(c.tls, c.websocket);
    const std::string uri = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/";
    const std::string options = "EnableProxy=false" + (c.tls ? trust : std::string());
    Common::SmartPtr<EndCounter> handler(new EndCounter);
    std::vector<Common::SmartPtr<net::IChannel>> channels;
    int refused = 0;
    for (int i = 0; i < c.connects; ++i) {
      try {
        channels.emplace_back(factory->openChannel(reactor.get(), uri.c_str(), handler.get(), options.c_str()));
      } catch (const net::RuntimeException&) {
        ++refused;  // the reset overtook the end of an opening handshake
      }
    }
    // Most opens complete, so the race between the reset and the hand-over is run many times.
    EXPECT_GT(channels.size(), static_cast<size_t>(c.connects / 2)) << refused << " refused";
    // The reactor ends and drops every one of them; the opener's hold keeps each alive and usable.
    EXPECT_TRUE(waitFor([&] { return handler->ends.load() == static_cast<int>(channels.size()); }))
        << handler->ends.load() << " of " << channels.size();
    for (const auto& channel : channels) {
      EXPECT_NE(std::string(channel->getDescription()).find(" <-> "), std::string::npos);
      EXPECT_EQ(channel->getChannelHandler(), handler.get());
      // The opener's alone: the reactor lets go, on its own thread, just after it told the handler.
      EXPECT_TRUE(waitFor([&] { return channel->getRefCount() == 1; })) << channel->getRefCount();
    }
  }
  reactor->stopProcessing();
}

}  // namespace
