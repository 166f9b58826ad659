/*
 * Fills records from a parsed JSON document. The owner opens the converters and sets the root;
 * each extract call then turns its index into a name through the top table of names_, looks that
 * name up in current_, and converts the value found. Nested records and record sequences move
 * current_ down into the document and put it back afterwards, so current_ and the top of names_
 * have to describe the same object whenever a member is read.
 */
#include "RapidJsonPacketExtractor.h"

#include <cstring>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "AnyString.h"
#include "common/Base64.h"
#include "DORVI/IRecord.h"
#include "TextMessage.h"
#include "RapidJsonInternalException.h"

namespace RapidJsonEncoding {
namespace {

log4cxx::LoggerPtr rapidJsonPacketExtractorLogger = log4cxx::Logger::getLogger("DORVI.RapidJsonEncoding.PacketExtractor");

void error_member_not_present(const char* name) {
  LOG4CXX_DEBUG(rapidJsonPacketExtractorLogger, "Member '" << name << "' was not present, returning default");
}

// Puts the saved position back when the scope ends, also when a nested load throws, so that the
// extractor is not left pointing into the inner object.
struct CurrentGuard {
  const rapidjson::Value*& current;
  const rapidjson::Value* saved;
  ~CurrentGuard() { current = saved; }
};

}  // namespace

PacketExtractor::PacketExtractor(DORVI::IPacket* packet)
    : packet_(packet), codec_(JsonEncoding::TextCodec::FromUtf8, &InternalException::raise) {}

void PacketExtractor::openConverters(const BinaryEncoding::TextSettings& settings) { codec_.check(settings); }

// Only the pointer is kept, so the value must outlive the reads. Clearing the stacks drops what an
// earlier read, broken off by an exception, may have left behind.
void PacketExtractor::setRoot(const rapidjson::Value* root) {
  current_ = root;
  names_.clear();
  frames_.clear();
  unreadable_.clear();
}

void PacketExtractor::beginRecord(const char** memberNames) {
  // names_ is empty only for a top-level record, since nested records push their tables on top of
  // it. The restriction therefore stops other top-level records but lets everything inside the
  // envelope through.
  if (!unreadable_.empty() && names_.empty() && !JsonEncoding::isEnvelopeRecord(memberNames)) {
    throw InternalException(unreadable_.c_str());
  }
  names_.push_back(memberNames);
}

void PacketExtractor::endRecord() {
  // Tolerates a call without a matching beginRecord, as pop_back on an empty vector is undefined.
  if (!names_.empty()) names_.pop_back();
}

// The index must lie within the name table of the innermost record.
const char* PacketExtractor::nameOf(int index) const {
  if (names_.empty() || current_ == nullptr) throw InternalException("member read outside of a record");
  return names_.back()[index];
}

// The result refers into the document or to null_, so an absent member reads exactly like an
// explicit null. If current_ is no object, as with a null payload, every member counts as absent.
const rapidjson::Value& PacketExtractor::memberValue(int index, bool logAbsent) {
  const char* name = nameOf(index);
  if (current_->IsObject()) {
    const auto found = current_->FindMember(rapidjson::StringRef(name, std::strlen(name)));
    if (found != current_->MemberEnd()) return found->value;
  }
  if (logAbsent) error_member_not_present(name);
  return null_;
}

void PacketExtractor::wrongType(int index) const {
  throw InternalException(("member '" + std::string(nameOf(index)) + "' holds a value of another type").c_str());
}

// Null gives 0. The signed test comes first, so only values from 2^63 up reach the unsigned one.
// The cast keeps the low bits: 300 read as unsigned char gives 44, and 2^64-1 read as int64_t
// gives -1.
template <class T>
T PacketExtractor::integer(const rapidjson::Value& json, int index) const {
  if (json.IsNull()) return 0;
  if (json.IsInt64()) return static_cast<T>(json.GetInt64());
  if (json.IsUint64()) return static_cast<T>(json.GetUint64());
  wrongType(index);
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
double PacketExtractor::number(const rapidjson::Value& json, int index) const {
  if (json.IsNull()) return 0;
  if (json.IsNumber()) return json.GetDouble();
  wrongType(index);
}

void PacketExtractor::toNarrow(const rapidjson::Value& json, int index, std::string& value) {
  if (json.IsNull()) {
    value.clear();
    return;
  }
  if (!json.IsString()) wrongType(index);
  codec_.toNarrow(json.GetString(), json.GetStringLength(), value);
}

void PacketExtractor::toWide(const rapidjson::Value& json, int index, std::wstring& value) {
  if (json.IsNull()) {
    value.clear();
    return;
  }
  if (!json.IsString()) wrongType(index);
  codec_.toWide(json.GetString(), json.GetStringLength(), value);
}

void PacketExtractor::extractWString(const int& index, std::wstring& value) {
  toWide(memberValue(index), index, value);
}
void PacketExtractor::extractString(const int& index, std::string& value) {
  toNarrow(memberValue(index), index, value);
}
// Everything except a JSON true gives false, numbers and texts included, without an exception.
void PacketExtractor::extractBool(const int& index, bool& value) { value = memberValue(index).IsTrue(); }
void PacketExtractor::extractByte(const int& index, unsigned char& value) {
  value = integer<unsigned char>(memberValue(index), index);
}
void PacketExtractor::extractShort(const int& index, short& value) {
  value = integer<short>(memberValue(index), index);
}
void PacketExtractor::extractInt(const int& index, int& value) { value = integer<int>(memberValue(index), index); }
void PacketExtractor::extractLong(const int& index, int64_t& value) {
  value = integer<int64_t>(memberValue(index), index);
}
void PacketExtractor::extractFloat(const int& index, float& value) {
  value = static_cast<float>(number(memberValue(index), index));
}
void PacketExtractor::extractDouble(const int& index, double& value) { value = number(memberValue(index), index); }

void PacketExtractor::extractRecord(const int& index, DORVI::IRecord& value) {
  const rapidjson::Value& json = memberValue(index);
  if (!json.IsObject()) return;
  // The guard is set before current_ moves, so even a failing getMemberNames or push_back leaves
  // the position restored. The name table is not covered by it and is popped by hand on both ways
  // out.
  CurrentGuard guard{current_, current_};
  current_ = &json;
  names_.push_back(value.getMemberNames());
  try {
    value.load(*this);
  } catch (...) {
    names_.pop_back();
    throw;
  }
  names_.pop_back();
}

// The order of the number tests matters: 5 satisfies IsInt, IsInt64 and IsUint64 alike, so the
// narrowest kind has to be asked for first, and a later test sees only what the earlier ones
// turned down.
template <class Any>
void PacketExtractor::json2Any(const rapidjson::Value& json, Any& value, int depth) {
  using String = typename BinaryEncoding::AnyString<Any>::type;
  if (json.IsNull()) {
    value = Any();
  } else if (json.IsBool()) {
    value = Any(json.IsTrue());
  } else if (json.IsString()) {
    String text;
    if constexpr (std::is_same<String, std::string>::value) {
      codec_.toNarrow(json.GetString(), json.GetStringLength(), text);
    } else {
      codec_.toWide(json.GetString(), json.GetStringLength(), text);
    }
    value = Any(text);
  } else if (json.IsArray()) {
    // The outermost array has depth 0, so 512 arrays inside one another are converted and the
    // 513th raises. This bounds the recursion.
    if (depth >= kMaxNestingDepth) throw InternalException("variant nesting too deep");
    std::vector<Any> elements(json.Size());
    for (rapidjson::SizeType i = 0; i < json.Size(); ++i) json2Any(json[i], elements[i], depth + 1);
    value = Any(elements);
  } else if (json.IsObject()) {
    throw std::runtime_error("RapidJsonEncoding::PacketExtractor::json2Any encountered invalid json object type");
  } else if (json.IsInt()) {
    value = Any(json.GetInt());
  } else if (json.IsInt64()) {
    // Also 2^31 .. 2^32-1, which would otherwise lose all but their low byte.
    value = Any(static_cast<int64_t>(json.GetInt64()));
  } else if (json.IsUint64()) {
    // Only values from 2^63 up get here; they are refused instead of wrapping to a negative
    // int64_t.
    throw std::runtime_error("RapidJsonEncoding::PacketExtractor::json2Any encountered invalid json uint64_t type");
  } else {
    value = Any(json.GetDouble());
  }
}

// The template's body is in this source file while the header only declares it, so these
// instantiations are what other sources link against.
template void PacketExtractor::json2Any(const rapidjson::Value& json, DORVI::AnyW& value, int depth);
template void PacketExtractor::json2Any(const rapidjson::Value& json, DORVI::AnyA& value, int depth);

void PacketExtractor::extractAnyW(const int& index, DORVI::AnyW& value) { json2Any(memberValue(index), value); }
void PacketExtractor::extractAnyA(const int& index, DORVI::AnyA& value) { json2Any(memberValue(index), value); }

// Replaces the whole content of the vector; anything but an array empties it without an exception.
// If convert throws on an element, the vector already has its full size, with the elements before
// that one converted.
template <class Vector, class Convert>
void PacketExtractor::extractVector(int index, Vector& values, Convert convert, bool logAbsent) {
  const rapidjson::Value& json = memberValue(index, logAbsent);
  if (!json.IsArray()) {
    values.clear();
    return;
  }
  values.resize(json.Size());
  // Assigning a returned value also works for vector<bool>, whose elements cannot be bound to a
  // bool reference.
  for (rapidjson::SizeType i = 0; i < json.Size(); ++i) values[i] = convert(json[i]);
}

void PacketExtractor::extractWStringVector(const int& index, std::vector<std::wstring>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) {
    std::wstring s;
    toWide(e, index, s);
    return s;
  });
}

void PacketExtractor::extractStringVector(const int& index, std::vector<std::string>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) {
    std::string s;
    toNarrow(e, index, s);
    return s;
  });
}

void PacketExtractor::extractBoolVector(const int& index, std::vector<bool>& value) {
  extractVector(index, value, [](const rapidjson::Value& e) { return e.IsTrue(); });
}

// Bytes travel as one base64 text, not as an array of numbers. Unlike the other vectors, a value
// of the wrong type raises here instead of reading as empty.
void PacketExtractor::extractByteVector(const int& index, std::vector<unsigned char>& value) {
  const rapidjson::Value& json = memberValue(index);
  if (json.IsNull()) {
    value.clear();
    return;
  }
  if (!json.IsString()) wrongType(index);
  Common::base64Decode(json.GetString(), json.GetStringLength(), value);
}

void PacketExtractor::extractShortVector(const int& index, std::vector<short>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) { return integer<short>(e, index); });
}
void PacketExtractor::extractIntVector(const int& index, std::vector<int>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) { return integer<int>(e, index); });
}
void PacketExtractor::extractLongVector(const int& index, std::vector<int64_t>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) { return integer<int64_t>(e, index); });
}
void PacketExtractor::extractFloatVector(const int& index, std::vector<float>& value) {
  extractVector(index, value,
                [this, index](const rapidjson::Value& e) { return static_cast<float>(number(e, index)); });
}
void PacketExtractor::extractDoubleVector(const int& index, std::vector<double>& value) {
  extractVector(index, value, [this, index](const rapidjson::Value& e) { return number(e, index); });
}

void PacketExtractor::extractAnyWVector(const int& index, std::vector<DORVI::AnyW>& value) {
  // The false at the end of the call turns off the DEBUG line for an absent member; the vector
  // still reads as empty.
  extractVector(index, value, [this](const rapidjson::Value& e) {
    DORVI::AnyW a;
    json2Any(e, a);
    return a;
  }, false);
}

void PacketExtractor::extractAnyAVector(const int& index, std::vector<DORVI::AnyA>& value) {
  extractVector(index, value, [this](const rapidjson::Value& e) {
    DORVI::AnyA a;
    json2Any(e, a);
    return a;
  }, false);
}

// Makes the array the current value and remembers the enclosing one in a frame. The caller then
// reads exactly count elements, since the last of them restores the position. With a count of 0 no
// frame is pushed, and no element may be read.
void PacketExtractor::beginRecordVector(const int& index, size_t& count) {
  const rapidjson::Value& json = memberValue(index);
  count = json.IsArray() ? json.Size() : 0;
  if (count > 0) {
    frames_.push_back(Frame{current_, 0, static_cast<uint32_t>(count)});
    current_ = &json;
  }
}

void PacketExtractor::extractRecordElement(DORVI::IRecord& value) {
  if (frames_.empty() || current_ == nullptr || !current_->IsArray()) {
    throw InternalException("record element read outside of a record sequence");
  }
  // The frame is addressed by index because value.load may open a sequence of its own, and the
  // growing vector would then invalidate a reference taken before the load.
  const size_t top = frames_.size() - 1;
  const rapidjson::Value* array = current_;
  const rapidjson::Value& element = (*array)[frames_[top].next];
  // An element that is no object leaves its record untouched, as a record member does.
  if (element.IsObject()) {
    // Returns to the array, not to the enclosing record, so that the next call finds its element.
    CurrentGuard guard{current_, array};
    current_ = &element;
    names_.push_back(value.getMemberNames());
    try {
      value.load(*this);
    } catch (...) {
      names_.pop_back();
      throw;
    }
    names_.pop_back();
  }
  // With a count of 2, the first call moves next from 0 to 1 and stays in the array; the second
  // reaches 2, goes back to the enclosing record and drops the frame. If the load throws, this
  // step is skipped and the frame stays until setRoot clears it.
  Frame& frame = frames_[top];
  if (++frame.next == frame.count) {
    current_ = frame.saved;
    frames_.pop_back();
  }
}

}  // namespace RapidJsonEncoding
