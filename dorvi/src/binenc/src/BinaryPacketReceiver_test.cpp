/*
 * Checks how the receiver rebuilds packets from a byte stream, using in-memory streams in place of
 * a network. Frames are either made by the protocol's own outgoing packets or built by hand from a
 * header and filler bytes, then fed in whole or in pieces. Besides the decoded values, the tests
 * watch the pool's buffer count and the receiving budget, which show when memory is taken and
 * given back. Packets are released by hand, and a packet variable must be null or hold a live
 * packet when it is passed in.
 */
#include "BinaryPacketReceiver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BinaryInternalException.h"
#include "BinaryPacket.h"
#include "BinaryTestSupport.h"
#include "ByteBufferPool.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "PacketHeader.h"
#include "testing/LogCapture.h"

namespace BinaryEncoding {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds one complete frame, header included, by committing an outgoing packet into a memory sink.
// The text goes in as field 0 and the number as field 1, the order in which the tests read them
// back. The packet takes its buffers from p's pool, so calling this can change the pooled count.
Bytes frameOf(PacketProtocol& p, const std::string& text, int64_t number) {
  DORVI::IPacket* out = p.createOutPacket(nullptr);
  out->getPacketInserter().insertString(0, text);
  out->getPacketInserter().insertLong(1, number);
  bintest::SinkStream sink;
  EXPECT_TRUE(out->commit(&sink));
  out->release();
  return sink.bytes;
}

struct Received {
  std::string text;
  int64_t number = 0;
};

// Drives the receiver as a connection does: one receiveData per read event, the variable kept between
// calls while a packet is incomplete.
std::vector<Received> receiveAll(PacketProtocol& p, bintest::SourceStream& in, int maxEvents = 100000) {
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p.createPacketReceiver(nullptr));
  std::vector<Received> got;
  DORVI::IPacket* packet = nullptr;
  for (int event = 0; event < maxEvents && in.left() > 0; ++event) {
    if (receiver->receiveData(&in, packet)) {
      Received r;
      packet->getPacketExtractor().extractString(0, r.text);
      packet->getPacketExtractor().extractLong(1, r.number);
      packet->release();
      // Without this the next call would find the released packet in the variable and go on
      // filling it instead of reading a new header.
      packet = nullptr;
      got.push_back(r);
      EXPECT_FALSE(receiver->receiveNextPacket(packet));
    }
  }
  // A packet still incomplete when the input or the event limit runs out belongs to this function.
  if (packet) packet->release();
  return got;
}

TEST(BinaryPacketReceiverTest, ChunkedStreamsGiveTheSamePackets) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16, "UTF-8"));
  // With 16-byte buffers, 100 characters need at least seven of them, so this packet's text
  // crosses several buffer edges.
  const std::string longText(100, 'x');
  Bytes wire = frameOf(*p, "first", 1);
  for (const Bytes& f : {frameOf(*p, longText, -2), frameOf(*p, "", 3)}) wire.insert(wire.end(), f.begin(), f.end());

  // 8 equals the header length, while 3 and 5 do not divide it, so the pieces need not line up
  // with the header or the frame.
  for (size_t perCall : {0, 1, 3, 5, 8, 13}) {
    bintest::SourceStream in(wire, perCall);
    std::vector<Received> got = receiveAll(*p, in);
    ASSERT_EQ(3u, got.size()) << perCall;
    EXPECT_EQ("first", got[0].text);
    EXPECT_EQ(1, got[0].number);
    EXPECT_EQ(longText, got[1].text);
    EXPECT_EQ(-2, got[1].number);
    EXPECT_EQ("", got[2].text);
    EXPECT_EQ(3, got[2].number);
  }
}

TEST(BinaryPacketReceiverTest, HeaderSplitThreeAndFiveAndBodyOneBytePerEvent) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16384, "UTF-8"));
  const Bytes frame = frameOf(*p, "abc", 99);
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  // The first three header bytes leave the receiver's count at 3, so its next read asks for the
  // remaining five.
  bintest::SourceStream in(Bytes(frame.begin(), frame.begin() + 3));
  DORVI::IPacket* packet = nullptr;
  EXPECT_FALSE(receiver->receiveData(&in, packet));
  EXPECT_EQ(nullptr, packet);  // no packet before the header is whole
  in.append(Bytes(frame.begin() + 3, frame.begin() + 8));
  EXPECT_FALSE(receiver->receiveData(&in, packet));
  ASSERT_NE(nullptr, packet);  // parked, waiting for its body
  // Only the byte that completes the frame may turn the result true; at each earlier one the same
  // packet stays parked.
  for (size_t k = 8; k < frame.size(); ++k) {
    in.append(Bytes{frame[k]});
    EXPECT_EQ(k + 1 == frame.size(), receiver->receiveData(&in, packet)) << k;
  }
  std::string text;
  int64_t number = 0;
  packet->getPacketExtractor().extractString(0, text);
  packet->getPacketExtractor().extractLong(1, number);
  EXPECT_EQ("abc", text);
  EXPECT_EQ(99, number);
  // A received packet can be read but not written, so asking it for an inserter must throw.
  try {
    packet->getPacketInserter();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot insert on a received package", e.what());
  }
  packet->release();
}

// A packet of another encoding in the variable is not continued: a new header is read.
TEST(BinaryPacketReceiverTest, ForeignPacketInTheVariableStartsANewHeader) {
  // Not a Packet, so the receiver's dynamic_cast gives null, just as for an empty variable. Its
  // extractor and inserter throw, which would expose any attempt to use it.
  struct Foreign : DORVI::IPacket {
    DORVI::IConnection* getConnection() override { return nullptr; }
    DORVI::ICore* getCore() override { return nullptr; }
    DORVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("unused"); }
    DORVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("unused"); }
    bool commit(net::IWriteDataStream*) override { return true; }
    bool carriesMethodIds() override { return false; }
    void release() override {}
  } foreign;
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  bintest::SourceStream in(frameOf(*p, "mine", 1));
  DORVI::IPacket* packet = &foreign;
  ASSERT_TRUE(receiver->receiveData(&in, packet));
  // The receiver overwrites the variable without releasing what was there, so a caller that owned
  // the foreign packet would need its own pointer to it.
  ASSERT_NE(static_cast<DORVI::IPacket*>(&foreign), packet);
  std::string text;
  packet->getPacketExtractor().extractString(0, text);
  EXPECT_EQ("mine", text);
  packet->release();
}

TEST(BinaryPacketReceiverTest, BodyBufferCountFollowsTheLength) {
  const int size = 32;
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, size, "UTF-8"));
  // Lengths on both sides of one and two full buffers. Rounding up gives (33 + 31) / 32 = 2
  // segments for 33 bytes, still 2 for 64, and 3 for 65.
  for (uint32_t bodyLength : {1u, 31u, 32u, 33u, 64u, 65u}) {
    Bytes frame(8, 0);
    // The length in the header counts the 8 header bytes as well as the body.
    PacketHeader::write(frame.data(), bodyLength + 8);
    frame.resize(bodyLength + 8, 0x5a);
    Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
    bintest::SourceStream in(frame);
    DORVI::IPacket* packet = nullptr;
    ASSERT_TRUE(receiver->receiveData(&in, packet));
    const auto& segments = static_cast<Packet*>(packet)->segments();
    EXPECT_EQ((bodyLength + size - 1) / size, segments.size()) << bodyLength;
    uint32_t sum = 0;
    // Segment lengths count bytes held, not capacity: for a 33-byte body the two segments must add
    // up to 33, not 64.
    for (const Segment& s : segments) sum += s.length;
    EXPECT_EQ(bodyLength, sum);
    packet->release();
  }
}

TEST(BinaryPacketReceiverTest, PoolDoesNotGrowUnderSteadyLoad) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  const std::string text(300, 'y');
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  size_t warm = 0;
  for (int round = 0; round < 50; ++round) {
    bintest::SourceStream in(frameOf(*p, text, round));
    DORVI::IPacket* packet = nullptr;
    ASSERT_TRUE(receiver->receiveData(&in, packet));
    packet->release();
    // Taken after the first release. frameOf draws on the same pool, so the figure covers both the
    // sending and the receiving side of a round.
    if (round == 0) warm = p->pooledBufferCount();
  }
  EXPECT_GT(warm, 0u);
  EXPECT_EQ(warm, p->pooledBufferCount());
}

// Gives a valid header alone, so a test can announce a body length and decide separately how much
// of it arrives.
Bytes headerFor(uint32_t total) {
  Bytes header(8, 0);
  PacketHeader::write(header.data(), total);
  return header;
}

// What a peer makes the receiver hold is what it has sent, not what its header announces, and all packets
// still being received share one budget: the packet that would pass it is refused, and completed or
// released packets give their share back.
TEST(BinaryPacketReceiverTest, BodyBuffersAreTakenAsBytesArriveWithinTheReceivingBudget) {
  const uint32_t size = 1024;
  Common::SmartPtr<DORVI::ByteBudget> budget(new DORVI::ByteBudget(8 * size));
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, size, "UTF-8", 64u * 1024u * 1024u, budget.get()));
  Common::SmartPtr<DORVI::IPacketReceiver> first(p->createPacketReceiver(nullptr));
  // Announces exactly the maximum length given to the protocol, which is still accepted, but sends
  // no body yet.
  bintest::SourceStream in(headerFor(64u * 1024u * 1024u));
  DORVI::IPacket* parked = nullptr;
  EXPECT_FALSE(first->receiveData(&in, parked));
  ASSERT_NE(nullptr, parked);
  EXPECT_LE(p->pooledBufferCount(), 1u);
  EXPECT_LE(budget->held(), size);
  // 3 * 1024 + 10 = 3082 bytes fill three buffers and begin a fourth, so four whole buffers are
  // charged although the last holds only 10 bytes.
  in.append(Bytes(3 * size + 10, 'b'));
  EXPECT_FALSE(first->receiveData(&in, parked));
  EXPECT_EQ(4u * size, budget->held());

  // A second connection's packet fits in what is left, then passes the budget.
  Common::SmartPtr<DORVI::IPacketReceiver> second(p->createPacketReceiver(nullptr));
  bintest::SourceStream other(headerFor(8 + 10 * size));
  other.append(Bytes(3 * size + 10, 'c'));
  DORVI::IPacket* secondParked = nullptr;
  EXPECT_FALSE(second->receiveData(&other, secondParked));
  EXPECT_EQ(8u * size, budget->held());
  // The fourth buffer has 1014 bytes free, so the last 10 of these 1024 need a fifth. That would
  // be the ninth buffer overall, against a budget of eight.
  other.append(Bytes(size, 'c'));
  try {
    second->receiveData(&other, secondParked);
    ADD_FAILURE() << "budget passed";
  } catch (const InternalException& e) {
    EXPECT_EQ(std::string("packets being received exceed the limit of 8192 bytes"), e.what());
  }
  // After the failure the packet is still in the caller's variable, and its four buffers stay
  // charged until it is released.
  ASSERT_NE(nullptr, secondParked);
  secondParked->release();  // as the connection does when it ends
  EXPECT_EQ(4u * size, budget->held());

  // A complete packet gives its share back, though its buffers live on until it is released.
  bintest::SourceStream small(frameOf(*p, "x", 1));
  Common::SmartPtr<DORVI::IPacketReceiver> third(p->createPacketReceiver(nullptr));
  DORVI::IPacket* complete = nullptr;
  ASSERT_TRUE(third->receiveData(&small, complete));
  EXPECT_EQ(4u * size, budget->held());
  complete->release();
  // This packet never completed, so releasing it is what returns its four buffers to the budget.
  parked->release();
  EXPECT_EQ(0u, budget->held());
}

TEST(BinaryPacketReceiverTest, ThePoolGivesBuffersBeyondItsKeptShareBackToTheHeap) {
  const uint32_t size = 512 * 1024;
  const size_t kept = ByteBufferPool::kKeptBytes / size;
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, size, "UTF-8"));
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  // An exact multiple of the buffer size, three times what the pool keeps, so no buffer is partly
  // filled and the expected counts are exact.
  const uint32_t body = static_cast<uint32_t>(3 * kept * size);
  bintest::SourceStream in(headerFor(8 + body));
  in.append(Bytes(body, 'z'));
  DORVI::IPacket* packet = nullptr;
  ASSERT_TRUE(receiver->receiveData(&in, packet));
  // The count includes buffers in use by a packet, not just idle ones; after the release only the
  // kept share remains.
  EXPECT_EQ(3 * kept, p->pooledBufferCount());
  packet->release();
  EXPECT_EQ(kept, p->pooledBufferCount());
}

// A peer's header is checked before anything is allocated for it; the failure leaves the receiver ready
// for a fresh header (the connection closes anyway).
TEST(BinaryPacketReceiverTest, BadHeadersAreRefusedBeforeAnyAllocation) {
  struct Case {
    uint32_t total;
    unsigned char minor;
    bool breakCrc;
    std::string text;
  };
  // Each case breaks one rule. A total of 8 is refused because it leaves no body, 4097 is one
  // above the limit of 4096 set below, and the largest 32-bit value must be reported as unsigned,
  // not as -1.
  const Case cases[] = {
      {12, 1, true, "packet-header CRC invalid"},
      {12, 2, false, "packet version mismatch, expected '0.1', but got '0.2'"},
      {8, 1, false, "packet length 8 out of range"},
      {3, 1, false, "packet length 3 out of range"},
      {4096 + 1, 1, false, "packet length 4097 out of range"},
      {0xFFFFFFFFu, 1, false, "packet length 4294967295 out of range"},
  };
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16, "UTF-8", 4096));
  for (const Case& c : cases) {
    Bytes header(8, 0);
    PacketHeader::write(header.data(), c.total);
    // Changed before the checksum is computed, so a wrong version arrives with a valid checksum
    // and is refused for the version itself.
    header[5] = c.minor;
    const uint16_t crc = PacketHeader::crc16(header.data(), 6);
    // The checksum covers the first six bytes and is stored low byte first. Flipping its lowest
    // bit is enough to make it wrong.
    header[6] = static_cast<unsigned char>(crc ^ (c.breakCrc ? 1 : 0));
    header[7] = static_cast<unsigned char>(crc >> 8);
    Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
    bintest::SourceStream in(header);
    DORVI::IPacket* packet = nullptr;
    // Read anew for each case, because the good frame sent at the end of the previous one may have
    // added buffers to the pool.
    const size_t buffersBefore = p->pooledBufferCount();
    kyrtest::LogCapture log;
    try {
      receiver->receiveData(&in, packet);
      ADD_FAILURE() << c.text;
    } catch (const InternalException& e) {
      EXPECT_EQ(c.text, e.what());
    }
    // One refusal must leave exactly one warning in the log, so a bad header is neither silent nor
    // reported twice.
    EXPECT_EQ(1u, log.count("DORVI.Exceptions.BinaryEncoding.InternalException", "WARN")) << c.text;
    EXPECT_EQ(nullptr, packet);
    EXPECT_EQ(buffersBefore, p->pooledBufferCount()) << c.text;
    // The next header is read from its first byte again.
    in.append(frameOf(*p, "after", 5));
    ASSERT_TRUE(receiver->receiveData(&in, packet)) << c.text;
    packet->release();
  }
}

}  // namespace
}  // namespace BinaryEncoding
