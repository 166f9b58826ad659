/*
 * Reads typed members out of a Json::Value tree. Three pieces of state work together: current_ is
 * the value being read, names_ stacks the name lists of the open records, and frames_ tracks the
 * record sequences in progress. Members are looked up through memberValue(), which turns an index
 * into a name and the name into a value. Nested records move current_ down, load through this same
 * object and move it back. setRoot() comes first, then beginRecord(), before a member can be read.
 */
#include "JsonPacketExtractor.h"

#include <stdexcept>

#include <log4cxx/logger.h>

#include "AnyString.h"
#include "common/Base64.h"
#include "DORVI/IRecord.h"
#include "TextMessage.h"
#include "JsonInternalException.h"

namespace JsonEncoding {
namespace {

log4cxx::LoggerPtr jsonPacketExtractorLogger = log4cxx::Logger::getLogger("DORVI.JsonEncoding.PacketExtractor");

void error_member_not_present(const char* name) {
  LOG4CXX_DEBUG(jsonPacketExtractorLogger, "Member '" << name << "' was not present, returning default");
}

// Puts the current object back on every path out of a nested read.
struct CurrentGuard {
  // A reference to the extractor's own pointer, so the destructor writes back into current_
  // itself, also when load() throws.
  const Json::Value*& current;
  const Json::Value* saved;
  ~CurrentGuard() { current = saved; }
};

}  // namespace

PacketExtractor::PacketExtractor(DORVI::IPacket* packet)
    : packet_(packet), codec_(TextCodec::FromUtf8, &InternalException::raise) {}

void PacketExtractor::openConverters(const BinaryEncoding::TextSettings& settings) { codec_.check(settings); }

// Also lifts the envelope restriction, so restrictToEnvelope() has to be called after it, as
// Packet::initUnreadable does.
void PacketExtractor::setRoot(const Json::Value* root) {
  current_ = root;
  names_.clear();
  frames_.clear();
  unreadable_.clear();
}

// With names_ empty no record is open, so the restriction applies to top-level records and lets
// those nested in the envelope pass. It throws before the push, so a refused record needs no
// endRecord().
void PacketExtractor::beginRecord(const char** memberNames) {
  if (!unreadable_.empty() && names_.empty() && !JsonEncoding::isEnvelopeRecord(memberNames)) {
    throw InternalException(unreadable_.c_str());
  }
  // Only the pointer is kept: the name list must stay alive until the matching endRecord().
  names_.push_back(memberNames);
}

void PacketExtractor::endRecord() {
  if (!names_.empty()) names_.pop_back();
}

// The result refers into the tree or to absent_, so it is valid only as long as the tree and this
// extractor are. The index must lie within the name list of the innermost open record.
const Json::Value& PacketExtractor::memberValue(int index) {
  if (names_.empty() || current_ == nullptr) throw InternalException("member read outside of a record");
  const char* name = names_.back()[index];
  // Only objects have members: a record where the peer sent another kind of value reads as all absent.
  if (current_->type() == Json::objectValue) {
    const Json::Value::ObjectValues* members = current_->members();
    // noDuplication lets the key borrow the name for the lookup instead of copying it.
    const auto found = members->find(Json::Value::CZString(name, Json::Value::CZString::noDuplication));
    if (found != members->end()) return found->second;
  }
  error_member_not_present(name);
  return absent_;
}

void PacketExtractor::toNarrow(const Json::Value& json, std::string& value) {
  const std::string text = json.asString();
  value.clear();
  codec_.toNarrow(text.data(), text.size(), value);
}

void PacketExtractor::toWide(const Json::Value& json, std::wstring& value) {
  const std::string text = json.asString();
  value.clear();
  codec_.toWide(text.data(), text.size(), value);
}

void PacketExtractor::extractWString(const int& index, std::wstring& value) { toWide(memberValue(index), value); }
void PacketExtractor::extractString(const int& index, std::string& value) { toNarrow(memberValue(index), value); }
void PacketExtractor::extractBool(const int& index, bool& value) { value = memberValue(index).asBool(); }
void PacketExtractor::extractByte(const int& index, unsigned char& value) { value = memberValue(index).asByte(); }
void PacketExtractor::extractShort(const int& index, short& value) { value = memberValue(index).asShort(); }
void PacketExtractor::extractInt(const int& index, int& value) { value = memberValue(index).asInt(); }
void PacketExtractor::extractLong(const int& index, int64_t& value) { value = memberValue(index).asLong(); }
void PacketExtractor::extractFloat(const int& index, float& value) { value = memberValue(index).asFloat(); }
void PacketExtractor::extractDouble(const int& index, double& value) { value = memberValue(index).asDouble(); }

void PacketExtractor::extractRecord(const int& index, DORVI::IRecord& value) {
  const Json::Value& json = memberValue(index);
  // The member is looked up before current_ moves, since the lookup depends on it. beginRecord()
  // stays outside the try: if it throws, nothing was pushed, and endRecord() would pop the
  // parent's names.
  CurrentGuard guard{current_, current_};
  current_ = &json;
  beginRecord(value.getMemberNames());
  try {
    value.load(*this);
  } catch (...) {
    endRecord();
    throw;
  }
  endRecord();
}

// The JSON type alone decides what the variant holds; the sender's original type is not known
// here. Objects have no variant form and throw.
template <class Any>
void PacketExtractor::json2Any(const Json::Value& json, Any& value) {
  using String = typename BinaryEncoding::AnyString<Any>::type;
  switch (json.type()) {
    case Json::nullValue: value = Any(); return;
    case Json::byteValue: value = Any(json.asByte()); return;
    case Json::shortValue: value = Any(static_cast<short>(json.asShort())); return;
    case Json::intValue: value = Any(json.asInt()); return;
    case Json::longValue: value = Any(static_cast<int64_t>(json.asLong())); return;
    case Json::floatValue: value = Any(json.asFloat()); return;
    case Json::doubleValue: value = Any(json.asDouble()); return;
    case Json::booleanValue: value = Any(json.asBool()); return;
    case Json::stringValue: {
      String text;
      if constexpr (std::is_same<String, std::string>::value) {
        toNarrow(json, text);
      } else {
        toWide(json, text);
      }
      value = Any(text);
      return;
    }
    case Json::arrayValue: {
      // An array becomes a vector of variants whatever its elements are, converted by recursion:
      // [true,"a",null] gives a bool, a text and an empty variant. A variant sent as a vector of
      // int therefore arrives as a vector of variants.
      std::vector<Any> elements(json.size());
      for (Json::ArrayIndex i = 0; i < json.size(); ++i) json2Any(json.get(i), elements[i]);
      value = Any(elements);
      return;
    }
    case Json::objectValue:
    default:
      throw std::runtime_error("JsonEncoding::PacketExtractor::json2Any encountered invalid json object type");
  }
}

// The template body lives in this file, so the two variants it serves are instantiated here for
// other callers to link against.
template void PacketExtractor::json2Any(const Json::Value& json, DORVI::AnyW& value);
template void PacketExtractor::json2Any(const Json::Value& json, DORVI::AnyA& value);

void PacketExtractor::extractAnyW(const int& index, DORVI::AnyW& value) { json2Any(memberValue(index), value); }
void PacketExtractor::extractAnyA(const int& index, DORVI::AnyA& value) { json2Any(memberValue(index), value); }

const Json::Value& PacketExtractor::arrayMember(int index) {
  const Json::Value& json = memberValue(index);
  if (!json.isArray()) throw std::runtime_error("json object is not an array");
  return json;
}

// The vector is resized before the elements are converted, so a conversion that throws halfway
// leaves it at full size with only the first elements set.
template <class Vector, class Convert>
void PacketExtractor::extractVector(int index, Vector& values, Convert convert) {
  const Json::Value& json = arrayMember(index);
  values.resize(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) values[i] = convert(json.get(i));
}

void PacketExtractor::extractWStringVector(const int& index, std::vector<std::wstring>& value) {
  extractVector(index, value, [this](const Json::Value& e) {
    std::wstring s;
    toWide(e, s);
    return s;
  });
}

void PacketExtractor::extractStringVector(const int& index, std::vector<std::string>& value) {
  extractVector(index, value, [this](const Json::Value& e) {
    std::string s;
    toNarrow(e, s);
    return s;
  });
}

void PacketExtractor::extractBoolVector(const int& index, std::vector<bool>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asBool(); });
}

// Bytes travel as one base64 text, not as an array, so arrayMember() is not used: "AQID" gives the
// bytes 1, 2, 3.
void PacketExtractor::extractByteVector(const int& index, std::vector<unsigned char>& value) {
  std::string text;
  toNarrow(memberValue(index), text);
  Common::base64Decode(text.data(), text.size(), value);
}

void PacketExtractor::extractShortVector(const int& index, std::vector<short>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asShort(); });
}
void PacketExtractor::extractIntVector(const int& index, std::vector<int>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asInt(); });
}
void PacketExtractor::extractLongVector(const int& index, std::vector<int64_t>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asLong(); });
}
void PacketExtractor::extractFloatVector(const int& index, std::vector<float>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asFloat(); });
}
void PacketExtractor::extractDoubleVector(const int& index, std::vector<double>& value) {
  extractVector(index, value, [](const Json::Value& e) { return e.asDouble(); });
}

void PacketExtractor::extractAnyWVector(const int& index, std::vector<DORVI::AnyW>& value) {
  const Json::Value& json = arrayMember(index);
  value.assign(json.size(), DORVI::AnyW());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) json2Any(json.get(i), value[i]);
}

void PacketExtractor::extractAnyAVector(const int& index, std::vector<DORVI::AnyA>& value) {
  const Json::Value& json = arrayMember(index);
  value.assign(json.size(), DORVI::AnyA());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) json2Any(json.get(i), value[i]);
}

void PacketExtractor::beginRecordVector(const int& index, size_t& count) {
  const Json::Value& json = arrayMember(index);
  count = json.size();
  // An empty sequence opens no frame, because the frame is closed by reading the last element and
  // here none will be read. Otherwise current_ stays on the array until exactly count elements
  // have been read.
  if (count > 0) {
    frames_.push_back(Frame{current_, 0, count});
    current_ = &json;
  }
}

// Reads the next element of the innermost sequence. If load() throws, names_ and current_ go back
// to the state before the element, but the frame stays open and is not advanced; setRoot() clears
// it.
void PacketExtractor::extractRecordElement(DORVI::IRecord& value) {
  if (frames_.empty()) throw InternalException("record element read outside of a record sequence");
  const size_t top = frames_.size() - 1;
  const uint64_t next = frames_[top].next;
  const Json::Value* array = current_;
  {
    // The inner block ends the guard before the frame is closed. If it lived to the end of the
    // method, it would put current_ back on the array after done.saved had been restored.
    CurrentGuard guard{current_, array};
    current_ = &array->get(static_cast<Json::ArrayIndex>(next));
    beginRecord(value.getMemberNames());
    try {
      value.load(*this);
    } catch (...) {
      endRecord();
      throw;
    }
    endRecord();
  }
  // Re-fetched: a nested sequence inside the element may have moved the frames.
  Frame& done = frames_[top];
  // With a count of 3, next runs 0, 1, 2; the third element raises it to 3, which returns current_
  // to the object that owns the array.
  if (++done.next == done.count) {
    current_ = done.saved;
    frames_.pop_back();
  }
}

}  // namespace JsonEncoding
