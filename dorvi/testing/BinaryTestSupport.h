#pragma once

// Test doubles for the binary encoding's tests: byte streams that take or give a limited number of bytes
// per call, and a record made of two functions.

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRecord.h"
#include "net/IChannel.h"

namespace bintest {

// Takes at most `perCall` bytes per send (0: everything).
class SinkStream : public net::IWriteDataStream {
public:
  explicit SinkStream(size_t perCall = 0) : perCall_(perCall) {}
  int send(int size, const void* data) override {
    ++calls;
    const size_t n = perCall_ ? std::min<size_t>(perCall_, static_cast<size_t>(size)) : static_cast<size_t>(size);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return static_cast<int>(n);
  }
  std::vector<unsigned char> bytes;
  int calls = 0;

private:
  size_t perCall_;
};

// Gives at most `perCall` bytes per recv (0: as many as asked); -1 once the bytes are used up, as a
// non-blocking socket with nothing to read does.
class SourceStream : public net::IReadDataStream {
public:
  explicit SourceStream(std::vector<unsigned char> bytes, size_t perCall = 0)
      : bytes_(std::move(bytes)), perCall_(perCall) {}
  int recv(int size, void* buffer) override {
    if (pos_ == bytes_.size()) return -1;
    size_t n = std::min<size_t>(static_cast<size_t>(size), bytes_.size() - pos_);
    if (perCall_) n = std::min(n, perCall_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  void append(const std::vector<unsigned char>& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  size_t left() const { return bytes_.size() - pos_; }

private:
  std::vector<unsigned char> bytes_;
  size_t pos_ = 0;
  size_t perCall_;
};

// A record whose store and load are given as functions.
class FnRecord : public DORVI::IRecord {
public:
  std::function<void(DORVI::IPacketInserter&)> storeFn;
  std::function<void(DORVI::IPacketExtractor&)> loadFn;
  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(names());
    if (loadFn) loadFn(e);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter& i) const override {
    i.beginRecord(names());
    if (storeFn) storeFn(i);
    i.endRecord();
  }
  const char** getMemberNames() const override { return names(); }
  virtual ~FnRecord() {}

private:
  static const char** names() {
    static const char* n[] = {"value", ""};
    return n;
  }
};

}  // namespace bintest
