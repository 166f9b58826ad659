#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IPacketInserter.h"
#include "TextCodec.h"
#include "json/Value.h"

namespace JsonEncoding {

// Writes the members of a packet or of a stored record into a Json::Value tree: each record an object whose
// member names come from the record's name table, nested records nested objects, vectors arrays, byte
// vectors Base64 texts, variants the nearest JSON value.
//
// Ownership: belongs to its packet (or to the protocol call that stores a record); the tree it writes into
// belongs to the owner, which sets it with setRoot before the first member. Thread: one at a time.
// Failure: a float or double that is not finite raises InternalException before anything is written for
// that member, since JSON has no form for it; a variant the table does not know raises std::runtime_error.
class DORVI_API PacketInserter : public DORVI::IPacketInserter {
public:
  explicit PacketInserter(DORVI::IPacket* packet);

  // Checks that the text converters can be made; raises InternalException otherwise.
  void openConverters(const BinaryEncoding::TextSettings& settings);
  void setRoot(Json::Value* root);

  DORVI::IPacket* getPacket() override { return packet_; }
  void beginRecord(const char** memberNames) override;
  void endRecord() override;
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
  void insertShortVector(const int& index, const std::vector<short>& value) override;
  void insertIntVector(const int& index, const std::vector<int>& value) override;
  void insertLongVector(const int& index, const std::vector<int64_t>& value) override;
  void insertFloatVector(const int& index, const std::vector<float>& value) override;
  void insertDoubleVector(const int& index, const std::vector<double>& value) override;
  void insertAnyWVector(const int& index, const std::vector<DORVI::AnyW>& value) override;
  void insertAnyAVector(const int& index, const std::vector<DORVI::AnyA>& value) override;
  void beginRecordVector(const int& index, const size_t& count) override;
  void insertRecordElement(const DORVI::IRecord& value) override;

  // The JSON value of a variant.
  template <class Any>
  Json::Value any2Json(const Any& value);

private:
  struct Frame {
    Json::Value* saved;
    uint64_t next;
    uint64_t count;
  };

  const char* nameOf(int index) const;
  Json::Value& member(int index);
  void setText(int index, const std::string& utf8Text);
  template <class T, class Vector>
  void insertNumbers(int index, const Vector& values);
  std::string utf8(const std::string& narrow);
  std::string utf8(const std::wstring& wide);

  DORVI::IPacket* packet_;
  std::vector<const char**> names_;
  Json::Value* current_ = nullptr;
  std::vector<Frame> frames_;
  TextCodec codec_;
};

}  // namespace JsonEncoding
