#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IPacketExtractor.h"
#include "TextCodec.h"
#include "json/Value.h"

namespace JsonEncoding {

// Reads the members of a received packet or a stored record from a Json::Value tree by name, with the
// range-checked conversions of Json::Value. A member that is absent reads as null: 0, false, an empty text or
// vector, an empty variant, a record whose members are all absent.
//
// Ownership: belongs to its packet (or to the protocol call that loads a record); the tree belongs to the
// owner, which sets it with setRoot. Thread: one at a time. Failure: conversions that do not fit raise the
// std::runtime_error of Json::Value; a vector member that is not an array "json object is not an array".
class DORVI_API PacketExtractor : public DORVI::IPacketExtractor {
public:
  explicit PacketExtractor(DORVI::IPacket* packet);

  void openConverters(const BinaryEncoding::TextSettings& settings);
  void setRoot(const Json::Value* root);
  // Only the dispatch envelope can be read: the rest of the text was unreadable for `reason`, with which
  // every other top-level record fails (InternalException). setRoot lifts the restriction.
  void restrictToEnvelope(const std::string& reason) { unreadable_ = reason; }

  DORVI::IPacket* getPacket() override { return packet_; }
  void beginRecord(const char** memberNames) override;
  void endRecord() override;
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
  void extractShortVector(const int& index, std::vector<short>& value) override;
  void extractIntVector(const int& index, std::vector<int>& value) override;
  void extractLongVector(const int& index, std::vector<int64_t>& value) override;
  void extractFloatVector(const int& index, std::vector<float>& value) override;
  void extractDoubleVector(const int& index, std::vector<double>& value) override;
  void extractAnyWVector(const int& index, std::vector<DORVI::AnyW>& value) override;
  void extractAnyAVector(const int& index, std::vector<DORVI::AnyA>& value) override;
  void beginRecordVector(const int& index, size_t& count) override;
  void extractRecordElement(DORVI::IRecord& value) override;

  // The member of the current object for the name at `index`, or the null value (logged at DEBUG) when
  // the object has no such member.
  const Json::Value& memberValue(int index);
  // The variant of a JSON value.
  template <class Any>
  void json2Any(const Json::Value& json, Any& value);

private:
  struct Frame {
    const Json::Value* saved;
    uint64_t next;
    uint64_t count;
  };

  const Json::Value& arrayMember(int index);
  template <class Vector, class Convert>
  void extractVector(int index, Vector& values, Convert convert);
  void toNarrow(const Json::Value& json, std::string& value);
  void toWide(const Json::Value& json, std::wstring& value);

  DORVI::IPacket* packet_;
  std::vector<const char**> names_;
  std::string unreadable_;  // empty: the whole text is readable
  const Json::Value* current_ = nullptr;
  const Json::Value absent_;
  std::vector<Frame> frames_;
  TextCodec codec_;
};

}  // namespace JsonEncoding
