#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DORVI/BasicAny.h"
#include "DORVI/Export.h"

namespace DORVI {

class IPacket;
class IRecord;

// Typed reader of one received packet, the mirror of IPacketInserter. Member operations overwrite their
// target (vectors lose their old content). An object reference is read with extractInt (0: none).
//
// Thread: used by one thread at a time. Failure: a body that ends early or holds values that cannot be
// read raises the encoding's InternalException (or std::runtime_error for a bad variant tag); the target
// may then hold a partial value.
class DORVI_API IPacketExtractor {
public:
  virtual IPacket* getPacket() = 0;
  virtual void beginRecord(const char** memberNames) = 0;
  virtual void endRecord() = 0;
  virtual void extractWString(const int& index, std::wstring& value) = 0;
  virtual void extractString(const int& index, std::string& value) = 0;
  virtual void extractBool(const int& index, bool& value) = 0;
  virtual void extractByte(const int& index, unsigned char& value) = 0;
  virtual void extractShort(const int& index, short& value) = 0;
  virtual void extractInt(const int& index, int& value) = 0;
  virtual void extractLong(const int& index, int64_t& value) = 0;
  virtual void extractFloat(const int& index, float& value) = 0;
  virtual void extractDouble(const int& index, double& value) = 0;
  virtual void extractRecord(const int& index, IRecord& value) = 0;
  virtual void extractAnyW(const int& index, AnyW& value) = 0;
  virtual void extractAnyA(const int& index, AnyA& value) = 0;
  virtual void extractWStringVector(const int& index, std::vector<std::wstring>& value) = 0;
  virtual void extractStringVector(const int& index, std::vector<std::string>& value) = 0;
  virtual void extractBoolVector(const int& index, std::vector<bool>& value) = 0;
  virtual void extractByteVector(const int& index, std::vector<unsigned char>& value) = 0;
  // Reads a byte vector as extractByteVector does, without the vector: `sized(size)` is told its length
  // first (and may refuse it by raising), then `take(from, n)` is given consecutive parts of its bytes, in
  // order, where they lie in the packet (valid during the call only), so a value that goes on into a larger
  // buffer is copied once. What either raises passes on. This default extracts a vector and hands it over as
  // one part (none for an empty one).
  using ByteSize = std::function<void(size_t size)>;
  using ByteParts = std::function<void(const unsigned char* from, size_t n)>;
  virtual void extractByteVectorParts(const int& index, const ByteSize& sized, const ByteParts& take);
  virtual void extractShortVector(const int& index, std::vector<short>& value) = 0;
  virtual void extractIntVector(const int& index, std::vector<int>& value) = 0;
  virtual void extractLongVector(const int& index, std::vector<int64_t>& value) = 0;
  virtual void extractFloatVector(const int& index, std::vector<float>& value) = 0;
  virtual void extractDoubleVector(const int& index, std::vector<double>& value) = 0;
  virtual void extractAnyWVector(const int& index, std::vector<AnyW>& value) = 0;
  virtual void extractAnyAVector(const int& index, std::vector<AnyA>& value) = 0;
  // Opens a member that is a sequence of records and yields its length; it closes by itself after that
  // many extractRecordElement calls.
  virtual void beginRecordVector(const int& index, size_t& count) = 0;
  virtual void extractRecordElement(IRecord& value) = 0;
  virtual ~IPacketExtractor();
};

}  // namespace DORVI
