// Released packets are parked in their protocol's pool and made again from there: a reused packet must
// carry nothing of its earlier life, whatever that was, and threads sharing one protocol must not see each
// other's packets.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BinaryTestSupport.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IPacket.h"

namespace BinaryEncoding {
namespace {

using Bytes = std::vector<unsigned char>;

// One text member on the wire, framed, as a connection would send it.
Bytes frame(PacketProtocol& p, const std::string& text) {
  bintest::FnRecord r;
  r.storeFn = [&](DORVI::IPacketInserter& i) { i.insertString(0, text); };
  DORVI::IPacket* packet = p.createOutPacket(nullptr);
  r.store(packet->getPacketInserter());
  bintest::SinkStream sink;
  EXPECT_TRUE(packet->commit(&sink));
  packet->release();
  return sink.bytes;
}

// The text of the one packet in `wire`.
std::string receive(PacketProtocol& p, const Bytes& wire) {
  bintest::SourceStream in(wire);
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p.createPacketReceiver(nullptr));
  DORVI::IPacket* packet = nullptr;
  if (!receiver->receiveData(&in, packet)) return "<incomplete>";
  std::string text;
  bintest::FnRecord r;
  r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractString(0, text); };
  r.load(packet->getPacketExtractor());
  packet->release();
  return text;
}

TEST(BinaryPacketReuseTest, AReusedPacketStartsAfreshAfterAnyEarlierLife) {
  // Small buffers make the long texts span several of them; the charset makes é go through a converter
  // that a parked packet keeps open.
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "ISO-8859-1"));
  const std::string texts[] = {"a", std::string(1000, 'x'), "caf\xe9", "", std::string(63, 'y') + "\xe9", "b"};
  std::vector<Bytes> first;
  for (const std::string& t : texts) first.push_back(frame(*p, t));
  // Again, in another order: every packet is now a reused one, each after a different predecessor.
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < first.size(); ++k) {
      const size_t i = (k * 5 + static_cast<size_t>(round)) % first.size();
      EXPECT_EQ(first[i], frame(*p, texts[i])) << "text " << i << " round " << round;
      EXPECT_EQ(texts[i], receive(*p, first[i])) << "text " << i << " round " << round;
    }
  }
}

TEST(BinaryPacketReuseTest, ThreadsSharingOneProtocolEachGetTheirOwnPackets) {
  struct Case {
    const char* name;
    int bufferSize;
    int threads;
    int rounds;
    size_t (*filler)(int round);
  };
  const Case cases[] = {
      // Some texts span two buffers, so single and several buffers go back to the pool in turn.
      {"buffers", 256, 6, 400, [](int i) { return static_cast<size_t>(i % 3) * 150; }},
      // Long texts go into runs of buffers, of a few sizes, which threads take and give back at once.
      {"runs", 1024, 4, 150, [](int i) { return 4096 + static_cast<size_t>(i % 4) * 1500; }},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, c.bufferSize, "UTF-8"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.rounds; ++i) {
          const std::string text = std::to_string(t) + ":" + std::to_string(i) + std::string(c.filler(i), 'z');
          if (receive(*p, frame(*p, text)) != text) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load()) << c.name;
  }
}

// A protocol that ends while packets are parked in its pool frees them (the sanitizer build sees a leak
// otherwise); one released after its protocol ended still finds its pool.
TEST(BinaryPacketReuseTest, PacketsOutliveTheirProtocolAndParkedOnesEndWithIt) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  frame(*p, "parked");
  DORVI::IPacket* late = p->createOutPacket(nullptr);
  p.reset();
  bintest::SinkStream sink;
  EXPECT_TRUE(late->commit(&sink));
  late->release();
  EXPECT_EQ(8u, sink.bytes.size());
}

}  // namespace
}  // namespace BinaryEncoding
