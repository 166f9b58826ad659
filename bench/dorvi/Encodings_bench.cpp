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

#include "EncodingBenchSupport.h"

namespace {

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
