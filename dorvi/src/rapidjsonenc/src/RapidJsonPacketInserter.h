#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IPacketInserter.h"
#include "RapidJson.h"
#include "TextCodec.h"

namespace RapidJsonEncoding {

// Writes each member at once, as a key and a value, into a rapidjson writer, so members appear in the text
// in the order of the calls: nested records as objects, vectors as arrays, byte vectors as Base64 texts,
// variants as plain JSON values.
//
// Ownership: a packet's inserter writes to the packet's writer; a free-standing one (no packet) owns its
// own buffer and writer. Thread: one at a time. Failure: a float or double that is not finite raises
// InternalException before its key is written, since JSON has no form for it and the text would be broken.
class DORVI_API PacketInserter : public DORVI::IPacketInserter {
public:
  // With a writer: writes there (the packet's). Without: owns a buffer and writer of its own.
  PacketInserter(DORVI::IPacket* packet, JsonWriter* writer);
  ~PacketInserter() override;

  void openConverters(const BinaryEncoding::TextSettings& settings);
  JsonWriter& writer() { return *writer_; }
  // The text written so far by a free-standing inserter.
  const rapidjson::StringBuffer& ownBuffer() const { return *ownBuffer_; }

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

  // Writes the JSON value of a variant.
  template <class Any>
  void any2Json(const Any& value);

private:
  struct Frame {
    uint64_t written;
    uint64_t count;
  };

  void key(int index);
  void string(const std::string& utf8);
  void text(const std::string& narrow);
  void text(const std::wstring& wide);
  template <class Any>
  static void checkFinite(const Any& value);

  DORVI::IPacket* packet_;
  std::unique_ptr<rapidjson::StringBuffer> ownBuffer_;
  std::unique_ptr<JsonWriter> ownWriter_;
  JsonWriter* writer_;
  std::vector<const char**> names_;
  std::vector<Frame> frames_;
  JsonEncoding::TextCodec codec_;
  std::string scratch_;
};

}  // namespace RapidJsonEncoding
