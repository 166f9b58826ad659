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
class IObject;

// Typed writer of one outgoing packet. Every member operation takes the member's index in the member-name
// table of the innermost open record level; encodings that write names look the name up there, the binary
// one writes members in call order. Generated code calls these through the virtual table only: the order of
// the operations is part of the contract.
//
// Thread: used by one thread at a time. Failure: encoding errors raise exceptions derived from
// DORVI::RuntimeException; the packet is then unusable and is released by its owner.
class DORVI_API IPacketInserter {
public:
  virtual IPacket* getPacket() = 0;
  virtual void beginRecord(const char** memberNames) = 0;
  virtual void endRecord() = 0;
  virtual void insertWString(const int& index, const std::wstring& value) = 0;
  virtual void insertString(const int& index, const std::string& value) = 0;
  virtual void insertBool(const int& index, const bool& value) = 0;
  virtual void insertByte(const int& index, const unsigned char& value) = 0;
  virtual void insertShort(const int& index, const short& value) = 0;
  virtual void insertInt(const int& index, const int& value) = 0;
  virtual void insertLong(const int& index, const int64_t& value) = 0;
  virtual void insertFloat(const int& index, const float& value) = 0;
  virtual void insertDouble(const int& index, const double& value) = 0;
  virtual void insertRecord(const int& index, const IRecord& value) = 0;
  virtual void insertAnyW(const int& index, const AnyW& value) = 0;
  virtual void insertAnyA(const int& index, const AnyA& value) = 0;
  // Writes an object reference as its id (Int): null writes 0. Only a skeleton of this process can be
  // referred to: one that was never activated, and any object that is no skeleton (a stub, whose id is
  // its peer's), raise InvalidUseException and write nothing.
  virtual void insertObject(const int& index, IObject* object);
  virtual void insertWStringVector(const int& index, const std::vector<std::wstring>& value) = 0;
  virtual void insertStringVector(const int& index, const std::vector<std::string>& value) = 0;
  virtual void insertBoolVector(const int& index, const std::vector<bool>& value) = 0;
  virtual void insertByteVector(const int& index, const std::vector<unsigned char>& value) = 0;
  // Writes `size` bytes as insertByteVector writes a vector of them, without the vector: `fill(to, n)` is
  // called for consecutive parts of the value, in order, and puts their bytes at `to`, so a value read from
  // a file or taken out of a larger buffer is written once, into the packet. `source`, for bytes copied from
  // memory, is where they start: the packet's memory is then laid out for a copy from there at full speed.
  // What `fill` raises passes on, and the packet must not be sent then. This default fills a vector and
  // inserts it.
  using ByteFill = std::function<void(unsigned char* to, size_t n)>;
  virtual void insertFilledByteVector(const int& index, size_t size, const ByteFill& fill,
                                      const void* source = nullptr);
  virtual void insertShortVector(const int& index, const std::vector<short>& value) = 0;
  virtual void insertIntVector(const int& index, const std::vector<int>& value) = 0;
  virtual void insertLongVector(const int& index, const std::vector<int64_t>& value) = 0;
  virtual void insertFloatVector(const int& index, const std::vector<float>& value) = 0;
  virtual void insertDoubleVector(const int& index, const std::vector<double>& value) = 0;
  virtual void insertAnyWVector(const int& index, const std::vector<AnyW>& value) = 0;
  virtual void insertAnyAVector(const int& index, const std::vector<AnyA>& value) = 0;
  // Opens a member that is a sequence of `count` records; it closes by itself after that many
  // insertRecordElement calls (at once for 0).
  virtual void beginRecordVector(const int& index, const size_t& count) = 0;
  virtual void insertRecordElement(const IRecord& value) = 0;
  virtual ~IPacketInserter();
};

}  // namespace DORVI
