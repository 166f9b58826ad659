// Both JSON encodings checked against an independent peer: a python3 script with its own json module reads
// the packets the library writes (bytes, values, member order) and writes packets by hand that the library
// reads, through a socket pair.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "JsonTestSupport.h"
#include "net/IChannel.h"
#include "PeerTestSupport.h"
#include "testing/LogCapture.h"

namespace JsonEncoding {
namespace {

using dorvitest::SocketStreams;

// The members the peer expects, in the order they are written.
struct Probe : DORVI::IRecord {
  // Above the range of a 32-bit int, so a narrowing on either side would show.
  int64_t n = 3000000000LL;
  // Holds characters of two and three bytes in UTF-8, plus quotes and a line feed, which have to
  // be escaped inside JSON text.
  std::wstring text = L"h\u00e9llo \u20ac \"q\"\n";
  std::vector<unsigned char> bytes = {1, 2, 3, 255};
  double d = 0.1;
  std::vector<int> ints = {1, -2, 3};
  bool flag = true;
  jsontest::Point nested{5, "five"};
  std::vector<DORVI::AnyA> anys = {DORVI::AnyA(std::string("s")), DORVI::AnyA(7), DORVI::AnyA()};

  // The indices are positions in getMemberNames, 0 for "n" up to 7 for "anys"; load, store and the
  // table have to change together.
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractLong(0, n);
    e.extractWString(1, text);
    e.extractByteVector(2, bytes);
    e.extractDouble(3, d);
    e.extractIntVector(4, ints);
    e.extractBool(5, flag);
    e.extractRecord(6, nested);
    e.extractAnyAVector(7, anys);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    i.insertLong(0, n);
    i.insertWString(1, text);
    i.insertByteVector(2, bytes);
    i.insertDouble(3, d);
    i.insertIntVector(4, ints);
    i.insertBool(5, flag);
    i.insertRecord(6, nested);
    i.insertAnyAVector(7, anys);
    i.endRecord();
  }
  const char** getMemberNames() const override {
    // Static because the caller gets a pointer to the table, which has to outlive this call.
    static const char* names[] = {"n", "text", "bytes", "d", "ints", "flag", "nested", "anys", ""};
    return names;
  }
  virtual ~Probe() {}
};

// The parameter is the encoding's name; it selects the protocol and is also passed to the script.
class JsonPeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonPeerTest, PythonPeerReadsOurPacketsAndWeReadItsPackets) {
  const std::string encoding = GetParam();
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
  if (encoding == "json") {
    protocol = new PacketProtocol(nullptr, "UTF-8");
  } else {
    protocol = new RapidJsonEncoding::PacketProtocol(nullptr, "UTF-8");
  }
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  dorvitest::PythonPeer peer(sv[1], "dorvi/testing/json_peer.py", GetParam());
  // The peer works with its own copy. With this one closed, the end of the script is seen as the
  // end of the stream.
  close(sv[1]);
  ASSERT_TRUE(peer.spawned());
  SocketStreams io(sv[0]);

  const Probe probe;
  for (int packetIndex = 0; packetIndex < 2; ++packetIndex) {
    DORVI::IPacket* packet = protocol->createOutPacket(nullptr);
    probe.store(packet->getPacketInserter());
    // commit returns false while the socket takes no more, so the loop waits until it is writable
    // and continues the same packet. The limit of 1000 rounds keeps a stuck peer from hanging the
    // test.
    for (int round = 0; !packet->commit(&io); ++round) {
      ASSERT_LT(round, 1000);
      ASSERT_TRUE(io.wait(POLLOUT, 5000));
    }
    packet->release();
  }

  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  std::vector<Probe> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 2 && !io.ended && std::chrono::steady_clock::now() < deadline) {
    // Waits one second at most, so the ten-second deadline is checked again even if nothing
    // arrives.
    if (!io.wait(POLLIN, 1000)) continue;
    DORVI::IPacket* packet = nullptr;
    bool more = receiver->receiveData(&io, packet);
    // One read can bring both packets. They must be drained here: the second is already in the
    // receiver, and the socket would not become readable for it again.
    while (more) {
      jsontest::Received owned{packet};
      Probe p;
      // Probe starts with the expected values, so each member is cleared first; otherwise one that
      // was never read would still compare equal.
      p.n = 0;
      p.text.clear();
      p.bytes.clear();
      p.d = 0;
      p.ints.clear();
      p.flag = false;
      p.nested = jsontest::Point{};
      p.anys.clear();
      p.load(owned.extractor());
      got.push_back(p);
      packet = nullptr;
      more = receiver->receiveNextPacket(packet);
    }
  }
  // Closes only the sending half: the script sees the end of its input and can finish. Its exit
  // code carries its own verdict on our packets.
  shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(0, peer.exitCode(std::chrono::seconds(10)));
  close(sv[0]);

  ASSERT_EQ(2u, got.size());
  for (const Probe& p : got) {
    EXPECT_EQ(probe.n, p.n);
    EXPECT_EQ(probe.text, p.text);
    EXPECT_EQ(probe.bytes, p.bytes);
    // 0.1 has no exact binary form, so equality shows that both sides write enough digits.
    EXPECT_EQ(probe.d, p.d);
    EXPECT_EQ(probe.ints, p.ints);
    EXPECT_TRUE(p.flag);
    EXPECT_EQ(probe.nested, p.nested);
    ASSERT_EQ(3u, p.anys.size());
    EXPECT_EQ(DORVI::AnyA(std::string("s")), p.anys[0]);
    // The json reader gives 7 the smallest kind that holds it; rapidjson an Int.
    EXPECT_EQ(encoding == "json" ? DORVI::AnyA(static_cast<unsigned char>(7)) : DORVI::AnyA(7), p.anys[1]);
    EXPECT_TRUE(p.anys[2].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, JsonPeerTest, ::testing::Values("json", "rapidjson"));

}  // namespace
}  // namespace JsonEncoding
