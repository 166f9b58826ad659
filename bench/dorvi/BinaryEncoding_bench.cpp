// The binary encoding's hot paths: encode + commit of a packet, and receive + decode, for a small typical
// record (about 100 bytes on the wire) and a 64 KiB byte vector; protobuf serialising and parsing the same
// data in the same run is the anchor. Counters: bytes per second of wire data and heap allocations per
// operation once everything is warm.
// Receive + decode takes the binary frame from a stream (as from a socket) into the packet and decodes it;
// its like-for-like anchor, BM_Protobuf_ReceiveParse, takes a length-prefixed protobuf message from the same
// kind of stream into a buffer and parses it. BM_Protobuf_Parse parses a message already in memory (no
// receive step).
// Encode + commit ends with the frame handed to a socket; its like-for-like anchor, BM_Protobuf_SerializeSend,
// writes the 4-byte length and the message into a buffer kept from call to call (sized once, so it is not
// filled with zeros first) and hands that to the same socket. BM_Protobuf_Serialize is SerializeToString
// alone, into a string cleared each time (which zero-fills it before writing).
// The 64 KiB figures of both sides are mostly memmove. On processors where glibc copies such runs with
// "rep movsb", a copy whose destination lies a few bytes after its source modulo 4096 can take over ten
// times as long, so a figure may change with nothing but where the heap put a buffer. To compare the
// encodings rather than heap layouts, run once as is and once with
// GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2097152 (vector copies up to 2 MiB), and give both.
// Even vector copies run some 10-20% slower or faster with where source and destination fall in a cache
// line and in a 4 KiB page, so the receive benchmarks take an argument: the bytes of a block allocated
// after the stream's frame and the target record and before the buffers received into, which moves those
// buffers against both. Compare the two sides over the same set of these layouts, not at one.
// The replayed stream's recv is a plain call; a connection's is a system call. The Socket variants of both
// receive benchmarks take the same frame from a loopback tcp connection instead: each operation sends the
// frame whole on one end (one send, the same for both) and receives it from the other. Their recvs/op
// counter is the system calls a frame costs each side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IRecord.h"
#include "bench_record.pb.h"
#include "net/IChannel.h"

#include "EncodingBenchSupport.h"
#include "LoopbackSockets.h"

#include <unistd.h>

namespace {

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

// A loopback tcp connection carrying one frame per operation: put() sends it whole on one end, recv reads
// the other. Every wait is bounded (5 s a send or receive); a failed or timed-out recv sets `failed`.
class LoopbackWire : public net::IReadDataStream {
public:
  explicit LoopbackWire(std::vector<unsigned char> frame) : frame_(std::move(frame)) {
    int port = 0;
    const int listener = listenLoopback(port, 1);
    setSocketBuffers(listener);  // inherited by the accepted end before the window is set up
    out_ = connectLoopback(port, 5);
    in_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    setSocketBuffers(out_);
    timeval tv{5, 0};
    setsockopt(in_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~LoopbackWire() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  bool put() {
    for (size_t at = 0; at < frame_.size();) {
      const ssize_t n = ::send(out_, frame_.data() + at, frame_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  int recv(int size, void* buffer) override {
    ++calls;
    const ssize_t n = ::recv(in_, buffer, static_cast<size_t>(size), 0);
    if (n <= 0) failed = true;
    return n > 0 ? static_cast<int>(n) : -1;
  }
  size_t calls = 0;
  bool failed = false;

private:
  std::vector<unsigned char> frame_;
  int in_ = -1;
  int out_ = -1;
};

// What a receive benchmark does with its wire around each operation: a replayed frame is always there; the
// loopback connection is sent the frame first.
bool deliver(Replay&) { return true; }
bool deliver(LoopbackWire& wire) { return wire.put(); }
bool broken(const Replay&) { return false; }
bool broken(const LoopbackWire& wire) { return wire.failed; }
void countRecvs(benchmark::State&, const Replay&) {}
void countRecvs(benchmark::State& state, const LoopbackWire& wire) {
  state.counters["recvs/op"] = static_cast<double>(wire.calls) / static_cast<double>(state.iterations());
}

template <class Record, class Wire = Replay>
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
  Wire wire(frame);
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  Record target;
  const std::vector<unsigned char> layout(static_cast<size_t>(state.range(0)));
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    if (!deliver(wire)) {
      state.SkipWithError("send failed");
      break;
    }
    DORVI::IPacket* packet = nullptr;
    while (!receiver->receiveData(&wire, packet) && !broken(wire)) {
    }
    if (broken(wire)) {
      if (packet) packet->release();
      state.SkipWithError("receive failed");
      break;
    }
    target.load(packet->getPacketExtractor());
    packet->release();
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  countRecvs(state, wire);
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

// A protobuf message as a stream carries it (a 4-byte length, then the message), written into one buffer and
// sent as binary packets are.
template <class Message>
void BM_Protobuf_SerializeSend(benchmark::State& state) {
  Message m;
  fill(m);
  NullSink sink;
  std::string out;
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    const uint32_t length = static_cast<uint32_t>(m.ByteSizeLong());
    out.resize(4 + length);
    std::memcpy(&out[0], &length, 4);
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&out[4]));
    if (sink.send(static_cast<int>(out.size()), out.data()) != static_cast<int>(out.size())) {
      state.SkipWithError("send failed");
    }
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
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

// A protobuf message as a stream carries it: a 4-byte length, then the message; received as binary packets
// are (the length, then the body into a buffer kept from call to call) and parsed from that buffer.
template <class Message, class Wire = Replay>
void BM_Protobuf_ReceiveParse(benchmark::State& state) {
  Message m;
  fill(m);
  const std::string body = m.SerializeAsString();
  std::vector<unsigned char> frame(4 + body.size());
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  Wire wire(frame);
  std::string buffer;
  Message target;
  fill(target);  // holds its bytes before the layout block, as the binary record does from its construction
  const std::vector<unsigned char> layout(static_cast<size_t>(state.range(0)));
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = allocations;
    if (!deliver(wire)) {
      state.SkipWithError("send failed");
      break;
    }
    uint32_t announced = 0;
    int got = 0;
    while (got < 4 && !broken(wire)) got += std::max(0, wire.recv(4 - got, reinterpret_cast<char*>(&announced) + got));
    buffer.resize(announced);
    size_t at = 0;
    while (at < announced && !broken(wire)) {
      at += static_cast<size_t>(std::max(0, wire.recv(static_cast<int>(announced - at), &buffer[at])));
    }
    if (broken(wire)) {
      state.SkipWithError("receive failed");
      break;
    }
    if (!target.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()))) state.SkipWithError("parse failed");
    allocs += allocations - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  countRecvs(state, wire);
}

BENCHMARK_TEMPLATE(BM_Binary_EncodeCommit, Sample);
BENCHMARK_TEMPLATE(BM_Protobuf_Serialize, dorvibench::Sample);
BENCHMARK_TEMPLATE(BM_Protobuf_SerializeSend, dorvibench::Sample);
BENCHMARK_TEMPLATE(BM_Binary_ReceiveDecode, Sample)->Arg(0);
BENCHMARK_TEMPLATE(BM_Protobuf_Parse, dorvibench::Sample);
BENCHMARK_TEMPLATE(BM_Protobuf_ReceiveParse, dorvibench::Sample)->Arg(0);
BENCHMARK_TEMPLATE(BM_Binary_EncodeCommit, Blob);
BENCHMARK_TEMPLATE(BM_Protobuf_Serialize, dorvibench::Blob);
BENCHMARK_TEMPLATE(BM_Protobuf_SerializeSend, dorvibench::Blob);
BENCHMARK_TEMPLATE(BM_Binary_ReceiveDecode, Blob)->Arg(0)->Arg(1040)->Arg(2080)->Arg(3120);
BENCHMARK_TEMPLATE(BM_Protobuf_Parse, dorvibench::Blob);
BENCHMARK_TEMPLATE(BM_Protobuf_ReceiveParse, dorvibench::Blob)->Arg(0)->Arg(1040)->Arg(2080)->Arg(3120);
BENCHMARK_TEMPLATE(BM_Binary_ReceiveDecode, Blob, LoopbackWire)->Name("BM_Binary_ReceiveDecode<Blob>/Socket")->Arg(0)->Arg(1040)->Arg(2080)->Arg(3120);
BENCHMARK_TEMPLATE(BM_Protobuf_ReceiveParse, dorvibench::Blob, LoopbackWire)->Name("BM_Protobuf_ReceiveParse<dorvibench::Blob>/Socket")->Arg(0)->Arg(1040)->Arg(2080)->Arg(3120);

}  // namespace
