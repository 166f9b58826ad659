/*
 * Holds one JSON value: a scalar, a text, or a map of children keyed by array index or member
 * name, with a type tag that decides which member of value_ may be read. Texts and names come from
 * the allocator behind valueAllocator(), maps from SmallBlocks, and each must go back where it
 * came from. Writing access runs through resolve, which turns a null value into a container and
 * inserts what is absent. Const access runs through lookup, which answers with the shared null
 * instead. Comments belong to the holder and stay put in swaps and assignments.
 */
#include "json/Value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "json/Writer.h"

namespace Json {

// ---------------------------------------------------------------------------------------------------------
// Allocation of texts

ValueAllocator::~ValueAllocator() = default;
DefaultValueAllocator::~DefaultValueAllocator() = default;

char* DefaultValueAllocator::makeMemberName(const char* memberName) {
  return duplicateStringValue(memberName, unknown);
}

void DefaultValueAllocator::releaseMemberName(char* memberName) { releaseStringValue(memberName); }

char* DefaultValueAllocator::duplicateStringValue(const char* value, unsigned length) {
  if (length == unknown) length = static_cast<unsigned>(std::strlen(value));
  char* copy = static_cast<char*>(SmallBlocks::take(size_t{length} + 1));
  std::memcpy(copy, value, length);
  copy[length] = '\0';
  return copy;
}

void DefaultValueAllocator::releaseStringValue(char* value) { SmallBlocks::give(value); }

// Returned by reference, so assigning to the result replaces the allocator for later callers. A
// text is released through the allocator installed at that moment, not the one that made it.
ValueAllocator*& valueAllocator() {
  // Never destroyed: values in static storage may free their texts after every static destructor ran.
  static ValueAllocator* allocator = new DefaultValueAllocator();
  return allocator;
}

// ---------------------------------------------------------------------------------------------------------
// Member keys

Value::CZString::CZString(int index) : cstr_(nullptr), index_(index) {}

// For a name, index_ holds the ownership policy instead of a position; a non-null cstr_ tells the
// two apart. With duplicate the key owns a copy, otherwise it borrows the pointer, which must
// outlive the key.
Value::CZString::CZString(const char* cstr, DuplicationPolicy allocate)
    : cstr_(allocate == duplicate ? valueAllocator()->makeMemberName(cstr) : cstr), index_(allocate) {}

// A borrowed duplicateOnCopy key becomes an owner when copied. That lets operator[] search without
// allocating and pay for the name only on insertion. noDuplication stays borrowed through copies.
Value::CZString::CZString(const CZString& other)
    : cstr_(other.cstr_ && other.index_ != noDuplication ? valueAllocator()->makeMemberName(other.cstr_)
                                                         : other.cstr_),
      index_(other.cstr_ ? (other.index_ == noDuplication ? noDuplication : duplicate) : other.index_) {}

Value::CZString::~CZString() {
  // cstr_ is tested too because an array index may have the same number as duplicate.
  if (cstr_ && index_ == duplicate) valueAllocator()->releaseMemberName(const_cast<char*>(cstr_));
}

// ---------------------------------------------------------------------------------------------------------
// Construction

const Value Value::null;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

char* duplicateText(const char* text, unsigned length = ValueAllocator::unknown) {
  return valueAllocator()->duplicateStringValue(text, length);
}

// Containers come from the same small blocks as their nodes.
Value::ObjectValues* newContainer() {
  return new (SmallBlocks::take(sizeof(Value::ObjectValues))) Value::ObjectValues();
}

// Copying the map copies its children through Value's copy constructor, so the whole tree below is
// duplicated. If that throws, no map exists to be destroyed, and the raw block alone goes back.
Value::ObjectValues* copyContainer(const Value::ObjectValues& other) {
  void* block = SmallBlocks::take(sizeof(Value::ObjectValues));
  try {
    return new (block) Value::ObjectValues(other);
  } catch (...) {
    SmallBlocks::give(block);
    throw;
  }
}

void deleteContainer(Value::ObjectValues* container) {
  using Container = Value::ObjectValues;
  // The map was placed into a raw block, so its destructor runs by hand, freeing the children,
  // before the memory is given back.
  container->~Container();
  SmallBlocks::give(container);
}

}  // namespace

// Containers get their map at once, so code that has checked the type dereferences map_ without a
// null test. A stringValue made here has a null text, which readers have to allow for.
Value::Value(ValueType type) : type_(type), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  switch (type) {
    case stringValue: value_.string_ = nullptr; break;
    case arrayValue:
    case objectValue: value_.map_ = newContainer(); break;
    default: break;
  }
}

Value::Value(uint8_t value) : type_(byteValue), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  value_.byte_ = value;
}

Value::Value(int16_t value) : type_(shortValue), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  value_.short_ = value;
}

Value::Value(int value) : type_(intValue), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  value_.int_ = value;
}

Value::Value(int64_t value) : type_(longValue), allocated_(false), comments_(nullptr) { value_.long_ = value; }

Value::Value(float value) : type_(floatValue), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  value_.float_ = value;
}

Value::Value(double value) : type_(doubleValue), allocated_(false), comments_(nullptr) {
  value_.double_ = value;
}

Value::Value(bool value) : type_(booleanValue), allocated_(false), comments_(nullptr) {
  value_.long_ = 0;
  value_.bool_ = value;
}

Value::Value(const char* value) : type_(stringValue), allocated_(true), comments_(nullptr) {
  value_.string_ = duplicateText(value);
}

// The bytes after an embedded NUL are copied as well, but asString stops at the first NUL, and a
// copy of this value keeps just the part before it.
Value::Value(const std::string& value) : type_(stringValue), allocated_(true), comments_(nullptr) {
  value_.string_ = duplicateText(value.c_str(), static_cast<unsigned>(value.size()));
}

// Takes over the raw contents, then replaces a text or map pointer with its own copy, because two
// values holding one pointer would both free it. A string without text stays null and unallocated.
Value::Value(const Value& other) : type_(other.type_), allocated_(false), comments_(nullptr) {
  value_ = other.value_;
  if (type_ == stringValue && other.value_.string_) {
    value_.string_ = duplicateText(other.value_.string_);
    allocated_ = true;
  } else if (isContainer()) {
    value_.map_ = copyContainer(*other.value_.map_);
  }
  if (other.comments_) {
    comments_ = new char*[numberOfCommentPlacement]();
    for (int i = 0; i < numberOfCommentPlacement; ++i) {
      if (other.comments_[i]) comments_[i] = duplicateText(other.comments_[i]);
    }
  }
}

// Frees the contents and leaves a null value, so a second call finds nothing to free. The tag is
// reset last, as the tests above depend on it. Comments are left to the destructor.
void Value::release() {
  if (type_ == stringValue && allocated_) valueAllocator()->releaseStringValue(value_.string_);
  if (isContainer()) deleteContainer(value_.map_);
  type_ = nullValue;
  allocated_ = false;
  value_.long_ = 0;
}

Value::~Value() {
  release();
  if (comments_) {
    for (int i = 0; i < numberOfCommentPlacement; ++i) valueAllocator()->releaseStringValue(comments_[i]);
    delete[] comments_;
  }
}

// The copy is complete before the old contents go, so self-assignment and v = v["a"] work, and a
// failed copy leaves this value unchanged. The local then frees the old contents, along with the
// copied comments, which swap does not hand over.
Value& Value::operator=(const Value& other) {
  Value copy(other);
  swap(copy);
  return *this;
}

// allocated_ must travel with the text pointer it describes, or an owned text could leak.
// comments_ stays with its holder.
void Value::swap(Value& other) {
  std::swap(value_, other.value_);
  std::swap(type_, other.type_);
  const bool allocated = allocated_;
  allocated_ = other.allocated_;
  other.allocated_ = allocated;
}

bool Value::isIntegral() const {
  return type_ == booleanValue || type_ == byteValue || type_ == shortValue || type_ == intValue ||
         type_ == longValue;
}

// ---------------------------------------------------------------------------------------------------------
// Conversions. Every range test is written so that a NaN fails it.

bool Value::asBool() const {
  switch (type_) {
    case nullValue: return false;
    case byteValue: return value_.byte_ != 0;
    case shortValue: return value_.short_ != 0;
    case intValue: return value_.int_ != 0;
    case longValue: return value_.long_ != 0;
    case floatValue: return value_.float_ != 0;
    case doubleValue: return value_.double_ != 0;
    case stringValue: return value_.string_ && value_.string_[0] != '\0';
    case booleanValue: return value_.bool_;
    default: return !value_.map_->empty();
  }
}

uint8_t Value::asByte() const {
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue:
      // Shorts, unlike the wider types, may be negative here and keep their low eight bits: -1
      // gives 255 and -128 gives 128, while an int of -1 is refused.
      if (value_.short_ >= -128 && value_.short_ <= 255) return static_cast<uint8_t>(value_.short_ & 0xFF);
      fail("short out of byte range");
    case intValue:
      if (value_.int_ >= 0 && value_.int_ <= 255) return static_cast<uint8_t>(value_.int_);
      fail("int out of byte range");
    case longValue:
      if (value_.long_ >= 0 && value_.long_ <= 255) return static_cast<uint8_t>(value_.long_);
      fail("long out of byte range");
    case floatValue:
      // The range is tested before truncation: 254.9 gives 254, but 255.9 fails although its whole
      // part would fit.
      if (value_.float_ >= 0 && value_.float_ <= 255) return static_cast<uint8_t>(value_.float_);
      fail("float out of byte range");
    case doubleValue:
      if (value_.double_ >= 0 && value_.double_ <= 255) return static_cast<uint8_t>(value_.double_);
      fail("double out of byte range");
    case booleanValue: return value_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

int16_t Value::asShort() const {
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue: return value_.short_;
    case intValue:
      if (value_.int_ >= -32768 && value_.int_ <= 32767) return static_cast<int16_t>(value_.int_);
      fail("int out of short range");
    case longValue:
      if (value_.long_ >= -32768 && value_.long_ <= 32767) return static_cast<int16_t>(value_.long_);
      fail("long out of short range");
    case floatValue:
      if (value_.float_ >= -32768 && value_.float_ <= 32767) return static_cast<int16_t>(value_.float_);
      fail("float out of short range");
    case doubleValue:
      if (value_.double_ >= -32768 && value_.double_ <= 32767) return static_cast<int16_t>(value_.double_);
      fail("double out of short range");
    case booleanValue: return value_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

int Value::asInt() const {
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue: return value_.short_;
    case intValue: return value_.int_;
    case longValue:
      if (value_.long_ >= INT32_MIN && value_.long_ <= INT32_MAX) return static_cast<int>(value_.long_);
      fail("long out of integer range");
    case floatValue:
      // 2147483647 has no exact float and rounds to 2147483648, so that power of two is the
      // excluded bound. A double holds 2147483647 exactly, so the double case can include it, and
      // it refuses 2147483647.5.
      if (value_.float_ >= -2147483648.0f && value_.float_ < 2147483648.0f) return static_cast<int>(value_.float_);
      fail("float out of integer range");
    case doubleValue:
      if (value_.double_ >= -2147483648.0 && value_.double_ <= 2147483647.0) {
        return static_cast<int>(value_.double_);
      }
      fail("double out of integer range");
    case booleanValue: return value_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

int64_t Value::asLong() const {
  // 2^63 is exact as a double while 2^63 - 1 is not, so the upper bound is exclusive. -2^63 fits
  // an int64_t and is let through.
  constexpr double twoTo63 = 9223372036854775808.0;
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue: return value_.short_;
    case intValue: return value_.int_;
    case longValue: return value_.long_;
    case floatValue:
      if (value_.float_ >= -twoTo63 && value_.float_ < twoTo63) return static_cast<int64_t>(value_.float_);
      fail("Float out of long range");
    case doubleValue:
      if (value_.double_ >= -twoTo63 && value_.double_ < twoTo63) return static_cast<int64_t>(value_.double_);
      fail("Double out of long range");
    case booleanValue: return value_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to uint");
  }
}

float Value::asFloat() const {
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue: return value_.short_;
    case intValue: return static_cast<float>(value_.int_);
    case longValue: return static_cast<float>(value_.long_);
    case floatValue: return value_.float_;
    case doubleValue:
      // A finite double that rounds beyond the float range becomes an infinity, as the hardware narrowing
      // gives, without leaving it to an undefined conversion.
      if (std::isfinite(value_.double_) && std::fabs(value_.double_) >= 0x1.ffffffp+127) {
        return value_.double_ < 0 ? -HUGE_VALF : HUGE_VALF;
      }
      return static_cast<float>(value_.double_);
    case booleanValue: return value_.bool_ ? 1.0f : 0.0f;
    default: fail("Type is not convertible to double");
  }
}

double Value::asDouble() const {
  switch (type_) {
    case nullValue: return 0;
    case byteValue: return value_.byte_;
    case shortValue: return value_.short_;
    case intValue: return value_.int_;
    case longValue: return static_cast<double>(value_.long_);
    case floatValue: return value_.float_;
    case doubleValue: return value_.double_;
    case booleanValue: return value_.bool_ ? 1.0 : 0.0;
    default: fail("Type is not convertible to double");
  }
}

std::string Value::asString() const {
  switch (type_) {
    case nullValue: return std::string();
    case stringValue: return value_.string_ ? std::string(value_.string_) : std::string();
    case booleanValue: return value_.bool_ ? "true" : "false";
    default: fail("Type is not convertible to string");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Members and elements

ArrayIndex Value::size() const {
  // Arrays are sparse: the size is the highest stored index plus one, not the number of entries.
  // With only index 5 stored it is 6.
  if (type_ == arrayValue) {
    if (value_.map_->empty()) return 0;
    return static_cast<ArrayIndex>(value_.map_->rbegin()->first.index()) + 1;
  }
  if (type_ == objectValue) return static_cast<ArrayIndex>(value_.map_->size());
  return 0;
}

// Growing stores one null at the last index and leaves gaps below it. Shrinking erases the keys
// from newSize up, so with only indexes 5 and 7 stored, resize(3) leaves size 0.
void Value::resize(ArrayIndex newSize) {
  if (type_ == nullValue) *this = Value(arrayValue);
  if (type_ != arrayValue) fail("Json::Value::resize: value is not an array");
  const ArrayIndex oldSize = size();
  if (newSize == 0) {
    clear();
  } else if (newSize > oldSize) {
    (*this)[newSize - 1];
  } else if (newSize < oldSize) {
    value_.map_->erase(value_.map_->lower_bound(CZString(static_cast<int>(newSize))), value_.map_->end());
  }
}

void Value::clear() {
  if (isContainer()) value_.map_->clear();
}

// A null value first becomes the requested container, which lets nested paths build themselves
// from nothing. Assignment keeps its comments. Other types of value fail.
Value& Value::resolve(const CZString& key, ValueType containerKind) {
  if (type_ == nullValue) *this = Value(containerKind);
  if (type_ != containerKind) {
    fail(containerKind == objectValue ? "Json::Value::operator[]: value is not an object"
                                      : "Json::Value::operator[]: value is not an array");
  }
  // Readers and builders mostly add keys in order: try the end before searching.
  ObjectValues& map = *value_.map_;
  // Appending index 3 after 0, 1 and 2 ends here, since 2 < 3, without a search.
  if (map.empty() || map.rbegin()->first < key) return map.emplace_hint(map.end(), key, null)->second;
  auto it = map.lower_bound(key);
  if (it != map.end() && it->first == key) return it->second;
  // Copying the key makes it own its name.
  return map.emplace_hint(it, key, null)->second;
}

// A wrong type and an absent key both give the shared null itself, which isMember recognises by
// its address.
const Value& Value::lookup(const CZString& key, ValueType containerKind) const {
  if (type_ != containerKind) return null;
  auto it = value_.map_->find(key);
  return it == value_.map_->end() ? null : it->second;
}

Value& Value::operator[](ArrayIndex index) { return resolve(CZString(static_cast<int>(index)), arrayValue); }
// Without this overload a literal 0 would be ambiguous, as it converts equally well to an unsigned
// index and to a null name pointer.
Value& Value::operator[](int index) { return (*this)[static_cast<ArrayIndex>(index)]; }
Value& Value::operator[](const char* key) {
  return resolve(CZString(key, CZString::duplicateOnCopy), objectValue);
}
Value& Value::operator[](const std::string& key) { return (*this)[key.c_str()]; }

const Value& Value::get(ArrayIndex index) const {
  return lookup(CZString(static_cast<int>(index)), arrayValue);
}
const Value& Value::get(int index) const { return get(static_cast<ArrayIndex>(index)); }
const Value& Value::get(const char* key) const {
  return lookup(CZString(key, CZString::noDuplication), objectValue);
}
const Value& Value::get(const std::string& key) const { return get(key.c_str()); }

// Compares addresses, not contents, so a member stored with a null value still counts as present.
bool Value::isMember(const char* key) const { return &get(key) != &null; }
bool Value::isMember(const std::string& key) const { return isMember(key.c_str()); }

std::vector<std::string> Value::getMemberNames() const {
  std::vector<std::string> names;
  if (type_ != objectValue) return names;
  names.reserve(value_.map_->size());
  for (const auto& member : *value_.map_) names.emplace_back(member.first.c_str());
  return names;
}

// ---------------------------------------------------------------------------------------------------------
// Comments

void Value::setComment(const char* comment, CommentPlacement placement) {
  // The first character is read without a null test, so a text is required. An empty one is
  // accepted and makes hasComment false for that placement.
  if (comment[0] != '\0' && comment[0] != '/') fail("Comments must start with /");
  if (!comments_) comments_ = new char*[numberOfCommentPlacement]();
  // Copied before the old text is released, so a pointer to the stored comment itself may be
  // passed, and a failed copy keeps the old comment.
  char* copy = duplicateText(comment);
  valueAllocator()->releaseStringValue(comments_[placement]);
  comments_[placement] = copy;
}

void Value::setComment(const std::string& comment, CommentPlacement placement) {
  setComment(comment.c_str(), placement);
}

bool Value::hasComment(CommentPlacement placement) const {
  return comments_ && comments_[placement] && comments_[placement][0] != '\0';
}

std::string Value::getComment(CommentPlacement placement) const {
  return hasComment(placement) ? std::string(comments_[placement]) : std::string();
}

std::string Value::toStyledString() const { return StyledWriter().write(*this); }

}  // namespace Json
