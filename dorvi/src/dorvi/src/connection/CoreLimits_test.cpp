#include "DORVI/CoreLimits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "Connection.h"
#include "Core.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Config.h"
#include "DORVI/DispatchInfo.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteInvocationContext.h"
#include "DORVI/IRemoteObject.h"
#include "PacketHeader.h"
#include "net/IChannel.h"
#include "testing/Eventually.h"
#include "testing/ResidentMemory.h"
#include "testing/Sanitizers.h"
#include "testing/WebSocketFrames.h"

namespace DORVI {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

const size_t kMiB = 1024 * 1024;

using kyrtest::eventually;
using kyrtest::residentBytes;

Common::SmartPtr<Core> limitedCore(const CoreLimits& limits, int dispatcherThreads = 2) {
  Common::SmartPtr<Config> config(new Config());
  config->setDispatcherThreads(dispatcherThreads);
  config->setConnectTimeout(3000);
  config->setInvocationTimeout(5000);
  return Common::SmartPtr<Core>(dynamic_cast<Core*>(ICore::createInstance(nullptr, config.get(), limits)));
}

int portOf(IConnectionService* service) {
  const std::string uri = service->getLocalURI();
  return std::stoi(uri.substr(uri.rfind(':') + 1));
}

// Collects what a packet commits.
class ByteSink : public net::IWriteDataStream {
public:
  int send(int size, const void* data) override {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return size;
  }
  Bytes bytes;
};

// A binary "Probe" request as a peer puts it on the wire; `padding` bytes of text ride along after the
// argument (the served method does not read them).
Bytes requestFrame(int objectId, const MethodInfo& method, int value, int completionHandlerId, size_t padding = 0) {
  Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(new BinaryEncoding::PacketProtocol(nullptr, 16384, ""));
  IPacket* packet = protocol->createOutPacket(nullptr);
  DispatchInfoHack info;
  info.type = kDispatchInvoke;
  info.invoke.objectId = objectId;
  info.invoke.methodId = method.id;
  info.invoke.completionHandlerId = completionHandlerId;
  IPacketInserter& inserter = packet->getPacketInserter();
  info.writeTo(inserter);
  inserter.beginRecord(calltest::ProbeSkeleton::arguments());
  inserter.insertInt(0, value);
  if (padding != 0) inserter.insertString(1, std::string(padding, 'p'));
  inserter.endRecord();
  ByteSink sink;
  packet->commit(&sink);
  packet->release();
  return sink.bytes;
}

Bytes headerOnly(uint32_t totalLength) {
  Bytes header(BinaryEncoding::PacketHeader::kSize);
  BinaryEncoding::PacketHeader::write(header.data(), totalLength);
  return header;
}

// A peer on a plain socket: it speaks the handshake and then sends what the test gives it. Every wait is
// bounded.
class RawPeer {
public:
  // `receiveBuffer` (0: the system's) caps what the kernel takes in for the peer while it does not read.
  explicit RawPeer(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Asks for the encoding; true when the core agreed.
  bool handshake(const std::string& encoding = "binary") {
    if (!connected_) return false;
    const std::string request = R"({"dorvi":"1.5","request":{"encoding":[")" + encoding + R"("],"resource":""}})";
    if (!send(Bytes(request.begin(), request.end()), 3000)) return false;
    std::string answer;
    int depth = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      char c;
      if (!waitFor(POLLIN, 100)) continue;
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      answer += c;
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) return answer.find(R"("encoding":")" + encoding + "\"") != std::string::npos;
    }
    return false;
  }

  // Opens a WebSocket (the core's handshake then travels in binary messages); true on the 101 answer.
  bool openWebSocket() {
    const std::string request = wsframes::openingRequest("/");
    if (!connected_ || !send(Bytes(request.begin(), request.end()), 3000)) return false;
    const std::string head = readUntil("\r\n\r\n", 3000);
    return head.rfind("HTTP/1.1 101 ", 0) == 0;
  }

  // What arrives until it contains `text` or `ms` pass.
  std::string readUntil(const std::string& text, int ms) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (got.find(text) == std::string::npos && Clock::now() < deadline) {
      char c;
      if (!waitFor(POLLIN, 20)) continue;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      got += c;
    }
    return got;
  }

  // Writes all of `bytes` unless the core stops taking them for `stallMs`.
  bool send(const Bytes& bytes, int stallMs) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (!waitFor(POLLOUT, stallMs)) return false;
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads binary frames (skipping their bodies) until `count` came or `ms` passed; the count read.
  size_t readFrames(size_t count, int ms) {
    size_t frames = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (frames < count && Clock::now() < deadline) {
      unsigned char header[BinaryEncoding::PacketHeader::kSize];
      if (!readExactly(header, sizeof(header), deadline)) break;
      size_t body = BinaryEncoding::PacketHeader::totalLength(header) - sizeof(header);
      std::vector<unsigned char> skip(body);
      if (!readExactly(skip.data(), body, deadline)) break;
      ++frames;
    }
    return frames;
  }

  // True once the core has ended the connection (end of stream or reset) within `ms`.
  bool endedByCore(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (Clock::now() < deadline) {
      if (!waitFor(POLLIN, std::min(ms, 50))) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }

private:
  bool waitFor(short events, int ms) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  bool readExactly(unsigned char* into, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
      if (Clock::now() > deadline) return false;
      if (!waitFor(POLLIN, 50)) continue;
      const ssize_t n = ::recv(fd_, into + got, size - got, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) got += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A Probe whose answers carry `answerPadding` bytes of text behind the result.
class WideProbe : public calltest::ProbeSkeleton {
public:
  void invoke(const int& methodId, IPacketExtractor& e, IPacketInserter& i) override {
    ProbeSkeleton::invoke(methodId, e, i);
    if (answerPadding != 0) i.insertString(1, std::string(answerPadding, 'a'));
  }
  size_t answerPadding = 0;
};

// A core listening on loopback with one Probe skeleton, which notes the connection of the calls it serves.
struct ServingCore {
  explicit ServingCore(const CoreLimits& limits, int dispatcherThreads = 2)
      : core(limitedCore(limits, dispatcherThreads)), probe(new WideProbe()) {
    service = core->startListenService("tcp://127.0.0.1:0", "");
    core->activate(probe.get(), __FILE__, __LINE__);
    probe->onInvoke = [this] {
      IConnection* connection = IRemoteInvocationContext::current()->getConnection();
      std::lock_guard<std::mutex> guard(mutex);
      if (!served) served = dynamic_cast<Connection*>(connection);
    };
  }
  ~ServingCore() {
    core->deactivate(probe.get());
    service.reset();
    core->shutdown(true);
  }
  int port() { return portOf(service.get()); }
  Common::SmartPtr<Connection> servedConnection() {
    std::lock_guard<std::mutex> guard(mutex);
    return served;
  }

  Common::SmartPtr<Core> core;
  Common::SmartPtr<IConnectionService> service;
  Common::SmartPtr<WideProbe> probe;
  std::mutex mutex;
  Common::SmartPtr<Connection> served;
};

TEST(CoreLimitsTest, ZeroBoundsAreRefusedByName) {
  Common::SmartPtr<Config> config(new Config());
  CoreLimits limits;
  limits.maxDispatchBytes = 0;
  try {
    ICore::createInstance(nullptr, config.get(), limits);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("ICore::createInstance: limit 'maxDispatchBytes' should be at least 1", e.what());
  }
}

// A header announces up to 64 MiB, but the core holds only what has arrived, and all packets being
// received together stay within the core's receiving budget. Bound checked: the resident memory of the
// process grows by less than 48 MiB for 100 such peers (a 16 MiB budget plus what 100 connections cost).
TEST(CoreLimitsTest, PeersAnnouncingHugePacketsDoNotMakeTheCoreHoldThem) {
  const struct {
    const char* name;
    size_t bodyBytes;  // sent behind the header
  } cases[] = {{"header alone", 0}, {"header and 1 MiB of body", kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLimits limits;
    limits.maxReceivingBytes = 16 * kMiB;
    ServingCore serving(limits);
    const size_t before = residentBytes();
    std::vector<std::unique_ptr<RawPeer>> peers;
    const Bytes header = headerOnly(64u * 1024u * 1024u);
    Bytes frame = header;
    frame.resize(header.size() + c.bodyBytes, 'b');
    for (int i = 0; i < 100; ++i) {
      peers.emplace_back(new RawPeer(serving.port()));
      ASSERT_TRUE(peers.back()->handshake());
      peers.back()->send(frame, 2000);
    }
    // Those the budget has no room for are cut off (at most 16 MiB of 1 MiB bodies fit); the others wait
    // for the rest of their bodies.
    const size_t expectEnded = c.bodyBytes == 0 ? 0 : 100 - 16;
    std::vector<bool> ended(peers.size(), false);
    size_t endedCount = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.bodyBytes == 0 ? 500 : 5000);
    while (Clock::now() < deadline && (expectEnded == 0 || endedCount < expectEnded)) {
      for (size_t i = 0; i < peers.size(); ++i) {
        if (!ended[i] && peers[i]->endedByCore(1)) {
          ended[i] = true;
          ++endedCount;
        }
      }
    }
    const size_t grown = residentBytes() - std::min(before, residentBytes());
    EXPECT_LT(grown, 48 * kMiB * kyrtest::kResidentScale) << grown / kMiB << " MiB";
    if (expectEnded == 0) {
      EXPECT_EQ(0u, endedCount);
    } else {
      EXPECT_GE(endedCount, expectEnded);
    }
  }
}

// Peers open WebSockets and send most of a message announced near the largest size the WebSocket engine
// takes. What the WebSocket layer holds of them counts against the core's receiving budget, and once that
// is spent their channels stop reading. Bound checked: the resident memory of the process grows by less
// than the 8 MiB budget plus 24 MiB (what a channel holds uncounted and its buffers, the peers' kernel
// buffers aside). Handshakes over "tcp" and "ws" are answered meanwhile, each within the connect time-out.
TEST(CoreLimitsTest, WebSocketMessagesBeingReceivedShareTheReceivingBudget) {
  constexpr int kPeers = 4;
  CoreLimits limits;
  limits.maxReceivingBytes = 8 * kMiB;
  ServingCore serving(limits);
  Common::SmartPtr<IConnectionService> ws(serving.core->startListenService("ws://127.0.0.1:0", ""));
  const std::string header = wsframes::headerOnly(2, 31999000);
  const Bytes start(header.begin(), header.end());
  const Bytes mebibyte(kMiB, 'm');
  const size_t before = residentBytes();
  std::vector<std::unique_ptr<RawPeer>> peers;
  size_t sent = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back(new RawPeer(portOf(ws.get())));
    ASSERT_TRUE(peers.back()->openWebSocket());
    ASSERT_TRUE(peers.back()->send(start, 1000));
    for (int m = 0; m < 30 && peers.back()->send(mebibyte, 300); ++m) sent += kMiB;
  }
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, 32 * kMiB * kyrtest::kResidentScale) << grown / kMiB << " MiB";
  // Held back by the core, not taken in and dropped.
  EXPECT_LT(sent, kPeers * 30 * kMiB);
  for (auto& peer : peers) EXPECT_FALSE(peer->endedByCore(50));

  // Each bystander is answered within the core's connect time-out (3 s here).
  const auto connectTimeout = std::chrono::milliseconds(3000 * kyrtest::kTimeScale);
  const std::string answer = R"("result":{"encoding":"json"})";
  auto asked = Clock::now();
  RawPeer overTcp(serving.port());
  EXPECT_TRUE(overTcp.handshake("json"));
  EXPECT_LT(Clock::now() - asked, connectTimeout);
  asked = Clock::now();
  RawPeer overWs(portOf(ws.get()));
  ASSERT_TRUE(overWs.openWebSocket());
  const std::string request = wsframes::clientFrame(2, R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})");
  ASSERT_TRUE(overWs.send(Bytes(request.begin(), request.end()), 1000));
  EXPECT_NE(overWs.readUntil(answer, 3000).find(answer), std::string::npos);
  EXPECT_LT(Clock::now() - asked, connectTimeout);
  // A peer whose handshake message never completes is closed at the connect time-out (3 s here), and its
  // connection ends at the bound of the closing handshake (5 s) that it does not answer.
  for (auto& peer : peers) EXPECT_TRUE(peer->endedByCore(12000 * kyrtest::kTimeScale));
}

// The packet bound is the core's own: one above it ends the connection, one below it is served. A JSON
// document below the bound that is no call is only discarded; the connection stays.
TEST(CoreLimitsTest, APacketAboveTheCoresBoundEndsItsConnection) {
  CoreLimits limits;
  limits.maxPacketSize = 4096;
  ServingCore serving(limits);
  const struct {
    const char* name;
    const char* encoding;
    size_t padding;
    bool ended;
  } cases[] = {{"binary call below the bound", "binary", 3000, false},
               {"binary call above the bound", "binary", 5000, true},
               {"json document below the bound", "json", 3000, false},
               {"json document above the bound", "json", 5000, true},
               {"rapidjson document above the bound", "rapidjson", 5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(serving.port());
    ASSERT_TRUE(peer.handshake(c.encoding));
    Bytes packet;
    if (std::string(c.encoding) == "binary") {
      packet = requestFrame(serving.probe->objectId(), calltest::ProbeMethods::echo, 1, 2, c.padding);
    } else {
      const std::string text = R"({"payload":{"pad":")" + std::string(c.padding, 'p') + R"("}})";
      packet.assign(text.begin(), text.end());
    }
    ASSERT_EQ(c.ended, packet.size() > limits.maxPacketSize);
    ASSERT_TRUE(peer.send(packet, 2000));
    if (c.ended) {
      EXPECT_TRUE(peer.endedByCore(3000));
    } else if (std::string(c.encoding) == "binary") {
      EXPECT_EQ(1u, peer.readFrames(1, 3000));
    } else {
      EXPECT_FALSE(peer.endedByCore(300));
    }
  }
}

// A peer that sends calls and never reads the answers: the core stops reading its calls once the answers
// fill the send bound, holds no more than the two bounds, and loses no call: when the peer reads at last,
// every answer comes. The answers (8 KiB each) are far more than the sockets between the two hold.
TEST(CoreLimitsTest, APeerThatDoesNotReadItsAnswersIsPausedNotServedWithoutBound) {
  CoreLimits limits;
  limits.maxSendQueueBytes = kMiB;
  limits.maxDispatchBytes = kMiB;
  ServingCore serving(limits);
  serving.probe->answerPadding = 8192;
  RawPeer peer(serving.port(), 64 * 1024);
  ASSERT_TRUE(peer.handshake());
  const Bytes one = requestFrame(serving.probe->objectId(), calltest::ProbeMethods::echo, 7, 2);
  const size_t calls = 4000;  // held unbounded, the answers would take over 60 MiB
  Bytes all;
  for (size_t i = 0; i < calls; ++i) all.insert(all.end(), one.begin(), one.end());
  const size_t before = residentBytes();
  std::atomic<bool> written{false};
  std::thread writer([&] { written = peer.send(all, 5000); });
  size_t maxQueued = 0;
  size_t maxDispatch = 0;
  size_t maxGrown = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (Common::SmartPtr<Connection> connection = serving.servedConnection()) {
      maxQueued = std::max(maxQueued, connection->queuedSendBytes());
      maxDispatch = std::max(maxDispatch, connection->dispatchBytes());
    }
    const size_t now = residentBytes();
    maxGrown = std::max(maxGrown, now - std::min(before, now));
  }
  ASSERT_TRUE(serving.servedConnection());
  // Past its bound the send queue grows only by answers to calls already read, which the dispatch bound
  // limits; one packet more may be on its way.
  EXPECT_LE(maxQueued, 2 * kMiB + 64 * 1024);
  EXPECT_LE(maxDispatch, kMiB + 64 * 1024);
  EXPECT_LT(maxGrown, 32 * kMiB * kyrtest::kResidentScale) << maxGrown / kMiB << " MiB";
  EXPECT_LT(serving.probe->served().size(), calls);
  EXPECT_EQ(calls, peer.readFrames(calls, 15000));
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(calls, serving.probe->served().size());
  // Everything the connection held goes when it ends.
  Common::SmartPtr<Connection> connection = serving.servedConnection();
  peer.close();
  EXPECT_TRUE(eventually([&] { return !connection->isConnected(); }, 3000));
  EXPECT_EQ(0u, connection->queuedSendBytes());
}

// Calls queued behind busy dispatcher threads: the flooding connection stops being read at its dispatch
// bound, so memory stays bounded and another client's call waits behind at most that much.
TEST(CoreLimitsTest, AFloodBehindBusyDispatchersLeavesRoomForAnotherClient) {
  CoreLimits limits;
  limits.maxDispatchBytes = kMiB;
  ServingCore serving(limits, 2);
  RawPeer flooder(serving.port());
  ASSERT_TRUE(flooder.handshake());
  // Each call keeps a dispatcher thread busy for 20 ms; 20000 of them would take minutes.
  const Bytes one = requestFrame(serving.probe->objectId(), calltest::ProbeMethods::wait, 20, 2);
  Bytes all;
  for (int i = 0; i < 20000; ++i) all.insert(all.end(), one.begin(), one.end());
  const size_t before = residentBytes();
  ASSERT_TRUE(flooder.send(all, 3000));  // the sockets' buffers take it all
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(serving.servedConnection()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LE(serving.servedConnection()->dispatchBytes(), kMiB + 64 * 1024);
  EXPECT_LT(grown, 32 * kMiB * kyrtest::kResidentScale) << grown / kMiB << " MiB";

  Common::SmartPtr<Core> client = limitedCore(CoreLimits());
  Common::SmartPtr<IRemoteObject> remote(client->uri2object(serving.service->object2uri(serving.probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  calltest::IntHandler handler;
  const auto start = Clock::now();
  calltest::callProbe(remote.get(), calltest::ProbeMethods::echo, 99, &handler, 5000);
  EXPECT_EQ(99, handler.value);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  remote.reset();
  client->shutdown(true);
  flooder.close();
}

}  // namespace
}  // namespace DORVI
