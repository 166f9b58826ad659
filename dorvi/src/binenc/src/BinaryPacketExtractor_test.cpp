/*
 * Checks the extractor by writing records through PacketProtocol and reading them back, and by
 * feeding it hand-made bodies that must fail. Two routes are used: storeRecord() and loadRecord()
 * on a plain byte vector, and a full packet that is committed to a sink stream and received again
 * from its bytes. The buffer size given to the protocol decides where values are split, so small
 * sizes drive the code that crosses segments. AllKinds brings its own load and store, while the
 * other tests put lambdas into a FnRecord.
 */
#include "BinaryPacketExtractor.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "BinaryInternalException.h"
#include "BinaryTestSupport.h"
#include "DORVI/BinaryPacketProtocol.h"

namespace BinaryEncoding {
namespace {

using Bytes = std::vector<unsigned char>;

// `a` is taken by value, so the caller's vector stays as it was and the joined bytes are returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A variant holding a one-element vector of variants, `depth` times over, around an empty variant.
Bytes nested(int depth) {
  Bytes b;
  // Each level puts 9 bytes down: tag 1 for a vector of variants, then the 8-byte count 1, lowest
  // byte first. A depth of 100 gives 901 bytes with the closing empty variant.
  for (int k = 0; k < depth; ++k) b = cat(b, {0x01, 1, 0, 0, 0, 0, 0, 0, 0});
  b.push_back(0x00);
  return b;
}

// Every kind once, so a round trip covers the whole table.
struct AllKinds : DORVI::IRecord {
  // The umlaut and the euro sign take several bytes in UTF-8, so this text needs a real
  // conversion, while the plain ASCII `s` below takes the short way.
  std::wstring ws = L"wide \u00e4\u20ac";
  std::string s = "narrow";
  bool b = true;
  unsigned char by = 0xfe;
  short sh = -12345;
  int i = 1244545235;
  int64_t l = 1244554344523234345LL;
  float f = 124.456f;
  double d = -634543543.2134543;
  DORVI::AnyW aw = DORVI::AnyW(std::vector<std::wstring>{L"x", L"\u00fc"});
  // Mixes scalars, a text and a vector inside a vector of variants, so the reader has to call
  // itself and come back to the right position after each element.
  DORVI::AnyA aa = DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA(int64_t(5)), DORVI::AnyA("t"),
                                                        DORVI::AnyA(std::vector<double>{1.5, 2.5})});
  // The empty text in the middle is just a count of zero and must not disturb its neighbours.
  std::vector<std::wstring> wsv = {L"a", L"", L"\u00e4"};
  std::vector<std::string> sv = {"one", "two"};
  std::vector<bool> bv = {true, false, true};
  std::vector<unsigned char> byv = {1, 2, 3};
  std::vector<short> shv = {-1, 2};
  std::vector<int> iv = {3, 2, 1};
  std::vector<int64_t> lv = {-5, 1LL << 40};
  std::vector<float> fv = {0.25f};
  std::vector<double> dv = {1e300, -0.0};
  // The empty variant consists of its tag byte alone, the smallest element a variant vector can
  // have.
  std::vector<DORVI::AnyW> awv = {DORVI::AnyW(short(2)), DORVI::AnyW()};
  std::vector<DORVI::AnyA> aav = {DORVI::AnyA(true), DORVI::AnyA(std::vector<unsigned char>{9})};
  // A record with one 8-byte member, used both as a single nested record and as the element of a
  // record vector.
  struct Inner : DORVI::IRecord {
    int64_t dateTime = 0;
    void load(DORVI::IPacketExtractor& e) override { e.beginRecord(getMemberNames()); e.extractLong(0, dateTime); e.endRecord(); }
    void store(DORVI::IPacketInserter& i) const override { i.beginRecord(getMemberNames()); i.insertLong(0, dateTime); i.endRecord(); }
    const char** getMemberNames() const override { static const char* n[] = {"dateTime", ""}; return n; }
    virtual ~Inner() {}
  };
  Inner nested;
  std::vector<Inner> records = std::vector<Inner>(3);

  // The calls must follow the same order as in store(), because the reader goes by position in the
  // body and not by index.
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractWString(0, ws); e.extractString(1, s); e.extractBool(2, b); e.extractByte(3, by);
    e.extractShort(4, sh); e.extractInt(5, i); e.extractLong(6, l); e.extractFloat(7, f); e.extractDouble(8, d);
    e.extractAnyW(9, aw); e.extractAnyA(10, aa); e.extractWStringVector(11, wsv); e.extractStringVector(12, sv);
    e.extractBoolVector(13, bv); e.extractByteVector(14, byv); e.extractShortVector(15, shv);
    e.extractIntVector(16, iv); e.extractLongVector(17, lv); e.extractFloatVector(18, fv);
    e.extractDoubleVector(19, dv); e.extractAnyWVector(20, awv); e.extractAnyAVector(21, aav);
    e.extractRecord(22, nested);
    size_t n = 0;
    // beginRecordVector() only reports the count. Sizing the vector and loading exactly that many
    // elements is the caller's part; one too few or too many would shift everything read after
    // them.
    e.beginRecordVector(23, n);
    records.resize(n);
    for (Inner& r : records) e.extractRecordElement(r);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& o) const override {
    o.beginRecord(getMemberNames());
    o.insertWString(0, ws); o.insertString(1, s); o.insertBool(2, b); o.insertByte(3, by);
    o.insertShort(4, sh); o.insertInt(5, i); o.insertLong(6, l); o.insertFloat(7, f); o.insertDouble(8, d);
    o.insertAnyW(9, aw); o.insertAnyA(10, aa); o.insertWStringVector(11, wsv); o.insertStringVector(12, sv);
    o.insertBoolVector(13, bv); o.insertByteVector(14, byv); o.insertShortVector(15, shv);
    o.insertIntVector(16, iv); o.insertLongVector(17, lv); o.insertFloatVector(18, fv);
    o.insertDoubleVector(19, dv); o.insertAnyWVector(20, awv); o.insertAnyAVector(21, aav);
    o.insertRecord(22, nested);
    // The count goes first, since the reader needs it before the first element.
    o.beginRecordVector(23, records.size());
    for (const Inner& r : records) o.insertRecordElement(r);
    o.endRecord();
  }
  const char** getMemberNames() const override {
    static const char* n[] = {"ws", "s", "b", "by", "sh", "i", "l", "f", "d", "aw", "aa", "wsv", "sv", "bv",
                              "byv", "shv", "iv", "lv", "fv", "dv", "awv", "aav", "nested", "records", ""};
    return n;
  }
  virtual ~AllKinds() {}

  // Floating-point members are compared exactly, because the encoding copies their bytes and
  // rounds nothing.
  void expectEqual(const AllKinds& o) const {
    EXPECT_EQ(ws, o.ws); EXPECT_EQ(s, o.s); EXPECT_EQ(b, o.b); EXPECT_EQ(by, o.by); EXPECT_EQ(sh, o.sh);
    EXPECT_EQ(i, o.i); EXPECT_EQ(l, o.l); EXPECT_EQ(f, o.f); EXPECT_EQ(d, o.d);
    EXPECT_TRUE(aw == o.aw); EXPECT_TRUE(aa == o.aa); EXPECT_EQ(wsv, o.wsv); EXPECT_EQ(sv, o.sv);
    EXPECT_EQ(bv, o.bv); EXPECT_EQ(byv, o.byv); EXPECT_EQ(shv, o.shv); EXPECT_EQ(iv, o.iv); EXPECT_EQ(lv, o.lv);
    EXPECT_EQ(fv, o.fv); EXPECT_EQ(dv, o.dv); EXPECT_EQ(awv.size(), o.awv.size());
    // A size mismatch reported by EXPECT_EQ does not end the function, so the loop is bounded by
    // both lengths.
    for (size_t k = 0; k < awv.size() && k < o.awv.size(); ++k) EXPECT_TRUE(awv[k] == o.awv[k]) << k;
    EXPECT_EQ(aav.size(), o.aav.size());
    for (size_t k = 0; k < aav.size() && k < o.aav.size(); ++k) EXPECT_TRUE(aav[k] == o.aav[k]) << k;
    EXPECT_EQ(nested.dateTime, o.nested.dateTime);
    // ASSERT_EQ leaves the function on a mismatch, which lets the loop below index both vectors by
    // one length.
    ASSERT_EQ(records.size(), o.records.size());
    for (size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k].dateTime, o.records[k].dateTime);
  }
};

// A fresh AllKinds has zero in these times, so a record that was never loaded cannot compare equal
// to the sample. The elements get -1, 999 and 1999, which also shows up swapped elements.
AllKinds sample() {
  AllKinds a;
  a.nested.dateTime = 1700000000123LL;
  for (size_t k = 0; k < a.records.size(); ++k) a.records[k].dateTime = static_cast<int64_t>(k) * 1000 - 1;
  return a;
}

// Every buffer size from tiny (every value split) to roomy gives the same bytes and the same record back,
// whether the record goes through a packet on a stream or is stored alone.
TEST(BinaryPacketExtractorTest, EveryKindRoundTripsAcrossBufferBoundaries) {
  const AllKinds source = sample();
  Bytes reference;
  // With size 1 no value wider than a byte fits in one buffer; 3, 7 and 11 do not line up with
  // 8-byte values, and 8 and 64 do.
  for (int size : {1, 3, 7, 8, 11, 64, 16384}) {
    Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, size, "UTF-8"));
    Bytes stored;
    p->storeRecord(&source, stored);
    // The first size supplies the reference, and the later ones must give the same bytes: where
    // buffers end must leave no trace in the encoding.
    if (reference.empty()) reference = stored;
    EXPECT_EQ(reference, stored) << size;

    AllKinds loaded;
    // Differs from the default text, so equality below shows that loading replaces what the target
    // held.
    loaded.s = "old content";
    p->loadRecord(&loaded, stored);
    source.expectEqual(loaded);

    DORVI::IPacket* out = p->createOutPacket(nullptr);
    // The second route: the record is stored into an outgoing packet, committed as a whole, and
    // the packet is released before its bytes are received again.
    source.store(out->getPacketInserter());
    bintest::SinkStream wire;
    ASSERT_TRUE(out->commit(&wire));
    out->release();
    Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
    bintest::SourceStream in(wire.bytes);
    DORVI::IPacket* packet = nullptr;
    ASSERT_TRUE(receiver->receiveData(&in, packet)) << size;
    AllKinds received;
    received.load(packet->getPacketExtractor());
    // The loaded record owns copies of its values, so it can still be compared once the packet's
    // buffers are gone.
    packet->release();
    source.expectEqual(received);
  }
}

// A byte vector spread over several buffers replaces whatever the target held, whether the target has to
// grow for it (bytes appended piece by piece) or not (bytes written over the old ones); read in parts, it
// comes as the buffers hold it, part after part, with no vector of its own.
TEST(BinaryPacketExtractorTest, ByteVectorAcrossBuffersReplacesTargetsOfEverySize) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 7, "UTF-8"));
  Bytes data(50);
  // Gives 1, 8, 15 and so on, wrapping at k = 37, where 260 becomes 4. As 7 and 256 share no
  // factor, the 50 values all differ, and a lost, repeated or misplaced byte is noticed.
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(k * 7 + 1);
  bintest::FnRecord r;
  r.storeFn = [&](DORVI::IPacketInserter& i) {
    i.insertByte(0, 9);  // the vector starts inside a buffer
    i.insertByteVector(1, data);
    i.insertInt(2, 77);  // and what follows it still reads back
  };
  DORVI::IPacket* out = p->createOutPacket(nullptr);
  r.store(out->getPacketInserter());
  bintest::SinkStream wire;
  ASSERT_TRUE(out->commit(&wire));
  out->release();
  // Marks the extra round that reads in parts; no real target size can be mistaken for it.
  const size_t inParts = SIZE_MAX;
  // Targets of 0 and 3 bytes must grow to 50 and take the appending path. Those of 50 and 80 are
  // overwritten in place, the last one being cut down to 50.
  for (size_t before : {size_t{0}, size_t{3}, size_t{50}, size_t{80}, inParts}) {
    // The filler 0xee occurs nowhere in `data`, so an old byte left behind would make the
    // comparison fail.
    Bytes target(before == inParts ? 0 : before, 0xee);
    int after = 0;
    size_t parts = 0;
    r.loadFn = [&](DORVI::IPacketExtractor& e) {
      unsigned char b;
      e.extractByte(0, b);
      if (before == inParts) {
        e.extractByteVectorParts(
            1, [&](size_t size) { EXPECT_EQ(data.size(), size); },
            [&](const unsigned char* from, size_t n) {
              // A part is never empty, and it cannot be longer than the 7-byte buffer it lies in.
              EXPECT_GT(n, 0u);
              EXPECT_LE(n, 7u);
              // The bytes are copied here because `from` points into the packet's own buffers,
              // which are given up on release.
              target.insert(target.end(), from, from + n);
              ++parts;
            });
      } else {
        e.extractByteVector(1, target);
      }
      e.extractInt(2, after);
    };
    Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
    // Each round reads the same sent bytes again through a new receiver and a new stream.
    bintest::SourceStream in(wire.bytes);
    DORVI::IPacket* packet = nullptr;
    ASSERT_TRUE(receiver->receiveData(&in, packet));
    r.load(packet->getPacketExtractor());
    packet->release();
    EXPECT_EQ(data, target) << before;
    EXPECT_EQ(77, after) << before;
    if (before == inParts) {
      // Parts of at most 7 bytes cannot cover 50 bytes in fewer than 8 calls; the integer division
      // asks for at least 7.
      EXPECT_GE(parts, data.size() / 7);
    }
  }
}

TEST(BinaryPacketExtractorTest, LongStartingThreeBytesBeforeBufferEndReadsBack) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16, "UTF-8"));
  bintest::FnRecord r;
  r.storeFn = [](DORVI::IPacketInserter& i) {
    i.insertInt(0, 1);
    i.insertInt(1, 2);
    i.insertShort(2, 3);
    i.insertByte(3, 4);
    // The eight bytes of this value all differ, so pieces joined in the wrong order would give
    // another number.
    i.insertLong(4, -0x123456789abcdefLL);  // bytes 13..20 of a 16-byte buffer
  };
  Bytes stored;
  p->storeRecord(&r, stored);
  int64_t back = 0;
  r.loadFn = [&](DORVI::IPacketExtractor& e) {
    // The leading members are read only to bring the position to the long; their values are not
    // checked.
    int i;
    short s;
    unsigned char b;
    e.extractInt(0, i);
    e.extractInt(1, i);
    e.extractShort(2, s);
    e.extractByte(3, b);
    e.extractLong(4, back);
  };
  p->loadRecord(&r, stored);
  EXPECT_EQ(-0x123456789abcdefLL, back);
}

// Bodies that end early or promise more than they hold fail the same way, before anything is sized for
// the promise; bad variant tags fail with the variant's own texts.
TEST(BinaryPacketExtractorTest, ShortOrLyingBodiesAreRefused) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16384, "UTF-8"));
  using Load = std::function<void(DORVI::IPacketExtractor&)>;
  // Read lowest byte first, this is the count 2^63 - 1. Nothing follows it in the body, so
  // whatever the element width, the count exceeds what is left.
  const Bytes huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  struct Case {
    const char* name;
    Bytes bytes;
    Load load;
    std::string text;
  };
  // These targets live outside the cases because the lambdas hold references to them and run only
  // in the loop below.
  std::vector<int> iv;
  std::vector<std::string> sv;
  std::vector<bool> bv;
  std::vector<DORVI::AnyA> av;
  std::string s;
  DORVI::AnyA a;
  // Starts with a value in it, so that finding it empty at the end shows the failed load cleared
  // it.
  DORVI::AnyA bad(5);
  DORVI::AnyW w;
  // Three kinds of failure: the body ends inside a value, a count exceeds the remaining bytes, or
  // a variant is refused for its tag or its depth. The int vector of 2 has 5 bytes left after its
  // count, room for one int only.
  const Case cases[] = {
      {"Int from 3 bytes", {1, 2, 3}, [](DORVI::IPacketExtractor& e) { int i; e.extractInt(0, i); },
       "packet buffer exhausted"},
      {"Long from nothing", {}, [](DORVI::IPacketExtractor& e) { int64_t l; e.extractLong(0, l); },
       "packet buffer exhausted"},
      {"String longer than body", {5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'},
       [&](DORVI::IPacketExtractor& e) { e.extractString(0, s); }, "packet buffer exhausted"},
      {"String of 2^63 bytes", huge, [&](DORVI::IPacketExtractor& e) { e.extractString(0, s); },
       "packet buffer exhausted"},
      {"Int vector of 2^63", huge, [&](DORVI::IPacketExtractor& e) { e.extractIntVector(0, iv); },
       "packet buffer exhausted"},
      {"Int vector of 2 with 5 bytes", {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},
       [&](DORVI::IPacketExtractor& e) { e.extractIntVector(0, iv); }, "packet buffer exhausted"},
      {"String vector of 2^63", huge, [&](DORVI::IPacketExtractor& e) { e.extractStringVector(0, sv); },
       "packet buffer exhausted"},
      {"Bool vector of 2^63", huge, [&](DORVI::IPacketExtractor& e) { e.extractBoolVector(0, bv); },
       "packet buffer exhausted"},
      {"variant vector of 2^63", huge, [&](DORVI::IPacketExtractor& e) { e.extractAnyAVector(0, av); },
       "packet buffer exhausted"},
      {"record vector of 2^63", huge,
       [](DORVI::IPacketExtractor& e) { size_t n; e.beginRecordVector(0, n); }, "packet buffer exhausted"},
      {"variant Double vector of 2^63", cat({29}, huge), [&](DORVI::IPacketExtractor& e) { e.extractAnyA(0, a); },
       "packet buffer exhausted"},
      {"variant tag 36", {36}, [&](DORVI::IPacketExtractor& e) { e.extractAnyA(0, bad); },
       "init with invalid primitive type"},
      {"variant tag 2", {2}, [&](DORVI::IPacketExtractor& e) { e.extractAnyW(0, w); },
       "init with invalid container type"},
      {"variant nested 100 deep", nested(100), [&](DORVI::IPacketExtractor& e) { e.extractAnyA(0, a); },
       "variant nesting too deep"},
  };
  for (const Case& c : cases) {
    // All cases go through the same protocol object, so it has to stay usable after a load that
    // threw.
    bintest::FnRecord r;
    r.loadFn = c.load;
    try {
      p->loadRecord(&r, c.bytes);
      // Reached only when the load did not throw, which counts as a failure of that case.
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(c.text, e.what()) << c.name;
    }
  }
  EXPECT_EQ(0, bad.type());  // a bad tag leaves the variant empty
}

TEST(BinaryPacketExtractorTest, NestedVariantsWithinTheLimitRoundTrip) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  DORVI::AnyA v(7);
  // Wraps the number in 64 vectors, the most that is allowed. The outermost is read at depth 0 and
  // the innermost at 63; the int itself sits at depth 64, where only a further vector would be
  // refused.
  for (int k = 0; k < PacketExtractor::kMaxAnyDepth; ++k) v = DORVI::AnyA(std::vector<DORVI::AnyA>{v});
  bintest::FnRecord r;
  r.storeFn = [&](DORVI::IPacketInserter& i) { i.insertAnyA(0, v); };
  Bytes stored;
  p->storeRecord(&r, stored);
  DORVI::AnyA back;
  r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractAnyA(0, back); };
  p->loadRecord(&r, stored);
  EXPECT_TRUE(v == back);
}

TEST(BinaryPacketExtractorTest, LoadRecordIgnoresTrailingBytesAndStoreRecordAppends) {
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 64, "UTF-8"));
  bintest::FnRecord r;
  r.storeFn = [](DORVI::IPacketInserter& i) { i.insertInt(0, 42); };
  // The byte already there must survive, with the four bytes of 42 placed behind it.
  Bytes stored = {0xaa};
  p->storeRecord(&r, stored);
  EXPECT_EQ((Bytes{0xaa, 42, 0, 0, 0}), stored);
  int back = 0;
  r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractInt(0, back); };
  // The int takes the first four bytes. The reader does not ask for the body to be used up, so the
  // two bytes behind it raise no error.
  p->loadRecord(&r, Bytes{7, 0, 0, 0, 0xee, 0xee});
  EXPECT_EQ(7, back);
}

}  // namespace
}  // namespace BinaryEncoding
