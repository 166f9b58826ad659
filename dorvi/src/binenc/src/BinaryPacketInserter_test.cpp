/*
 * Pins the wire format of outgoing packets by driving the inserter through PacketProtocol, either
 * as a bare record body from storeRecord or as a framed packet sent with commit. Framed tests
 * follow one path: createOutPacket, getPacketInserter, the inserts, commit to a stream from
 * bintest until it returns true, then release. Small buffer sizes force values across buffer ends,
 * while long values exercise the runs of joined buffers and their return to the pool. Round trips
 * through the receiver and extractor show that reading matches writing, and the remaining tests
 * cover refused input: wrong direction, character sets, buffer sizes, object references and
 * malformed texts.
 */
#include "BinaryPacketInserter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BinaryInternalException.h"
#include "BinaryPacket.h"
#include "BinaryTestSupport.h"
#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Exception.h"
#include "DORVI/IObject.h"
#include "PacketHeader.h"

namespace BinaryEncoding {
namespace {

using Bytes = std::vector<unsigned char>;
using Store = std::function<void(DORVI::IPacketInserter&)>;

Common::SmartPtr<PacketProtocol> protocol(int bufferSize = 16384) {
  return Common::SmartPtr<PacketProtocol>(new PacketProtocol(nullptr, bufferSize, "UTF-8"));
}

// Yields the body alone, without the frame header: an Int gives 4 bytes here but 12 in a committed
// packet. The temporary protocol lives until storeRecord has returned, and nothing in the result
// refers to it.
Bytes body(const Store& fn, int bufferSize = 16384) {
  bintest::FnRecord r;
  r.storeFn = fn;
  Bytes out;
  protocol(bufferSize)->storeRecord(&r, out);
  return out;
}

// Eight zero bytes are a count of 0, the whole encoding of an empty text or vector; four are the
// object id that stands for null.
Bytes zeros(size_t n) { return Bytes(n, 0); }

TEST(BinaryPacketInserterTest, ValuesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    Store store;
    Bytes bytes;
  };
  // Variant tags are the case numbers in writeAny: 0x0c is 12 for Short, 0x20 is 32 for a text.
  // The wide variant has count 3 for two characters because the count is of UTF-8 bytes, and
  // U+00E4 takes two of them.
  const Case cases[] = {
      {"Int 1", [](DORVI::IPacketInserter& i) { i.insertInt(0, 1); }, {0x01, 0x00, 0x00, 0x00}},
      {"String abc", [](DORVI::IPacketInserter& i) { i.insertString(0, "abc"); },
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63}},
      {"narrow variant Short 2", [](DORVI::IPacketInserter& i) { i.insertAnyA(0, DORVI::AnyA(short(2))); },
       {0x0c, 0x02, 0x00}},
      {"Int vector 3 2 1", [](DORVI::IPacketInserter& i) { i.insertIntVector(0, {3, 2, 1}); },
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0}},
      {"Bool vector T F T", [](DORVI::IPacketInserter& i) { i.insertBoolVector(0, {true, false, true}); },
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01}},
      {"empty String", [](DORVI::IPacketInserter& i) { i.insertString(0, ""); }, zeros(8)},
      {"empty WString", [](DORVI::IPacketInserter& i) { i.insertWString(0, L""); }, zeros(8)},
      {"empty Double vector", [](DORVI::IPacketInserter& i) { i.insertDoubleVector(0, {}); }, zeros(8)},
      {"empty String vector", [](DORVI::IPacketInserter& i) { i.insertStringVector(0, {}); }, zeros(8)},
      {"empty variant", [](DORVI::IPacketInserter& i) { i.insertAnyW(0, DORVI::AnyW()); }, {0x00}},
      {"wide variant U+00E4 x", [](DORVI::IPacketInserter& i) { i.insertAnyW(0, DORVI::AnyW(L"\u00e4x")); },
       {0x20, 0x03, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0xa4, 0x78}},
      {"Short -2 and Long -1", [](DORVI::IPacketInserter& i) { i.insertShort(0, -2); i.insertLong(1, -1); },
       {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"Double 1.5 and Float -2", [](DORVI::IPacketInserter& i) { i.insertDouble(0, 1.5); i.insertFloat(1, -2.0f); },
       {0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 0, 0, 0, 0xc0}},
      {"Bool, Byte", [](DORVI::IPacketInserter& i) { i.insertBool(0, true); i.insertByte(1, 0xab); }, {0x01, 0xab}},
      {"record vector of 0", [](DORVI::IPacketInserter& i) { i.beginRecordVector(0, 0); }, zeros(8)},
      {"variant vector [Int 7, empty]",
       [](DORVI::IPacketInserter& i) {
         // Each element of a variant vector carries its own tag: tag 1 and the 8-byte count 2,
         // then 0x10 (16, Int) with four value bytes, then a lone 0x00 for the empty variant, 15
         // bytes in all.
         i.insertAnyA(0, DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA(7), DORVI::AnyA()}));
       },
       {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07, 0, 0, 0, 0x00}},
      {"null object", [](DORVI::IPacketInserter& i) { i.insertObject(0, nullptr); }, zeros(4)},
      {"filled Byte vector 1 2 3",
       [](DORVI::IPacketInserter& i) {
         i.insertFilledByteVector(0, 3, [](unsigned char* to, size_t n) {
           // Numbering from k + 1 works only because the three bytes fit the current buffer and so
           // arrive in one call. For a split value the filler is called once per part and would
           // have to remember its position.
           for (size_t k = 0; k < n; ++k) to[k] = static_cast<unsigned char>(k + 1);
         });
       },
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03}},
      {"empty filled Byte vector",
       [](DORVI::IPacketInserter& i) {
         // A size of 0 returns right after the count, so a filler is never asked for zero bytes.
         i.insertFilledByteVector(0, 0, [](unsigned char*, size_t) { ADD_FAILURE() << "nothing to fill"; });
       },
       zeros(8)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, body(c.store)) << c.name;
}

TEST(BinaryPacketInserterTest, OneIntPacketIsOneTwelveByteFrame) {
  Common::SmartPtr<PacketProtocol> p = protocol();
  DORVI::IPacket* packet = p->createOutPacket(nullptr);
  // The first four bytes of the frame are its total length, little-endian and including the header
  // itself: 8 header bytes and 4 for the Int give 0x0c.
  packet->getPacketInserter().insertInt(0, 1);
  bintest::SinkStream sink;
  EXPECT_TRUE(packet->commit(&sink));
  packet->release();
  EXPECT_EQ((Bytes{0x0c, 0, 0, 0, 0x00, 0x01, 0xc1, 0x0c, 0x01, 0, 0, 0}), sink.bytes);
  EXPECT_EQ(1, sink.calls);  // header and body leave together: one wake-up of the peer, not two
}

TEST(BinaryPacketInserterTest, SlowStreamNeedsRepeatedCommitsAndGetsTheSameBytes) {
  Common::SmartPtr<PacketProtocol> p = protocol(16);
  auto build = [&]() {
    DORVI::IPacket* packet = p->createOutPacket(nullptr);
    DORVI::IPacketInserter& in = packet->getPacketInserter();
    // The text has 48 characters, so with its 8-byte count it covers three 16-byte buffers and
    // half of the fourth. The Long then fills the fourth exactly, which opens an empty fifth. With
    // the header the frame has 72 bytes.
    in.insertString(0, "a text that crosses several sixteen-byte buffers");
    in.insertLong(1, 0x0102030405060708LL);
    return packet;
  };
  DORVI::IPacket* whole = build();
  bintest::SinkStream all;
  ASSERT_TRUE(whole->commit(&all));
  whole->release();

  DORVI::IPacket* slow = build();
  bintest::SinkStream three(3);
  // A commit that returns false has kept its place and is to be called again on the same packet.
  // The limit turns a commit that makes no progress into a failure instead of an endless loop.
  int falses = 0;
  while (!slow->commit(&three)) ASSERT_LT(++falses, 1000);
  slow->release();
  // Shows that the sending really was interrupted; otherwise the comparison below would say
  // nothing about resuming in the middle of a buffer.
  EXPECT_GT(falses, 10);
  EXPECT_EQ(all.bytes, three.bytes);

  // A stream that fails or takes nothing now and then moves nothing on those calls.
  struct Stuttering : net::IWriteDataStream {
    bintest::SinkStream inner{5};
    int call = 0;
    int send(int size, const void* data) override {
      // Of each three calls the first reports an error, the second takes nothing and the third
      // passes data on. Commit must treat both -1 and 0 as "try again later" and neither skip nor
      // repeat bytes.
      switch (call++ % 3) {
        case 0: return -1;
        case 1: return 0;
        default: return inner.send(size, data);
      }
    }
  } stuttering;
  DORVI::IPacket* again = build();
  for (int round = 0; !again->commit(&stuttering); ++round) ASSERT_LT(round, 1000);
  again->release();
  EXPECT_EQ(all.bytes, stuttering.inner.bytes);
  // The length field has to count what was really sent, including the header and not the unused
  // ends of buffers.
  EXPECT_EQ(all.bytes.size(), PacketHeader::totalLength(all.bytes.data()));
}

// A large byte array leaves gathered, a few sends for a megabyte in the default buffers, byte for byte as
// one buffer would carry it; body buffers too large to gather go out one send each.
TEST(BinaryPacketInserterTest, ALargeBodyLeavesInFewSendsWithTheSameBytes) {
  std::vector<unsigned char> bytes(1 << 20);
  // The term i * 7 alone repeats every 256 bytes, so exchanged buffers would look alike. Adding i
  // / 4096 makes each of the 256 blocks of 4096 bytes different, and a swapped, lost or doubled
  // block shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  struct Case {
    int bufferSize;
    int sends;
  };
  // With buffers of 524288 bytes the body of 8 + 1048576 bytes fills two and leaves 8 bytes for a
  // third, hence 3 sends. The count for 16384 depends on the length of the longest run, so
  // changing Packet::kDirectBytes can change it.
  const Case cases[] = {{16384, 5}, {1 << 19, 3}};
  std::vector<unsigned char> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    // The protocol's smart pointer ends with this statement while the packet is still written and
    // sent, so the packet must keep alive what it needs of the protocol.
    DORVI::IPacket* packet = protocol(c.bufferSize)->createOutPacket(nullptr);
    packet->getPacketInserter().insertByteVector(0, bytes);
    bintest::SinkStream sink;
    ASSERT_TRUE(packet->commit(&sink));
    packet->release();
    EXPECT_EQ(sink.calls, c.sends);
    EXPECT_EQ(sink.bytes.size(), PacketHeader::totalLength(sink.bytes.data()));
    // The first buffer size supplies the reference, and the later one must match it: the buffer
    // size must not show on the wire.
    if (first.empty()) first = sink.bytes;
    EXPECT_EQ(sink.bytes, first);
  }
}

// A long value goes into one piece of memory with what was written before it: the packet leaves from
// where it was written, in one send, without being copied together first. Whatever the sizes, and whether
// the value comes as a vector or is filled in place, the bytes on the wire are those of the format, any
// stream gets the same bytes, and the packet holds no more than its body rounded up to whole buffers.
TEST(BinaryPacketInserterTest, LongValuesLeaveFromWhereTheyWereWritten) {
  struct Case {
    int bufferSize;
    size_t before;  // text in front of the value
    size_t length;  // of the byte vector
    // False only leaves out the checks for a single send; the bytes are compared either way.
    // Example: 8 + 3 + 8 = 19 bytes precede the value of 16365, which would end exactly at 16384,
    // so moveToRun takes 16384 / 16384 + 1 = 2 buffers. The value of 8000 behind 10016 bytes gets
    // no run, as it is shorter than what would have to be moved.
    bool onePiece;  // sent from the packet's own memory in one send
  };
  const Case cases[] = {
      {16384, 3, 4095, false},      {16384, 3, 65536, true},       {16384, 3, 16365, true},
      {16384, 10000, 8000, false},  {16384, 3, 300000, false},     {16384, 0, (1u << 20) + 5, false},
      {1000, 3, 70000, true},       {200000, 3, 500000, false},    {262144, 3, 600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bufferSize << " " << c.before << " " << c.length);
    Common::SmartPtr<PacketProtocol> p = protocol(c.bufferSize);
    const std::string text(c.before, 't');
    Bytes value(c.length);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(i * 13 + i / 251);
    // The value as a vector, filled in place from memory (with where it lies), or filled as from a file
    // (without): the same bytes on the wire, and the parts the filler is given follow each other.
    enum Way { Vector, FilledFromMemory, FilledFromFile };
    size_t filled = 0;
    auto build = [&](Way way) {
      DORVI::IPacket* packet = p->createOutPacket(nullptr);
      DORVI::IPacketInserter& in = packet->getPacketInserter();
      in.insertString(0, text);
      // Each way is built twice, once per stream, so the position starts over with each packet.
      filled = 0;
      const auto fill = [&](unsigned char* to, size_t n) {
        // The filler relies on being called with consecutive parts, none empty and none reaching
        // past the value's end. A failed ASSERT leaves only this lambda, and the check of the
        // total after the insert then fails too.
        ASSERT_GT(n, 0u);
        ASSERT_LE(filled + n, value.size());
        std::memcpy(to, value.data() + filled, n);
        filled += n;
      };
      if (way == Vector) in.insertByteVector(1, value);
      if (way == FilledFromMemory) in.insertFilledByteVector(1, value.size(), fill, value.data());
      if (way == FilledFromFile) in.insertFilledByteVector(1, value.size(), fill);
      if (way != Vector) {
        EXPECT_EQ(value.size(), filled);
      }
      in.insertLong(2, -5);
      return static_cast<Packet*>(packet);
    };

    // Room for the header comes first, but it is written last, when the total length it holds is
    // known.
    Bytes expected(PacketHeader::kSize);
    auto count = [&](uint64_t n) {
      // Lowest byte first, as on the wire: 65536 becomes 00 00 01 and five zeros. The Long -5 goes
      // the same way as its two's complement, fb and seven ff.
      for (int i = 0; i < 8; ++i) expected.push_back(static_cast<unsigned char>(n >> (8 * i)));
    };
    count(text.size());
    expected.insert(expected.end(), text.begin(), text.end());
    count(value.size());
    expected.insert(expected.end(), value.begin(), value.end());
    count(static_cast<uint64_t>(-5));
    PacketHeader::write(expected.data(), static_cast<uint32_t>(expected.size()));

    struct Recording : bintest::SinkStream {
      const void* first = nullptr;
      int send(int size, const void* data) override {
        // Keeps the address of the first send only. It tells memory of the packet itself from a
        // buffer into which the parts were copied together.
        if (first == nullptr) first = data;
        return SinkStream::send(size, data);
      }
    };
    for (const Way way : {Vector, FilledFromMemory, FilledFromFile}) {
      SCOPED_TRACE(way);
      Recording sink;
      Packet* packet = build(way);
      // heldBytes counts the Packet object as well, which is taken off so that only buffer memory
      // is compared.
      const size_t held = packet->heldBytes() - sizeof(Packet);
      const size_t size = static_cast<size_t>(c.bufferSize);
      // The extra buffer is there because a write never leaves a buffer exactly full. For the
      // value of 16365 the body has 19 + 16365 + 8 = 16392 bytes, which allows 16392 / 16384 + 1 =
      // 2 buffers.
      EXPECT_LE(held, ((expected.size() - PacketHeader::kSize) / size + 1) * size);
      ASSERT_TRUE(packet->commit(&sink));
      if (c.onePiece) {
        EXPECT_EQ(1, sink.calls);
        // Looked up after commit, when the front segment covers the header too, and before
        // release, which ends the packet's hold on its buffers.
        EXPECT_EQ(static_cast<const void*>(packet->segments().front().data), sink.first);
      }
      packet->release();
      EXPECT_TRUE(sink.bytes == expected);

      Packet* slowly = build(way);
      // A step of 4093 does not divide the buffer sizes, so sends break off at shifting places
      // inside buffers and runs.
      bintest::SinkStream slow(4093);
      for (int round = 0; !slowly->commit(&slow); ++round) ASSERT_LT(round, 100000);
      slowly->release();
      EXPECT_TRUE(slow.bytes == expected);
    }

    Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
    bintest::SourceStream wire(expected);
    DORVI::IPacket* in = nullptr;
    ASSERT_TRUE(receiver->receiveData(&wire, in));
    std::string textBack;
    Bytes valueBack;
    int64_t last = 0;
    // The body holds neither names nor indices, so values must be extracted in the order they were
    // inserted.
    in->getPacketExtractor().extractString(0, textBack);
    in->getPacketExtractor().extractByteVector(1, valueBack);
    in->getPacketExtractor().extractLong(2, last);
    in->release();
    EXPECT_EQ(text, textBack);
    EXPECT_TRUE(value == valueBack);
    EXPECT_EQ(-5, last);
  }
}

// Runs are kept for the next packet like buffers, and given back to the heap beyond the pool's kept share.
TEST(BinaryPacketInserterTest, RunsAreReusedAndThoseBeyondTheKeptShareEnd) {
  const int size = 16384;
  Common::SmartPtr<PacketProtocol> p = protocol(size);
  auto packetOf = [&](size_t length) {
    DORVI::IPacket* packet = p->createOutPacket(nullptr);
    // The temporary vector ends with this statement; the packet keeps its own copy of the bytes.
    packet->getPacketInserter().insertByteVector(0, Bytes(length, 1));
    return packet;
  };
  for (int round = 0; round < 3; ++round) packetOf(65536)->release();
  const size_t warm = p->pooledBufferCount();
  for (int round = 0; round < 50; ++round) {
    // With the 8-byte count, 65536 bytes need 65544 / 16384 + 1 = 5 buffers and 81920 bytes need
    // 6. The warm-up has left a run of 5 in the pool, so only the run of 6 may be added, however
    // many rounds follow.
    DORVI::IPacket* packet = packetOf(65536 + static_cast<size_t>(round % 2) * size);
    bintest::SinkStream sink;
    ASSERT_TRUE(packet->commit(&sink));
    packet->release();
  }
  EXPECT_LE(p->pooledBufferCount(), warm + 6);  // one run of each of the two sizes

  std::vector<DORVI::IPacket*> held;
  for (int i = 0; i < 30; ++i) held.push_back(packetOf(300000));
  // Each body has 300008 bytes and so needs 19 buffers. As all packets are held at once, none can
  // reuse the memory of another.
  EXPECT_GE(p->pooledBufferCount(), 30u * 19u);
  for (DORVI::IPacket* packet : held) packet->release();
  // The same rounding up as in longestRun, which is local to the inserter's source. The bound
  // below allows one such run on top of the kept share and the hot slots.
  const size_t runBuffers = (Packet::kDirectBytes + size - 1) / size;
  EXPECT_LE(p->pooledBufferCount(), ByteBufferPool::kKeptBytes / size + ByteBufferPool::kHotSlots + runBuffers);

  // Runs of many sizes, which are reused only by their size, leave room for the buffers of received packets:
  // a second large packet is received into kept buffers.
  held.clear();
  // The lengths need 2 to 16 buffers, each size twice: the 100 bytes taken off leave space for the
  // 8-byte count, so no further buffer is begun. The list was emptied first, or the next loop
  // would release the earlier packets a second time.
  for (int i = 0; i < 30; ++i) held.push_back(packetOf(static_cast<size_t>(2 + i % 15) * size - 100));
  for (DORVI::IPacket* packet : held) packet->release();
  const uint32_t body = 120u * static_cast<uint32_t>(size);
  Bytes frame(PacketHeader::kSize);
  // The receiver learns the size from the header alone. The body is never extracted, so its filler
  // bytes need not form valid values.
  PacketHeader::write(frame.data(), PacketHeader::kSize + body);
  frame.resize(PacketHeader::kSize + body, 'r');
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  size_t kept = 0;
  for (int round = 0; round < 2; ++round) {
    bintest::SourceStream in(frame);
    DORVI::IPacket* packet = nullptr;
    ASSERT_TRUE(receiver->receiveData(&in, packet));
    if (round == 1) {
      // The count was taken after the first packet's release and is compared while the second is
      // held, so it covers idle buffers and those in use alike.
      EXPECT_EQ(kept, p->pooledBufferCount());  // nothing new was allocated
    }
    packet->release();
    kept = p->pooledBufferCount();
  }
}

TEST(BinaryPacketInserterTest, ExactBufferFillLeavesAnEmptySegmentThatChangesNothing) {
  Common::SmartPtr<PacketProtocol> p = protocol(8);
  DORVI::IPacket* packet = p->createOutPacket(nullptr);
  // The 8 bytes leave no room, and writeSplit moves to a new buffer before it sees that nothing
  // remains. The first segment's 16 bytes are therefore 8 of header and 8 of value, and the second
  // segment has length 0.
  packet->getPacketInserter().insertLong(0, 7);  // exactly one buffer
  bintest::SinkStream sink;
  ASSERT_TRUE(packet->commit(&sink));
  const auto& segments = static_cast<Packet*>(packet)->segments();
  ASSERT_EQ(2u, segments.size());  // header in front of the full buffer, then an empty buffer
  EXPECT_EQ(16u, segments[0].length);
  EXPECT_EQ(0u, segments[1].length);
  packet->release();
  EXPECT_EQ(16u, sink.bytes.size());
  EXPECT_EQ(16u, PacketHeader::totalLength(sink.bytes.data()));
}

TEST(BinaryPacketInserterTest, WrongDirectionIsRefused) {
  Common::SmartPtr<PacketProtocol> p = protocol();
  DORVI::IPacket* out = p->createOutPacket(nullptr);
  try {
    // The refusal must leave the packet usable: it still answers calls and is released normally
    // below.
    out->getPacketExtractor();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot extract from a package that is to be sent", e.what());
  }
  EXPECT_TRUE(out->carriesMethodIds());
  EXPECT_STREQ("binary", p->getName());
  out->release();
}

TEST(BinaryPacketInserterTest, UnknownCharacterSetFailsOnFirstInserter) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "NO-SUCH-SET"));
  DORVI::IPacket* out = p->createOutPacket(nullptr);
  try {
    // The constructor and createOutPacket accept the unknown name; the error comes only here,
    // before any value is written. The packet exists by then and still has to be released.
    out->getPacketInserter();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("Unable to initialize charset converter", e.what());
  }
  out->release();
}

TEST(BinaryPacketInserterTest, BufferSizeBelowOneIsRefused) {
  // Zero would be a divisor in longestRun, and -1 would become 4294967295 as an unsigned 32-bit
  // size, so the constructor has to throw for both.
  for (int size : {0, -1}) {
    EXPECT_THROW(Common::SmartPtr<PacketProtocol>(new PacketProtocol(nullptr, size, "UTF-8")), InternalException)
        << size;
  }
}

// A skeleton as the object registry leaves it: activated under `id`, or not at all for 0.
class FakeSkeleton : public virtual DORVI::IObject, public virtual DORVI::BaseSkeletonObject {
public:
  explicit FakeSkeleton(int id) {
    // Id 0 skips setActivation, which gives the skeleton that an insert has to refuse.
    if (id != 0) setActivation(id, nullptr);
  }
  const int& objectId() const override { return BaseSkeletonObject::objectId(); }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other == this; }
  const char* getInterfaceName() const override { return "Fake"; }
  void notify(const int&, DORVI::IPacketExtractor&) override {}
  void invoke(const int&, DORVI::IPacketExtractor&, DORVI::IPacketInserter&) override {}
  int methodIdByName(const char*) override { return 0; }
};

// A stub: the id is the one its peer gave the object it stands for.
class FakeStub : public DORVI::IObject {
public:
  // Carries an id but does not derive from BaseSkeletonObject. The test gives it 17, the id of the
  // accepted skeleton, to show that a valid id alone is not enough.
  explicit FakeStub(int id) : id_(id) {}
  const int& objectId() const override { return id_; }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other == this; }

private:
  int id_;
};

TEST(BinaryPacketInserterTest, ObjectsTravelAsTheirIdAndOnlyActivatedSkeletonsAreTaken) {
  Common::SmartPtr<FakeSkeleton> active(new FakeSkeleton(17));
  EXPECT_EQ((Bytes{17, 0, 0, 0}), body([&](DORVI::IPacketInserter& i) { i.insertObject(0, active.get()); }));
  struct Case {
    const char* name;
    Common::SmartPtr<DORVI::IObject> object;
    const char* text;
  };
  const Case cases[] = {
      {"skeleton never activated", Common::SmartPtr<DORVI::IObject>(new FakeSkeleton(0)),
       "(skeleton) object has not been activated prior to inserting into the packet"},
      {"stub of a remote object", Common::SmartPtr<DORVI::IObject>(new FakeStub(17)),
       "only a skeleton of this process can be inserted into a packet as an object reference, not a stub of a "
       "remote object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes written;
    // Only InvalidUseException counts as the refusal; an exception of another type escapes and
    // fails the test. If nothing is thrown, the failure prints the bytes that were written.
    try {
      // Written after an Int member, so anything the refused reference put down would show.
      written = body([&](DORVI::IPacketInserter& i) {
        i.insertInt(0, 5);
        i.insertObject(1, c.object.get());
      });
      ADD_FAILURE() << "taken: " << ::testing::PrintToString(written);
    } catch (const DORVI::InvalidUseException& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
}

}  // namespace
}  // namespace BinaryEncoding

namespace BinaryEncoding {
namespace {

// Narrow texts travel as UTF-8 whatever the active set is; plain ASCII and converted texts alike.
TEST(BinaryPacketInserterTest, NarrowTextsAreConvertedFromTheActiveCharacterSet) {
  struct Case {
    const char* charSet;
    // A std::string because the UTF-16LE case contains a zero byte. Both of its bytes are below
    // 0x80, so without the asciiCompatible check they would pass for ASCII and travel as two bytes
    // instead of one.
    std::string text;
    Bytes utf8;
  };
  const Case cases[] = {
      {"ISO-8859-1", "\xe4x", {0xc3, 0xa4, 'x'}},
      {"ISO-8859-1", "plain", {'p', 'l', 'a', 'i', 'n'}},
      {"CP1252", "\x80", {0xe2, 0x82, 0xac}},
      {"UTF-8", "\xc3\xa4", {0xc3, 0xa4}},
      {"UTF-16LE", std::string("a\0", 2), {'a'}},  // not ASCII-compatible: always through the converter
  };
  for (const Case& c : cases) {
    Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, c.charSet));
    bintest::FnRecord r;
    r.storeFn = [&](DORVI::IPacketInserter& i) { i.insertString(0, c.text); };
    Bytes stored;
    p->storeRecord(&r, stored);
    Bytes expected(8, 0);
    // The count is that of the converted text: the single CP1252 byte 0x80 becomes three bytes of
    // UTF-8. One byte of the count is enough, as the texts here are far shorter than 256 bytes.
    expected[0] = static_cast<unsigned char>(c.utf8.size());
    expected.insert(expected.end(), c.utf8.begin(), c.utf8.end());
    EXPECT_EQ(expected, stored) << c.charSet;
    // Extraction must replace what the string held before, not append to it.
    std::string back = "old";
    r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractString(0, back); };
    p->loadRecord(&r, stored);
    EXPECT_EQ(c.text, back) << c.charSet;
  }
}

TEST(BinaryPacketInserterTest, TextsTheConvertersRefusePassThrough) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  bintest::FnRecord r;
  // Even with UTF-8 as the active set, a text that is not plain ASCII goes through the converter,
  // which thereby checks it. The byte 0xff occurs nowhere in valid UTF-8.
  r.storeFn = [](DORVI::IPacketInserter& i) { i.insertString(0, "bad \xff byte"); };
  Bytes stored;
  EXPECT_THROW(p->storeRecord(&r, stored), Common::CharSetConverter::MalformedCharacterException);
  std::string back;
  r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractString(0, back); };
  EXPECT_THROW(p->loadRecord(&r, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xff}),
               Common::CharSetConverter::MalformedCharacterException);
  std::wstring wide;
  r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractWString(0, wide); };
  // 0xc3 announces a second byte from 0x80 to 0xbf, and 0x28 is not one. The count of 2 is right,
  // so it is the text that is refused and not the length.
  EXPECT_THROW(p->loadRecord(&r, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0x28}),
               Common::CharSetConverter::MalformedCharacterException);
}

}  // namespace
}  // namespace BinaryEncoding
