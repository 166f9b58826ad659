// libFuzzer target for the binary encoding's receiver and extractor: the input is cut into reads of
// varying size (the first byte chooses), fed to a receiver, and every packet it yields is read back with a
// sequence of member operations chosen by the packet's own first bytes. Any crash, leak, sanitizer report
// or exception other than the encoding's own failures is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BinaryInternalException.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IRecord.h"
#include "common/CharSetConverter.h"
#include "net/IChannel.h"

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

// Reads members in an order taken from `ops` until the body or the ops run out.
void readMembers(DORVI::IPacketExtractor& e, const std::vector<uint8_t>& ops) {
  for (uint8_t op : ops) {
    switch (op % 20) {
      case 0: { int v; e.extractInt(0, v); break; }
      case 1: { std::string v; e.extractString(0, v); break; }
      case 2: { std::wstring v; e.extractWString(0, v); break; }
      case 3: { int64_t v; e.extractLong(0, v); break; }
      case 4: { bool v; e.extractBool(0, v); break; }
      case 5: { DORVI::AnyA v; e.extractAnyA(0, v); break; }
      case 6: { DORVI::AnyW v; e.extractAnyW(0, v); break; }
      case 7: { std::vector<int> v; e.extractIntVector(0, v); break; }
      case 8: { std::vector<std::string> v; e.extractStringVector(0, v); break; }
      case 9: { std::vector<std::wstring> v; e.extractWStringVector(0, v); break; }
      case 10: { std::vector<bool> v; e.extractBoolVector(0, v); break; }
      case 11: { std::vector<double> v; e.extractDoubleVector(0, v); break; }
      case 12: { std::vector<DORVI::AnyA> v; e.extractAnyAVector(0, v); break; }
      case 13: { std::vector<DORVI::AnyW> v; e.extractAnyWVector(0, v); break; }
      case 14: { size_t n; e.beginRecordVector(0, n); break; }
      case 15: { short v; e.extractShort(0, v); break; }
      case 16: { unsigned char v; e.extractByte(0, v); break; }
      case 17: { float v; e.extractFloat(0, v); break; }
      case 18: { std::vector<unsigned char> v; e.extractByteVector(0, v); break; }
      default: { std::vector<int64_t> v; e.extractLongVector(0, v); break; }
    }
  }
}

struct Ops : DORVI::IRecord {
  std::vector<uint8_t> ops;
  void load(DORVI::IPacketExtractor& e) override { readMembers(e, ops); }
  void store(DORVI::IPacketInserter&) const override {}
  const char** getMemberNames() const override { static const char* n[] = {"", nullptr}; return n; }
  virtual ~Ops() {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(
      new BinaryEncoding::PacketProtocol(nullptr, 64, "UTF-8", 1 << 20));
  const size_t perCall = 1 + data[0] % 17;
  std::vector<uint8_t> ops(data + 1, data + 1 + (data[1] % 16 < size - 1 ? data[1] % 16 : size - 1));

  // Loading a record reads the same members straight from the bytes.
  Ops record;
  record.ops = ops;
  try {
    protocol->loadRecord(&record, std::vector<unsigned char>(data, data + size));
  } catch (const BinaryEncoding::InternalException&) {
  } catch (const Common::CharSetConverter::Exception&) {
  } catch (const std::runtime_error&) {
  }

  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  ChunkedSource source(data, size, perCall);
  DORVI::IPacket* packet = nullptr;
  for (int events = 0; !source.done() && events < 100000; ++events) {
    try {
      if (receiver->receiveData(&source, packet)) {
        DORVI::IPacket* done = packet;
        packet = nullptr;
        try {
          readMembers(done->getPacketExtractor(), ops);
        } catch (...) {
          done->release();
          throw;
        }
        done->release();
      }
    } catch (const BinaryEncoding::InternalException&) {
      // A framing error closes the connection in the library; here the next header is tried.
    } catch (const Common::CharSetConverter::Exception&) {
    } catch (const std::runtime_error&) {
    }
  }
  if (packet) packet->release();
  return 0;
}
