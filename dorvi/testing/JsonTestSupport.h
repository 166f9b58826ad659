/*
 * Drives a packet protocol without a connection, from records to text and back. A record passes
 * its members by index between beginRecord and endRecord, and an index has to mean the same member
 * in store, in load and in the name table. packetText commits an out packet into a SinkStream,
 * while receiveAll and receiveOne feed text from a SourceStream to a receiver. The protocol is a
 * parameter, so text written by one can be read by the other. Packets obtained here have to be
 * released, which packetText does by hand and Received in its destructor.
 */
#pragma once

// Helpers for the tests of the two JSON encodings: records with named members, and whole packets written
// to text or received from text through the encodings' own receivers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BinaryTestSupport.h"
#include "DORVI/BasicAny.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/IPacketReceiver.h"
#include "DORVI/IRecord.h"

namespace jsontest {

using Bytes = std::vector<unsigned char>;

// A record whose member names and store/load are given by the test.
class NamedRecord : public DORVI::IRecord {
public:
  // The table is handed out as a bare pointer without a length, so an empty name ends it, as in
  // Point and Sample. Only the pointers are kept: the names must outlive the record, as string
  // literals do.
  explicit NamedRecord(std::vector<const char*> names) : names_(std::move(names)) { names_.push_back(""); }
  // Left empty, it gives a record that begins and ends without members; the same holds for loadFn.
  std::function<void(DORVI::IPacketInserter&)> storeFn;
  std::function<void(DORVI::IPacketExtractor&)> loadFn;
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    if (loadFn) loadFn(e);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    if (storeFn) storeFn(i);
    i.endRecord();
  }
  // In a const method data() yields pointers to const, and the cast only takes that off again.
  // names_ does not change after construction, so the result stays valid as long as the record.
  const char** getMemberNames() const override { return const_cast<const char**>(names_.data()); }
  virtual ~NamedRecord() {}

private:
  std::vector<const char*> names_;
};

// A point: the element type of record sequences.
struct Point : DORVI::IRecord {
  int x = 0;
  std::string label;
  Point() = default;
  Point(int x_, std::string label_) : x(x_), label(std::move(label_)) {}
  Point(const Point&) = default;
  Point& operator=(const Point&) = default;
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractInt(0, x);
    e.extractString(1, label);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    i.insertInt(0, x);
    i.insertString(1, label);
    i.endRecord();
  }
  const char** getMemberNames() const override {
    static const char* n[] = {"x", "label", ""};
    return n;
  }
  bool operator==(const Point& o) const { return x == o.x && label == o.label; }
  virtual ~Point() {}
};

// One member of every kind, for round trips and for reading one encoding's text with the other.
struct Sample : DORVI::IRecord {
  // U+00FC and U+00DF take two bytes in UTF-8 and U+20AC takes three.
  std::wstring wide = L"gr\u00fc\u00dfe \u20ac";
  // The two bytes c3 a9 are one character in UTF-8, and the quotes and the line feed can stand in
  // JSON text only as escapes.
  std::string narrow = "caf\xc3\xa9 \"quoted\"\n";
  bool flag = true;
  // Above 127, so a detour through a signed char would bring it back as -56.
  unsigned char byte = 200;
  short shortValue = -12345;
  int intValue = -2000000000;
  // Beyond 2^53: a detour through double would round it up to 9223372036854775808, which no
  // int64_t holds.
  int64_t longValue = INT64_MAX;
  float floatValue = 0.1f;
  // Needs 17 significant digits; written with 15 it would read back as 0.3, a different double.
  double doubleValue = 0.30000000000000004;
  Point point{};
  DORVI::AnyA anyA = DORVI::AnyA(std::string("text"));
  DORVI::AnyW anyW = DORVI::AnyW(true);
  std::vector<std::wstring> wides = {L"a", L"\u00e4"};
  std::vector<std::string> narrows = {"x", ""};
  std::vector<bool> bools = {true, false, true};
  Bytes bytes = {0, 1, 2, 254, 255};
  std::vector<short> shorts = {-1, 32767};
  std::vector<int> ints = {3, 2, 1};
  // 4294967296 is 2^32, which cut to 32 bits would become 0.
  std::vector<int64_t> longs = {INT64_MIN, 4294967296LL};
  std::vector<float> floats = {1.5f, -0.25f};
  std::vector<double> doubles = {1e300, -2.5e-300};
  std::vector<DORVI::AnyW> anyWs = {DORVI::AnyW(), DORVI::AnyW(std::wstring(L"w"))};
  std::vector<DORVI::AnyA> anyAs = {DORVI::AnyA(false)};
  std::vector<Point> points = {Point{1, "one"}, Point{2, "two"}};

  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractWString(0, wide);
    e.extractString(1, narrow);
    e.extractBool(2, flag);
    e.extractByte(3, byte);
    e.extractShort(4, shortValue);
    e.extractInt(5, intValue);
    e.extractLong(6, longValue);
    e.extractFloat(7, floatValue);
    e.extractDouble(8, doubleValue);
    e.extractRecord(9, point);
    e.extractAnyA(10, anyA);
    e.extractAnyW(11, anyW);
    e.extractWStringVector(12, wides);
    e.extractStringVector(13, narrows);
    e.extractBoolVector(14, bools);
    e.extractByteVector(15, bytes);
    e.extractShortVector(16, shorts);
    e.extractIntVector(17, ints);
    e.extractLongVector(18, longs);
    e.extractFloatVector(19, floats);
    e.extractDoubleVector(20, doubles);
    e.extractAnyWVector(21, anyWs);
    e.extractAnyAVector(22, anyAs);
    size_t count = 0;
    // The count comes first and the elements follow in order, so the list is sized before any
    // element is read. Assigning fresh points also drops the old contents: with a count of 1 the
    // two default points are replaced by one.
    e.beginRecordVector(23, count);
    points.assign(count, Point{});
    for (Point& p : points) e.extractRecordElement(p);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    i.insertWString(0, wide);
    i.insertString(1, narrow);
    i.insertBool(2, flag);
    i.insertByte(3, byte);
    i.insertShort(4, shortValue);
    i.insertInt(5, intValue);
    i.insertLong(6, longValue);
    i.insertFloat(7, floatValue);
    i.insertDouble(8, doubleValue);
    i.insertRecord(9, point);
    i.insertAnyA(10, anyA);
    i.insertAnyW(11, anyW);
    i.insertWStringVector(12, wides);
    i.insertStringVector(13, narrows);
    i.insertBoolVector(14, bools);
    i.insertByteVector(15, bytes);
    i.insertShortVector(16, shorts);
    i.insertIntVector(17, ints);
    i.insertLongVector(18, longs);
    i.insertFloatVector(19, floats);
    i.insertDoubleVector(20, doubles);
    i.insertAnyWVector(21, anyWs);
    i.insertAnyAVector(22, anyAs);
    i.beginRecordVector(23, points.size());
    for (const Point& p : points) i.insertRecordElement(p);
    i.endRecord();
  }
  const char** getMemberNames() const override {
    // The position is the index used in load and store, from 0 for "wide" to 23 for "points". A
    // new member needs its name, its insert and its extract at the same place.
    static const char* n[] = {"wide",   "narrow", "flag",   "byte",  "shortValue", "intValue", "longValue",
                              "floatValue", "doubleValue", "point", "anyA", "anyW", "wides", "narrows",
                              "bools",  "bytes",  "shorts", "ints",  "longs",      "floats",   "doubles",
                              "anyWs",  "anyAs",  "points", ""};
    return n;
  }
  virtual ~Sample() {}
};

// The bytes a packet of the protocol sends after `fill` wrote into its inserter.
inline std::string packetText(DORVI::IPacketProtocol& protocol,
                              const std::function<void(DORVI::IPacketInserter&)>& fill) {
  DORVI::IPacket* packet = protocol.createOutPacket(nullptr);
  std::string text;
  try {
    fill(packet->getPacketInserter());
    bintest::SinkStream sink;
    // A failed commit marks the test as failed but does not leave the function, so the packet is
    // still released below.
    EXPECT_TRUE(packet->commit(&sink));
    text.assign(sink.bytes.begin(), sink.bytes.end());
  } catch (...) {
    // `fill` is the test's code and may throw, so the packet is given back before the exception
    // goes on.
    packet->release();
    throw;
  }
  packet->release();
  return text;
}

// The bytes of a packet holding the record as its members (as the core writes call arguments).
inline std::string recordPacketText(DORVI::IPacketProtocol& protocol, const DORVI::IRecord& record) {
  return packetText(protocol, [&](DORVI::IPacketInserter& i) { record.store(i); });
}

// Owns a received packet.
struct Received {
  // A copy would hold the same pointer and release it a second time, so an instance is passed by
  // reference, as in receiveOne.
  DORVI::IPacket* packet = nullptr;
  ~Received() {
    if (packet) packet->release();
  }
  DORVI::IPacketExtractor& extractor() { return packet->getPacketExtractor(); }
};

// Receives every packet in the text through a receiver of the protocol, `perRead` bytes per read (0: as
// many as the ring takes).
inline size_t receiveAll(DORVI::IPacketProtocol& protocol, const std::string& text,
                                           size_t perRead = 0,
                                           const std::function<void(DORVI::IPacket*)>& each = nullptr) {
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
  bintest::SourceStream in(Bytes(text.begin(), text.end()), perRead);
  size_t got = 0;
  auto take = [&](DORVI::IPacket* p) {
    // Releases the packet when the lambda ends, also when `each` throws. The pointer given to
    // `each` is thus borrowed for the call.
    Received r{p};
    if (each) each(p);
    ++got;
  };
  // Ends when the input is used up; the cap ends the loop for a receiver that stops consuming
  // bytes.
  for (int event = 0; event < 10000000 && in.left() > 0; ++event) {
    DORVI::IPacket* packet = nullptr;
    if (receiver->receiveData(&in, packet)) {
      take(packet);
      packet = nullptr;
      // One read may bring several packets. They are drained here, because the outer loop stops
      // once the stream is empty and packets still waiting in the receiver would not be counted.
      while (receiver->receiveNextPacket(packet)) {
        take(packet);
        packet = nullptr;
      }
    }
  }
  return got;
}

// The one packet the text holds.
inline void receiveOne(DORVI::IPacketProtocol& protocol, const std::string& text, Received& out) {
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
  bintest::SourceStream in(Bytes(text.begin(), text.end()));
  // A single receiveData call has to yield the packet. ASSERT_TRUE needs a void function, hence
  // the out parameter, and leaves only this function: the caller runs on after a failure.
  ASSERT_TRUE(receiver->receiveData(&in, out.packet)) << text;
}

}  // namespace jsontest
