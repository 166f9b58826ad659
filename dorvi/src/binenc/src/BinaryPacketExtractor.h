#pragma once

#include <cstring>

#include "ByteBufferPool.h"
#include "TextSettings.h"
#include "DORVI/IPacketExtractor.h"
#include "common/CharSetConverter.h"

namespace BinaryEncoding {

class Packet;

// Reads a packet's members back from its body segments, the mirror of PacketInserter. Counts read from
// the body are checked against the bytes that remain before anything is allocated for them.
//
// Thread: the packet's. Failure: InternalException "packet buffer exhausted" when the body ends early or a
// count promises more than is left; std::runtime_error for a bad variant tag; converter errors pass through.
class PacketExtractor : public DORVI::IPacketExtractor {
public:
  PacketExtractor(Packet& packet, std::vector<Segment>& segments);

  // Checks the character sets (InternalException when one is unknown) and puts the read position at the
  // start of the first segment. The converters open on the first text that is not plain ASCII.
  void prepare(const TextSettings& text);

  DORVI::IPacket* getPacket() override;
  void beginRecord(const char** memberNames) override {}
  void endRecord() override {}
  void extractWString(const int& index, std::wstring& value) override;
  void extractString(const int& index, std::string& value) override;
  void extractBool(const int& index, bool& value) override;
  void extractByte(const int& index, unsigned char& value) override;
  void extractShort(const int& index, short& value) override;
  void extractInt(const int& index, int& value) override;
  void extractLong(const int& index, int64_t& value) override;
  void extractFloat(const int& index, float& value) override;
  void extractDouble(const int& index, double& value) override;
  void extractRecord(const int& index, DORVI::IRecord& value) override;
  void extractAnyW(const int& index, DORVI::AnyW& value) override;
  void extractAnyA(const int& index, DORVI::AnyA& value) override;
  void extractWStringVector(const int& index, std::vector<std::wstring>& value) override;
  void extractStringVector(const int& index, std::vector<std::string>& value) override;
  void extractBoolVector(const int& index, std::vector<bool>& value) override;
  void extractByteVector(const int& index, std::vector<unsigned char>& value) override;
  void extractByteVectorParts(const int& index, const ByteSize& sized, const ByteParts& take) override;
  void extractShortVector(const int& index, std::vector<short>& value) override;
  void extractIntVector(const int& index, std::vector<int>& value) override;
  void extractLongVector(const int& index, std::vector<int64_t>& value) override;
  void extractFloatVector(const int& index, std::vector<float>& value) override;
  void extractDoubleVector(const int& index, std::vector<double>& value) override;
  void extractAnyWVector(const int& index, std::vector<DORVI::AnyW>& value) override;
  void extractAnyAVector(const int& index, std::vector<DORVI::AnyA>& value) override;
  void beginRecordVector(const int& index, size_t& count) override;
  void extractRecordElement(DORVI::IRecord& value) override;

  // Variants nested deeper than this are refused, so a peer cannot exhaust the stack.
  static const int kMaxAnyDepth = 64;

private:
  void read(void* bytes, size_t n) {
    if (static_cast<size_t>(end_ - pos_) > n) {
      std::memcpy(bytes, pos_, n);  // never reaches the segment's end: the split path moves on
      pos_ += n;
      left_ -= n;
    } else {
      readSplit(static_cast<unsigned char*>(bytes), n);
    }
  }
  void readSplit(unsigned char* bytes, size_t n);
  void moveToSegment(size_t index);
  template <class T>
  T readScalar();
  // Reads an element count and checks that `count` elements of at least `minWidth` bytes each can still be
  // in the body.
  size_t readCount(size_t minWidth);
  void readUtf8(std::string& utf8);
  void readNarrow(std::string& text);
  void readWide(std::wstring& text);
  void readText(std::string& text) { readNarrow(text); }
  void readText(std::wstring& text) { readWide(text); }
  template <class Vector>
  void readBlock(Vector& v);
  void readBytes(std::vector<unsigned char>& v);
  template <class Any>
  void readAny(Any& value, int depth);
  [[noreturn]] static void exhausted();

  Packet& packet_;
  std::vector<Segment>& segments_;
  size_t index_ = 0;
  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
  uint64_t left_ = 0;  // body bytes not yet read
  const TextSettings* text_ = nullptr;
  Common::CharSetConverter narrow_;
};

}  // namespace BinaryEncoding
