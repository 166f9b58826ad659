/*
 * Builds a Json::Value tree from typed members, as the mirror image of the extractor. current_ is
 * the value being filled, names_ stacks the name lists of the open records, and frames_ tracks the
 * record sequences in progress. Values land in the tree through member(), which resolves an index
 * to a slot of the current object; texts pass through the codec to UTF-8 first. Nested records
 * move current_ to their slot, store through this same object and move it back. setRoot() and
 * beginRecord() have to come before the first member.
 */
#include "JsonPacketInserter.h"

#include <cmath>
#include <stdexcept>

#include "AnyString.h"
#include "common/Base64.h"
#include "DORVI/IRecord.h"
#include "JsonInternalException.h"

namespace JsonEncoding {
namespace {

// JSON has no notation for NaN or the infinities, so they are refused here instead of producing a
// text the peer cannot parse.
template <class T>
void requireFinite(T value, const char* name) {
  if (!std::isfinite(value)) {
    throw InternalException(("member '" + std::string(name) + "' is not a finite number").c_str());
  }
}

}  // namespace

PacketInserter::PacketInserter(DORVI::IPacket* packet)
    : packet_(packet), codec_(TextCodec::ToUtf8, &InternalException::raise) {}

void PacketInserter::openConverters(const BinaryEncoding::TextSettings& settings) { codec_.check(settings); }

void PacketInserter::setRoot(Json::Value* root) {
  current_ = root;
  names_.clear();
  frames_.clear();
}

// Keeps the pointer, not a copy, so the name list must outlive the record.
void PacketInserter::beginRecord(const char** memberNames) { names_.push_back(memberNames); }

void PacketInserter::endRecord() {
  if (!names_.empty()) names_.pop_back();
}

const char* PacketInserter::nameOf(int index) const {
  if (names_.empty() || current_ == nullptr) throw InternalException("member written outside of a record");
  return names_.back()[index];
}

// operator[] creates the member when it is missing and turns a null current value into an object.
// Inserting the same index twice therefore replaces the first value.
Json::Value& PacketInserter::member(int index) { return (*current_)[nameOf(index)]; }

std::string PacketInserter::utf8(const std::string& narrow) {
  std::string out;
  codec_.fromNarrow(narrow, out);
  return out;
}

std::string PacketInserter::utf8(const std::wstring& wide) {
  std::string out;
  codec_.fromWide(wide, out);
  return out;
}

// Texts are made once and swapped into the tree: assigning would copy them once more.
void PacketInserter::setText(int index, const std::string& utf8Text) {
  Json::Value text(utf8Text);
  member(index).swap(text);
}

void PacketInserter::insertWString(const int& index, const std::wstring& value) { setText(index, utf8(value)); }
void PacketInserter::insertString(const int& index, const std::string& value) { setText(index, utf8(value)); }
void PacketInserter::insertBool(const int& index, const bool& value) { member(index) = value; }
void PacketInserter::insertByte(const int& index, const unsigned char& value) { member(index) = value; }
void PacketInserter::insertShort(const int& index, const short& value) { member(index) = value; }
void PacketInserter::insertInt(const int& index, const int& value) { member(index) = value; }
void PacketInserter::insertLong(const int& index, const int64_t& value) { member(index) = value; }

void PacketInserter::insertFloat(const int& index, const float& value) {
  // Checked before member() is called, since that call alone would leave an entry in the tree for
  // a refused value.
  requireFinite(value, nameOf(index));
  member(index) = value;
}

void PacketInserter::insertDouble(const int& index, const double& value) {
  requireFinite(value, nameOf(index));
  member(index) = value;
}

void PacketInserter::insertRecord(const int& index, const DORVI::IRecord& value) {
  Json::Value& target = member(index);
  // Drops anything stored under this name before. The slot becomes an object with the first member
  // written, so a record that stores no members stays null.
  target = Json::Value();
  Json::Value* saved = current_;
  current_ = &target;
  beginRecord(value.getMemberNames());
  try {
    value.store(*this);
  } catch (...) {
    // Names and position are restored for the caller, but members written before the failure
    // remain in the tree.
    endRecord();
    current_ = saved;
    throw;
  }
  endRecord();
  current_ = saved;
}

// The type tag selects both shape and element type: the low two bits are 0 for a single value and
// 1 for a vector, the rest is the element type. Tag 17 gives 17 & 3 = 1 and 17 >> 2 = 4, a vector
// of int; tag 32 gives 0 and 8, a single text.
template <class Any>
Json::Value PacketInserter::any2Json(const Any& value) {
  using String = typename BinaryEncoding::AnyString<Any>::type;
  const uint8_t tag = value.type();
  if ((tag & 3) > 1) throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid container type");
  const bool vector = (tag & 3) == 1;
  // Sizes the array once and fills it in order; an empty vector gives an empty array, not null.
  const auto array = [](const auto& values, auto convert) {
    Json::Value a(Json::arrayValue);
    a.resize(static_cast<Json::ArrayIndex>(values.size()));
    Json::ArrayIndex i = 0;
    for (const auto& e : values) a[i++] = convert(e);
    return a;
  };
  const auto same = [](const auto& e) { return Json::Value(e); };
  const auto finite = [&](const auto& e) {
    // The member's name is not known at this level, so the error carries a placeholder.
    requireFinite(e, "(variant)");
    return Json::Value(e);
  };
  switch (tag >> 2) {
    case 0:
      if (!vector) return Json::Value();
      // Elements are variants themselves, so the conversion recurses as deep as the vectors are
      // nested.
      return array(*value.template held<std::vector<Any>>(), [this](const Any& e) { return any2Json(e); });
    case 1:
      if (!vector) return Json::Value(*value.template held<bool>());
      return array(*value.template held<std::vector<bool>>(), [](bool b) { return Json::Value(b); });
    case 2:
      if (!vector) return Json::Value(*value.template held<unsigned char>());
      // Bytes inside a variant become an array with one element per byte, unlike
      // insertByteVector(), which writes base64. Arrays are what json2Any() on the reading side
      // turns back into a vector.
      return array(*value.template held<std::vector<unsigned char>>(), same);
    case 3:
      if (!vector) return Json::Value(*value.template held<short>());
      return array(*value.template held<std::vector<short>>(), same);
    case 4:
      if (!vector) return Json::Value(*value.template held<int>());
      return array(*value.template held<std::vector<int>>(), same);
    case 5:
      if (!vector) return Json::Value(*value.template held<int64_t>());
      return array(*value.template held<std::vector<int64_t>>(), same);
    case 6:
      if (!vector) return finite(*value.template held<float>());
      return array(*value.template held<std::vector<float>>(), finite);
    case 7:
      if (!vector) return finite(*value.template held<double>());
      return array(*value.template held<std::vector<double>>(), finite);
    case 8:
      if (!vector) return Json::Value(utf8(*value.template held<String>()));
      return array(*value.template held<std::vector<String>>(), [this](const String& s) { return Json::Value(utf8(s)); });
    default:
      throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid primitive type");
  }
}

template Json::Value PacketInserter::any2Json(const DORVI::AnyW& value);
template Json::Value PacketInserter::any2Json(const DORVI::AnyA& value);

void PacketInserter::insertAnyW(const int& index, const DORVI::AnyW& value) {
  // Converted completely before the slot is touched, so a variant that cannot be converted leaves
  // the tree as it was.
  Json::Value v = any2Json(value);
  member(index).swap(v);
}

void PacketInserter::insertAnyA(const int& index, const DORVI::AnyA& value) {
  Json::Value v = any2Json(value);
  member(index).swap(v);
}

// T is given by the caller and decides whether the finite check is compiled in; integers need
// none.
template <class T, class Vector>
void PacketInserter::insertNumbers(int index, const Vector& values) {
  if constexpr (std::is_floating_point<T>::value) {
    // A separate pass before the tree changes: for 1, NaN, 3 it throws without creating the member
    // or leaving a half-filled array.
    for (T v : values) requireFinite(v, nameOf(index));
  }
  Json::Value& target = member(index);
  target = Json::Value(Json::arrayValue);
  target.resize(static_cast<Json::ArrayIndex>(values.size()));
  Json::ArrayIndex i = 0;
  for (T v : values) target[i++] = v;
}

void PacketInserter::insertWStringVector(const int& index, const std::vector<std::wstring>& value) {
  Json::Value& target = member(index);
  target = Json::Value(Json::arrayValue);
  target.resize(static_cast<Json::ArrayIndex>(value.size()));
  // Converts straight into the tree, so if the codec raises, the array stays behind partly filled.
  for (size_t i = 0; i < value.size(); ++i) target[static_cast<Json::ArrayIndex>(i)] = utf8(value[i]);
}

void PacketInserter::insertStringVector(const int& index, const std::vector<std::string>& value) {
  Json::Value& target = member(index);
  target = Json::Value(Json::arrayValue);
  target.resize(static_cast<Json::ArrayIndex>(value.size()));
  for (size_t i = 0; i < value.size(); ++i) target[static_cast<Json::ArrayIndex>(i)] = utf8(value[i]);
}

void PacketInserter::insertBoolVector(const int& index, const std::vector<bool>& value) {
  Json::Value& target = member(index);
  target = Json::Value(Json::arrayValue);
  target.resize(static_cast<Json::ArrayIndex>(value.size()));
  Json::ArrayIndex i = 0;
  // Copies each element to a plain bool, because vector<bool> hands out proxy objects instead of
  // references to bool.
  for (bool b : value) target[i++] = b;
}

// Written as one base64 text, the form extractByteVector() expects: the bytes 1, 2 become "AQI=".
void PacketInserter::insertByteVector(const int& index, const std::vector<unsigned char>& value) {
  std::string text;
  Common::base64Encode(value.data(), value.size(), text);
  setText(index, text);
}

void PacketInserter::insertShortVector(const int& index, const std::vector<short>& value) {
  insertNumbers<short>(index, value);
}
void PacketInserter::insertIntVector(const int& index, const std::vector<int>& value) {
  insertNumbers<int>(index, value);
}
void PacketInserter::insertLongVector(const int& index, const std::vector<int64_t>& value) {
  insertNumbers<int64_t>(index, value);
}
void PacketInserter::insertFloatVector(const int& index, const std::vector<float>& value) {
  insertNumbers<float>(index, value);
}
void PacketInserter::insertDoubleVector(const int& index, const std::vector<double>& value) {
  insertNumbers<double>(index, value);
}

void PacketInserter::insertAnyWVector(const int& index, const std::vector<DORVI::AnyW>& value) {
  Json::Value v(Json::arrayValue);
  v.resize(static_cast<Json::ArrayIndex>(value.size()));
  // The array is built aside and swapped in at the end, so an element that throws leaves the
  // member unwritten.
  for (size_t i = 0; i < value.size(); ++i) v[static_cast<Json::ArrayIndex>(i)] = any2Json(value[i]);
  member(index).swap(v);
}

void PacketInserter::insertAnyAVector(const int& index, const std::vector<DORVI::AnyA>& value) {
  Json::Value v(Json::arrayValue);
  v.resize(static_cast<Json::ArrayIndex>(value.size()));
  for (size_t i = 0; i < value.size(); ++i) v[static_cast<Json::ArrayIndex>(i)] = any2Json(value[i]);
  member(index).swap(v);
}

// The count has to be known in advance: it sizes the array and tells insertRecordElement() when
// the sequence is over. Exactly that many elements must follow before other members of the
// enclosing record are written.
void PacketInserter::beginRecordVector(const int& index, const size_t& count) {
  Json::Value& target = member(index);
  target = Json::Value(Json::arrayValue);
  target.resize(static_cast<Json::ArrayIndex>(count));
  // No element call follows an empty sequence, so a frame pushed for it would never be popped.
  if (count > 0) {
    frames_.push_back(Frame{current_, 0, count});
    current_ = &target;
  }
}

void PacketInserter::insertRecordElement(const DORVI::IRecord& value) {
  if (frames_.empty()) throw InternalException("record element written outside of a record sequence");
  const size_t top = frames_.size() - 1;
  // Copied out, because store() may open a nested sequence and the push can reallocate frames_.
  const uint64_t next = frames_[top].next;
  Json::Value* array = current_;
  current_ = &(*array)[static_cast<Json::ArrayIndex>(next)];
  beginRecord(value.getMemberNames());
  try {
    value.store(*this);
  } catch (...) {
    endRecord();
    // Back to the array, with the frame still open and not advanced; setRoot() discards it.
    current_ = array;
    throw;
  }
  endRecord();
  current_ = array;
  // Re-fetched: a nested sequence inside the element may have moved the frames.
  Frame& done = frames_[top];
  // After the last element the position returns to the enclosing object: with a count of 2, the
  // second call raises next to 2 and pops the frame. A nested sequence has popped its own frame by
  // then, so this one is on top again.
  if (++done.next == done.count) {
    current_ = done.saved;
    frames_.pop_back();
  }
}

}  // namespace JsonEncoding
