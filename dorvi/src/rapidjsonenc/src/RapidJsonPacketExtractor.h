#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IPacketExtractor.h"
#include "RapidJson.h"
#include "TextCodec.h"

namespace RapidJsonEncoding {

// Reads members by name from a parsed rapidjson document. Absent and null members read as defaults; every
// typed read checks the JSON type first. Integers keep their low bits when the target is narrower.
//
// Ownership: the document belongs to the owner (the packet, or the protocol call that loads a record), which
// sets the value to read from with setRoot. Thread: one at a time. Failure: a member holding another JSON
// type than the read expects (a text where a number belongs, a number with a fraction where an integer
// belongs, a number where a text belongs) raises InternalException naming the member; vectors that are not
// arrays read as empty and records that are not objects are left untouched.
class DORVI_API PacketExtractor : public DORVI::IPacketExtractor {
public:
  explicit PacketExtractor(DORVI::IPacket* packet);

  void openConverters(const BinaryEncoding::TextSettings& settings);
  void setRoot(const rapidjson::Value* root);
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

  // The member for the name at `index`, or the null value (logged at DEBUG when the member is absent).
  const rapidjson::Value& memberValue(int index, bool logAbsent = true);
  template <class Any>
  void json2Any(const rapidjson::Value& json, Any& value, int depth = 0);

private:
  struct Frame {
    const rapidjson::Value* saved;
    uint32_t next;
    uint32_t count;
  };

  const char* nameOf(int index) const;
  [[noreturn]] void wrongType(int index) const;
  template <class T>
  T integer(const rapidjson::Value& json, int index) const;
  double number(const rapidjson::Value& json, int index) const;
  void toNarrow(const rapidjson::Value& json, int index, std::string& value);
  void toWide(const rapidjson::Value& json, int index, std::wstring& value);
  template <class Vector, class Convert>
  void extractVector(int index, Vector& values, Convert convert, bool logAbsent = true);

  DORVI::IPacket* packet_;
  std::vector<const char**> names_;
  std::string unreadable_;  // empty: the whole text is readable
  const rapidjson::Value* current_ = nullptr;
  const rapidjson::Value null_;
  std::vector<Frame> frames_;
  JsonEncoding::TextCodec codec_;
};

}  // namespace RapidJsonEncoding
