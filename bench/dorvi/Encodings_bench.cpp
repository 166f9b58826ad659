// The three packet encodings side by side in one run: encode + commit of a packet, and receive + decode,
// for the records of the binary encoding's benchmark (a small typical record and a 64 KiB byte vector).
// "binary" is the anchor. Counters: records per second (items), wire bytes per record, bytes per second of
// wire data and heap allocations per operation once everything is warm.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IRecord.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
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

// The same records, with the same values, as the binary encoding's benchmark.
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

class NullSink : public net::IWriteDataStream {
public:
  int send(int size, const void*) override {
    bytes += static_cast<size_t>(size);
    return size;
  }
  size_t bytes = 0;
};

// Replays one packet's bytes over and over, as a socket receiving the same packet each time.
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

enum Encoding { Binary, Json, RapidJson };

Common::SmartPtr<DORVI::IPacketProtocol> protocol(Encoding e) {
  switch (e) {
    case Binary: return new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8");
    case Json: return new JsonEncoding::PacketProtocol(nullptr, "UTF-8");
    default: return new RapidJsonEncoding::PacketProtocol(nullptr, "UTF-8");
  }
}

template <class Record, Encoding E>
void BM_EncodeCommit(benchmark::State& state) {
  auto p = protocol(E);
  Record record;
  NullSink sink;
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    DORVI::IPacket* packet = p->createOutPacket(nullptr);
    record.store(packet->getPacketInserter());
    packet->commit(&sink);
    packet->release();
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["wire_bytes"] = static_cast<double>(sink.bytes / state.iterations());
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

template <class Record, Encoding E>
void BM_ReceiveDecode(benchmark::State& state) {
  auto p = protocol(E);
  std::vector<unsigned char> frame;
  {
    struct Collect : net::IWriteDataStream {
      std::vector<unsigned char>* out;
      int send(int size, const void* d) override {
        out->insert(out->end(), static_cast<const unsigned char*>(d), static_cast<const unsigned char*>(d) + size);
        return size;
      }
    } collect;
    collect.out = &frame;
    Record source;
    DORVI::IPacket* packet = p->createOutPacket(nullptr);
    source.store(packet->getPacketInserter());
    packet->commit(&collect);
    packet->release();
  }
  Replay wire(frame);
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  Record target;
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    DORVI::IPacket* packet = nullptr;
    // The JSON receivers keep further packets of one read buffered; they come first.
    if (!receiver->receiveNextPacket(packet)) {
      while (!receiver->receiveData(&wire, packet)) {
      }
    }
    target.load(packet->getPacketExtractor());
    packet->release();
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["wire_bytes"] = static_cast<double>(frame.size());
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

BENCHMARK_TEMPLATE(BM_EncodeCommit, Sample, Binary);
BENCHMARK_TEMPLATE(BM_EncodeCommit, Sample, Json);
BENCHMARK_TEMPLATE(BM_EncodeCommit, Sample, RapidJson);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Sample, Binary);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Sample, Json);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Sample, RapidJson);
BENCHMARK_TEMPLATE(BM_EncodeCommit, Blob, Binary);
BENCHMARK_TEMPLATE(BM_EncodeCommit, Blob, Json);
BENCHMARK_TEMPLATE(BM_EncodeCommit, Blob, RapidJson);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Blob, Binary);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Blob, Json);
BENCHMARK_TEMPLATE(BM_ReceiveDecode, Blob, RapidJson);

}  // namespace
