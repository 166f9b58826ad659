// libFuzzer target for a JSON encoding's receiver and extractor (the encoding is chosen when building:
// FUZZ_RAPIDJSON set or not). The input is cut into reads of varying size (the first byte chooses), fed to
// a receiver, and every packet it yields is read back with member operations chosen by the input's next
// bytes, nested records and record sequences included; the input is also loaded as a stored record. Any
// crash, leak, sanitizer report or exception other than the encoding's own failures is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketReceiver.h"
#include "DORVI/IRecord.h"
#include "common/CharSetConverter.h"
#include "net/IChannel.h"

#ifdef FUZZ_RAPIDJSON
#include "DORVI/RapidJsonPacketProtocol.h"
using Protocol = RapidJsonEncoding::PacketProtocol;
#else
#include "DORVI/JsonPacketProtocol.h"
using Protocol = JsonEncoding::PacketProtocol;
#endif

namespace {

class ChunkedSource : public net::IReadDataStream {
public:
  ChunkedSource(const uint8_t* data, size_t size, size_t perCall) : data_(data), size_(size), perCall_(perCall) {}
  int recv(int size, void* buffer) override {
    if (pos_ == size_) return -1;
    size_t n = static_cast<size_t>(size);
    if (n > size_ - pos_) n = size_ - pos_;
    if (n > perCall_) n = perCall_;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  bool done() const { return pos_ == size_; }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t perCall_;
};

// A record that reads the members its operation list names, nesting records up to a small depth.
struct Ops : DORVI::IRecord {
  const std::vector<uint8_t>* ops = nullptr;
  int depth = 0;

  void load(DORVI::IPacketExtractor& e) override {
    e.beginRecord(getMemberNames());
    for (uint8_t op : *ops) read(e, op % 24, op / 24 % 4);
    e.endRecord();
  }
  void store(DORVI::IPacketInserter&) const override {}
  const char** getMemberNames() const override {
    static const char* n[] = {"a", "b", "payload", "n", ""};
    return n;
  }
  virtual ~Ops() {}

private:
  void read(DORVI::IPacketExtractor& e, int op, int m) {
    switch (op) {
      case 0: { int v; e.extractInt(m, v); break; }
      case 1: { std::string v; e.extractString(m, v); break; }
      case 2: { std::wstring v; e.extractWString(m, v); break; }
      case 3: { int64_t v; e.extractLong(m, v); break; }
      case 4: { bool v; e.extractBool(m, v); break; }
      case 5: { DORVI::AnyA v; e.extractAnyA(m, v); break; }
      case 6: { DORVI::AnyW v; e.extractAnyW(m, v); break; }
      case 7: { std::vector<int> v; e.extractIntVector(m, v); break; }
      case 8: { std::vector<std::string> v; e.extractStringVector(m, v); break; }
      case 9: { std::vector<std::wstring> v; e.extractWStringVector(m, v); break; }
      case 10: { std::vector<bool> v; e.extractBoolVector(m, v); break; }
      case 11: { std::vector<double> v; e.extractDoubleVector(m, v); break; }
      case 12: { std::vector<DORVI::AnyA> v; e.extractAnyAVector(m, v); break; }
      case 13: { std::vector<DORVI::AnyW> v; e.extractAnyWVector(m, v); break; }
      case 14: {
        if (depth >= 4) break;
        size_t count = 0;
        e.beginRecordVector(m, count);
        Ops element;
        element.ops = ops;
        element.depth = depth + 1;
        for (size_t i = 0; i < count; ++i) e.extractRecordElement(element);
        break;
      }
      case 15: { short v; e.extractShort(m, v); break; }
      case 16: { unsigned char v; e.extractByte(m, v); break; }
      case 17: { float v; e.extractFloat(m, v); break; }
      case 18: { std::vector<unsigned char> v; e.extractByteVector(m, v); break; }
      case 19: { std::vector<int64_t> v; e.extractLongVector(m, v); break; }
      case 20: { std::vector<short> v; e.extractShortVector(m, v); break; }
      case 21: { std::vector<float> v; e.extractFloatVector(m, v); break; }
      case 22: { double v; e.extractDouble(m, v); break; }
      default: {
        if (depth >= 4) break;
        Ops nested;
        nested.ops = ops;
        nested.depth = depth + 1;
        e.extractRecord(m, nested);
        break;
      }
    }
  }
};

// The failures the encodings may raise on a peer's input.
template <class F>
void tolerated(F f) {
  try {
    f();
  } catch (const DORVI::Exception&) {
  } catch (const Common::CharSetConverter::Exception&) {
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Common::SmartPtr<Protocol> protocol(new Protocol(nullptr, "UTF-8", 1 << 20));
  const size_t perCall = 1 + data[0] % 64;
  const size_t opCount = data[1] % 12 < size - 1 ? data[1] % 12 : size - 1;
  const std::vector<uint8_t> ops(data + 1, data + 1 + opCount);
  Ops record;
  record.ops = &ops;

  tolerated([&] { protocol->loadRecord(&record, std::vector<unsigned char>(data, data + size)); });

  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  ChunkedSource source(data, size, perCall);
  for (int events = 0; !source.done() && events < 100000; ++events) {
    tolerated([&] {
      DORVI::IPacket* packet = nullptr;
      bool more = receiver->receiveData(&source, packet);
      while (more) {
        DORVI::IPacket* done = packet;
        packet = nullptr;
        tolerated([&] { record.load(done->getPacketExtractor()); });
        done->release();
        more = receiver->receiveNextPacket(packet);
      }
    });
  }
  return 0;
}
