/*
 * Turns typed member calls into rapidjson writer calls. Each insert method looks its index up in
 * the name table on top of names_, writes the key and then the value, so a record's table must be
 * on that stack before its members arrive. Nested records call back into the same inserter through
 * their store method. A record sequence is spread over several calls: frames_ counts the elements
 * still due, and the last one closes the array. Floating-point values are checked ahead of the
 * key, because a written key cannot be taken back.
 */
#include "RapidJsonPacketInserter.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "AnyString.h"
#include "common/Base64.h"
#include "DORVI/IRecord.h"
#include "RapidJsonInternalException.h"

namespace RapidJsonEncoding {
namespace {

// std::isfinite is false for NaN and for both infinities. Callers run this before they write
// anything of the member, so after the exception the next member can still follow.
template <class T>
void requireFinite(T value) {
  if (!std::isfinite(value)) throw InternalException("a float or double that is not finite cannot be written");
}

// Looks at the whole vector first: for {1.0, -inf} the exception comes before even the 1.0 is
// written. An empty vector passes.
template <class Vector>
void requireFiniteAll(const Vector& values) {
  for (auto v : values) requireFinite(v);
}

}  // namespace

PacketInserter::PacketInserter(DORVI::IPacket* packet, JsonWriter* writer)
    : packet_(packet), writer_(writer), codec_(JsonEncoding::TextCodec::ToUtf8, &InternalException::raise) {
  // The other methods go through writer_, whether it is borrowed or owned. The owned writer refers
  // to the buffer, so the buffer is created first. With a borrowed writer ownBuffer_ stays null,
  // and ownBuffer() must not be called.
  if (writer_ == nullptr) {
    ownBuffer_.reset(new rapidjson::StringBuffer);
    ownWriter_.reset(new JsonWriter(*ownBuffer_));
    writer_ = ownWriter_.get();
  }
}

PacketInserter::~PacketInserter() = default;

void PacketInserter::openConverters(const BinaryEncoding::TextSettings& settings) { codec_.check(settings); }

// Keeps only the pointer, so the table must stay alive until endRecord. No object is opened here;
// whoever calls store puts StartObject and EndObject around the members.
void PacketInserter::beginRecord(const char** memberNames) { names_.push_back(memberNames); }

void PacketInserter::endRecord() {
  // An endRecord without an open record is ignored, since pop_back on an empty vector is
  // undefined.
  if (!names_.empty()) names_.pop_back();
}

// The table carries no length, so the index is not range-checked and the caller must stay inside
// it. Exactly one value has to follow each key.
void PacketInserter::key(int index) {
  if (names_.empty()) throw InternalException("member written outside of a record");
  const char* name = names_.back()[index];
  writer_->Key(name, static_cast<rapidjson::SizeType>(std::strlen(name)));
}

void PacketInserter::string(const std::string& utf8) {
  writer_->String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
}

// scratch_ is shared by both text overloads and insertByteVector. Its content lasts only until the
// next of them runs, so it is written out at once.
void PacketInserter::text(const std::string& narrow) {
  codec_.fromNarrow(narrow, scratch_);
  string(scratch_);
}

void PacketInserter::text(const std::wstring& wide) {
  codec_.fromWide(wide, scratch_);
  string(scratch_);
}

void PacketInserter::insertWString(const int& index, const std::wstring& value) {
  key(index);
  text(value);
}

void PacketInserter::insertString(const int& index, const std::string& value) {
  key(index);
  text(value);
}

void PacketInserter::insertBool(const int& index, const bool& value) {
  key(index);
  writer_->Bool(value);
}

void PacketInserter::insertByte(const int& index, const unsigned char& value) {
  key(index);
  writer_->Uint(value);
}

void PacketInserter::insertShort(const int& index, const short& value) {
  key(index);
  writer_->Int(value);
}

void PacketInserter::insertInt(const int& index, const int& value) {
  key(index);
  writer_->Int(value);
}

void PacketInserter::insertLong(const int& index, const int64_t& value) {
  key(index);
  writer_->Int64(value);
}

void PacketInserter::insertFloat(const int& index, const float& value) {
  requireFinite(value);
  key(index);
  // Widening to double is exact, but the digits are then those of the double: 124.456f is written
  // as 124.45600128173828.
  writer_->Double(static_cast<double>(value));
}

void PacketInserter::insertDouble(const int& index, const double& value) {
  requireFinite(value);
  key(index);
  writer_->Double(value);
}

void PacketInserter::insertRecord(const int& index, const DORVI::IRecord& value) {
  key(index);
  // While the nested record stores itself, index 0 means its own first member. The pop below
  // brings the outer record's names back.
  names_.push_back(value.getMemberNames());
  writer_->StartObject();
  value.store(*this);
  writer_->EndObject();
  names_.pop_back();
}

// Searches a variant for numbers that are not finite before any of it is written. A vector of
// variants is searched recursively, so a NaN deep inside nested vectors is found too.
template <class Any>
void PacketInserter::checkFinite(const Any& value) {
  switch (value.type()) {
    case 1:
      for (const Any& e : *value.template held<std::vector<Any>>()) checkFinite(e);
      return;
    case 24: requireFinite(*value.template held<float>()); return;
    case 25: requireFiniteAll(*value.template held<std::vector<float>>()); return;
    case 28: requireFinite(*value.template held<double>()); return;
    case 29: requireFiniteAll(*value.template held<std::vector<double>>()); return;
    default: return;
  }
}

// Writes a value only, so a key must have been written or an array be open. The code from type()
// must match the type asked of held; from 4 on, an odd code is the vector of the kind one below
// it, as 16 is int and 17 a vector of int. Finiteness is not checked here, so the insert methods
// call checkFinite first.
template <class Any>
void PacketInserter::any2Json(const Any& value) {
  using String = typename BinaryEncoding::AnyString<Any>::type;
  JsonWriter& w = *writer_;
  const auto array = [&w](const auto& values, auto write) {
    w.StartArray();
    for (const auto& e : values) write(e);
    w.EndArray();
  };
  switch (value.type()) {
    case 0: w.Null(); return;
    case 1: array(*value.template held<std::vector<Any>>(), [this](const Any& e) { any2Json(e); }); return;
    case 4: w.Bool(*value.template held<bool>()); return;
    case 5: array(*value.template held<std::vector<bool>>(), [&w](bool b) { w.Bool(b); }); return;
    case 8: w.Uint(*value.template held<unsigned char>()); return;
    case 9: {
      std::string encoded;
      const auto& bytes = *value.template held<std::vector<unsigned char>>();
      Common::base64Encode(bytes.data(), bytes.size(), encoded);
      string(encoded);
      return;
    }
    case 12: w.Int(*value.template held<short>()); return;
    case 13: array(*value.template held<std::vector<short>>(), [&w](short v) { w.Int(v); }); return;
    case 16: w.Int(*value.template held<int>()); return;
    case 17: array(*value.template held<std::vector<int>>(), [&w](int v) { w.Int(v); }); return;
    case 20: w.Int64(*value.template held<int64_t>()); return;
    case 21: array(*value.template held<std::vector<int64_t>>(), [&w](int64_t v) { w.Int64(v); }); return;
    case 24: w.Double(*value.template held<float>()); return;
    case 25: array(*value.template held<std::vector<float>>(), [&w](float v) { w.Double(v); }); return;
    case 28: w.Double(*value.template held<double>()); return;
    case 29: array(*value.template held<std::vector<double>>(), [&w](double v) { w.Double(v); }); return;
    case 32: text(*value.template held<String>()); return;
    case 33: array(*value.template held<std::vector<String>>(), [this](const String& s) { text(s); }); return;
    // A kind without a case still yields a value, so the key before it is not left alone.
    default: w.Null(); return;
  }
}

// The template is defined in this source file, so other sources can link against it only for the
// two variant types instantiated here.
template void PacketInserter::any2Json(const DORVI::AnyW& value);
template void PacketInserter::any2Json(const DORVI::AnyA& value);

void PacketInserter::insertAnyW(const int& index, const DORVI::AnyW& value) {
  checkFinite(value);
  key(index);
  any2Json(value);
}

void PacketInserter::insertAnyA(const int& index, const DORVI::AnyA& value) {
  checkFinite(value);
  key(index);
  any2Json(value);
}

void PacketInserter::insertWStringVector(const int& index, const std::vector<std::wstring>& value) {
  key(index);
  writer_->StartArray();
  for (const std::wstring& s : value) text(s);
  writer_->EndArray();
}

void PacketInserter::insertStringVector(const int& index, const std::vector<std::string>& value) {
  key(index);
  writer_->StartArray();
  for (const std::string& s : value) text(s);
  writer_->EndArray();
}

void PacketInserter::insertBoolVector(const int& index, const std::vector<bool>& value) {
  key(index);
  writer_->StartArray();
  for (bool b : value) writer_->Bool(b);
  writer_->EndArray();
}

void PacketInserter::insertByteVector(const int& index, const std::vector<unsigned char>& value) {
  key(index);
  Common::base64Encode(value.data(), value.size(), scratch_);
  string(scratch_);
}

void PacketInserter::insertShortVector(const int& index, const std::vector<short>& value) {
  key(index);
  writer_->StartArray();
  for (short v : value) writer_->Int(v);
  writer_->EndArray();
}

void PacketInserter::insertIntVector(const int& index, const std::vector<int>& value) {
  key(index);
  writer_->StartArray();
  for (int v : value) writer_->Int(v);
  writer_->EndArray();
}

void PacketInserter::insertLongVector(const int& index, const std::vector<int64_t>& value) {
  key(index);
  writer_->StartArray();
  for (int64_t v : value) writer_->Int64(v);
  writer_->EndArray();
}

void PacketInserter::insertFloatVector(const int& index, const std::vector<float>& value) {
  requireFiniteAll(value);
  key(index);
  writer_->StartArray();
  for (float v : value) writer_->Double(v);
  writer_->EndArray();
}

void PacketInserter::insertDoubleVector(const int& index, const std::vector<double>& value) {
  requireFiniteAll(value);
  key(index);
  writer_->StartArray();
  for (double v : value) writer_->Double(v);
  writer_->EndArray();
}

void PacketInserter::insertAnyWVector(const int& index, const std::vector<DORVI::AnyW>& value) {
  // Every element is checked before the array opens; a refusal halfway would leave it unclosed.
  for (const DORVI::AnyW& a : value) checkFinite(a);
  key(index);
  writer_->StartArray();
  for (const DORVI::AnyW& a : value) any2Json(a);
  writer_->EndArray();
}

void PacketInserter::insertAnyAVector(const int& index, const std::vector<DORVI::AnyA>& value) {
  for (const DORVI::AnyA& a : value) checkFinite(a);
  key(index);
  writer_->StartArray();
  for (const DORVI::AnyA& a : value) any2Json(a);
  writer_->EndArray();
}

void PacketInserter::beginRecordVector(const int& index, const size_t& count) {
  key(index);
  writer_->StartArray();
  // With no elements there is no insertRecordElement call to close the array, so it is closed
  // here. Otherwise exactly count such calls must follow.
  if (count == 0) {
    writer_->EndArray();
  } else {
    frames_.push_back(Frame{0, count});
  }
}

void PacketInserter::insertRecordElement(const DORVI::IRecord& value) {
  if (frames_.empty()) throw InternalException("record element written outside of a record sequence");
  const size_t top = frames_.size() - 1;
  writer_->StartObject();
  names_.push_back(value.getMemberNames());
  value.store(*this);
  names_.pop_back();
  writer_->EndObject();
  // Re-fetched: a nested sequence inside the element may have moved the frames.
  Frame& frame = frames_[top];
  // With a count of 2, the first element leaves written at 1; the second makes it 2, drops the
  // frame and closes the array. Sequences begun inside the element must be complete by now, so
  // that the last frame is this one.
  if (++frame.written == frame.count) {
    frames_.pop_back();
    writer_->EndArray();
  }
}

}  // namespace RapidJsonEncoding
