#pragma once

#include <cstring>

#include "ByteBufferPool.h"
#include "TextSettings.h"
#include "DORVI/IPacketInserter.h"
#include "common/CharSetConverter.h"

namespace BinaryEncoding {

class Packet;

// Writes a packet's members into its pooled body buffers: raw little-endian values in call order, no names,
// no indices; texts as an 8-byte byte count and UTF-8; variants as their tag byte and value. A value that
// does not fit the current buffer is split across a fresh one; nothing is moved afterwards.
//
// Thread: the packet's. Failure: text conversion errors of Common::CharSetConverter pass through.
class PacketInserter : public DORVI::IPacketInserter {
public:
  PacketInserter(Packet& packet, ByteBufferPool& pool, std::vector<Segment>& segments);

  // Starts on `first` (a buffer the packet kept from its earlier life) or, when null, on a buffer from the pool.
  void start(unsigned char* first);
  // Checks the character sets (InternalException when one is unknown); the converters open on the first
  // text that is not plain ASCII.
  void prepare(const TextSettings& text);
  // Bytes written into the current (last) buffer.
  uint32_t usedInCurrent() const { return static_cast<uint32_t>(pos_ - start_); }

  DORVI::IPacket* getPacket() override;
  void beginRecord(const char** memberNames) override {}
  void endRecord() override {}
  void insertWString(const int& index, const std::wstring& value) override;
  void insertString(const int& index, const std::string& value) override;
  void insertBool(const int& index, const bool& value) override;
  void insertByte(const int& index, const unsigned char& value) override;
  void insertShort(const int& index, const short& value) override;
  void insertInt(const int& index, const int& value) override;
  void insertLong(const int& index, const int64_t& value) override;
  void insertFloat(const int& index, const float& value) override;
  void insertDouble(const int& index, const double& value) override;
  void insertRecord(const int& index, const DORVI::IRecord& value) override;
  void insertAnyW(const int& index, const DORVI::AnyW& value) override;
  void insertAnyA(const int& index, const DORVI::AnyA& value) override;
  void insertWStringVector(const int& index, const std::vector<std::wstring>& value) override;
  void insertStringVector(const int& index, const std::vector<std::string>& value) override;
  void insertBoolVector(const int& index, const std::vector<bool>& value) override;
  void insertByteVector(const int& index, const std::vector<unsigned char>& value) override;
  void insertFilledByteVector(const int& index, size_t size, const ByteFill& fill, const void* source) override;
  void insertShortVector(const int& index, const std::vector<short>& value) override;
  void insertIntVector(const int& index, const std::vector<int>& value) override;
  void insertLongVector(const int& index, const std::vector<int64_t>& value) override;
  void insertFloatVector(const int& index, const std::vector<float>& value) override;
  void insertDoubleVector(const int& index, const std::vector<double>& value) override;
  void insertAnyWVector(const int& index, const std::vector<DORVI::AnyW>& value) override;
  void insertAnyAVector(const int& index, const std::vector<DORVI::AnyA>& value) override;
  void beginRecordVector(const int& index, const size_t& count) override;
  void insertRecordElement(const DORVI::IRecord& value) override;

private:
  void write(const void* bytes, size_t n) {
    if (static_cast<size_t>(end_ - pos_) > n) {
      std::memcpy(pos_, bytes, n);
      pos_ += n;
    } else {
      writeSplit(static_cast<const unsigned char*>(bytes), n);
    }
  }
  void writeSplit(const unsigned char* bytes, size_t n);
  // The same for `n` bytes that `put(to, count)` writes part by part, in order; `source` is where they lie
  // in memory, or null.
  template <class Put>
  void writeSplit(size_t n, const unsigned char* source, Put&& put);
  void nextBuffer();
  // Long values go into runs of buffers in one piece of memory (see writeSplit).
  void moveToRun(const unsigned char* bytes, size_t n);
  void nextRun(const unsigned char* bytes);
  template <class T>
  void writeScalar(T value);
  void writeCount(uint64_t count) { writeScalar<uint64_t>(count); }
  void writeUtf8(const std::string& utf8);
  void writeNarrow(const std::string& text);
  void writeWide(const std::wstring& text);
  void writeText(const std::string& text) { writeNarrow(text); }
  void writeText(const std::wstring& text) { writeWide(text); }
  template <class Vector>
  void writeBlock(const Vector& v);
  template <class Any>
  void writeAny(const Any& value);

  // Writes of at least this many bytes that overflow the first buffer go into a run; below it, copying the
  // bytes once more when the packet leaves costs less than taking a run.
  static constexpr size_t kRunMinBytes = 4096;

  Packet& packet_;
  ByteBufferPool& pool_;
  // Buffers of the longest run: enough for a piece that the packet sends from its own memory; 0 when the
  // pool's buffers are that long already (each is sent from its own memory).
  const uint32_t runBuffers_;
  std::vector<Segment>& segments_;
  unsigned char* start_ = nullptr;
  unsigned char* pos_ = nullptr;
  unsigned char* end_ = nullptr;
  const TextSettings* text_ = nullptr;
  Common::CharSetConverter narrow_;
};

}  // namespace BinaryEncoding
