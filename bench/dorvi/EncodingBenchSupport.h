#pragma once

// What the encoding benchmarks share: a heap-allocation counter (replacing operator new, so include this
// header in exactly one source file of a benchmark program), the two records every encoding is measured
// on (a small typical record and a 64 KiB byte vector), a socket that takes everything and one that
// replays a packet's bytes.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DORVI/IRecord.h"
#include "net/IChannel.h"

namespace {

size_t allocations = 0;

}  // namespace

void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Sample : DORVI::IRecord {
  int id = 4711;
  int64_t dateTime = 1700000000123LL;
  std::string name = "sensor.north.temperature";
  double value = 21.75;
  std::vector<int> samples = {1, 2, 3, 4, 5, 6, 7, 8};
  bool flag = true;

  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractInt(0, id);
    e.extractLong(1, dateTime);
    e.extractString(2, name);
    e.extractDouble(3, value);
    e.extractIntVector(4, samples);
    e.extractBool(5, flag);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    i.insertInt(0, id);
    i.insertLong(1, dateTime);
    i.insertString(2, name);
    i.insertDouble(3, value);
    i.insertIntVector(4, samples);
    i.insertBool(5, flag);
    i.endRecord();
  }
  const char** getMemberNames() const override {
    static const char* n[] = {"id", "dateTime", "name", "value", "samples", "flag", ""};
    return n;
  }
  virtual ~Sample() {}
};

struct Blob : DORVI::IRecord {
  std::vector<unsigned char> data = std::vector<unsigned char>(65536, 0x5a);
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    e.extractByteVector(0, data);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(getMemberNames());
    i.insertByteVector(0, data);
    i.endRecord();
  }
  const char** getMemberNames() const override {
    static const char* n[] = {"data", ""};
    return n;
  }
  virtual ~Blob() {}
};

// A socket that takes everything; only counts.
class NullSink : public net::IWriteDataStream {
public:
  int send(int size, const void*) override {
    bytes += static_cast<size_t>(size);
    return size;
  }
  size_t bytes = 0;
};

// Replays one frame over and over, as a socket receiving the same packet each time.
class Replay : public net::IReadDataStream {
public:
  explicit Replay(std::vector<unsigned char> frame) : frame_(std::move(frame)) {}
  int recv(int size, void* buffer) override {
    size_t n = std::min(static_cast<size_t>(size), frame_.size() - pos_);
    std::memcpy(buffer, frame_.data() + pos_, n);
    pos_ += n;
    if (pos_ == frame_.size()) pos_ = 0;
    return static_cast<int>(n);
  }

private:
  std::vector<unsigned char> frame_;
  size_t pos_ = 0;
};

}  // namespace
