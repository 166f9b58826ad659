// The binary encoding's hot paths: encode + commit of a packet, and receive + decode, for a small typical
// record (about 100 bytes on the wire) and a 64 KiB byte vector; protobuf serialising and parsing the same
// data in the same run is the anchor. Counters: bytes per second of wire data and heap allocations per
// operation once everything is warm.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IRecord.h"
#include "bench_record.pb.h"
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

Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol() {
  return Common::SmartPtr<BinaryEncoding::PacketProtocol>(new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8"));
}

template <class Record>
void BM_Binary_EncodeCommit(benchmark::State& state) {
  auto p = protocol();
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
  state.counters["wire_bytes"] = static_cast<double>(sink.bytes / state.iterations());
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

template <class Record>
void BM_Binary_ReceiveDecode(benchmark::State& state) {
  auto p = protocol();
  Record source;
  NullSink unused;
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
    while (!receiver->receiveData(&wire, packet)) {
    }
    target.load(packet->getPacketExtractor());
    packet->release();
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void fill(dorvibench::Sample& m) {
  Sample s;
  m.set_id(s.id);
  m.set_date_time(s.dateTime);
  m.set_name(s.name);
  m.set_value(s.value);
  for (int v : s.samples) m.add_samples(v);
  m.set_flag(s.flag);
}

void fill(dorvibench::Blob& m) { m.set_data(std::string(65536, 0x5a)); }

template <class Message>
void BM_Protobuf_Serialize(benchmark::State& state) {
  Message m;
  fill(m);
  std::string out;
  size_t allocs = 0, bytes = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    out.clear();
    m.SerializeToString(&out);
    bytes += out.size();
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

template <class Message>
void BM_Protobuf_Parse(benchmark::State& state) {
  Message m;
  fill(m);
  const std::string wire = m.SerializeAsString();
  Message target;
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    target.ParseFromString(wire);
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(wire.size() * state.iterations()));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Binary_EncodeCommit, Sample);
BENCHMARK_TEMPLATE(BM_Protobuf_Serialize, dorvibench::Sample);
BENCHMARK_TEMPLATE(BM_Binary_ReceiveDecode, Sample);
BENCHMARK_TEMPLATE(BM_Protobuf_Parse, dorvibench::Sample);
BENCHMARK_TEMPLATE(BM_Binary_EncodeCommit, Blob);
BENCHMARK_TEMPLATE(BM_Protobuf_Serialize, dorvibench::Blob);
BENCHMARK_TEMPLATE(BM_Binary_ReceiveDecode, Blob);
BENCHMARK_TEMPLATE(BM_Protobuf_Parse, dorvibench::Blob);

}  // namespace
