#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DORVI/Export.h"

namespace Json {

// The kind of a value. Numbers keep the kind they were made with; the numbers of the kinds are stable.
enum ValueType : uint8_t {
  nullValue = 0,
  byteValue = 1,     // unsigned 8-bit integer
  shortValue = 2,    // signed 16-bit integer
  intValue = 3,      // signed 32-bit integer
  longValue = 4,     // signed 64-bit integer
  floatValue = 5,    // 32-bit float
  doubleValue = 6,   // 64-bit double
  stringValue = 7,   // NUL-terminated byte text (UTF-8 by convention)
  booleanValue = 8,
  arrayValue = 9,
  objectValue = 10,
};

enum CommentPlacement {
  commentBefore = 0,
  commentAfterOnSameLine = 1,
  commentAfter = 2,
  numberOfCommentPlacement = 3,
};

using ArrayIndex = uint32_t;

// Where texts of values and member names are allocated. A length of all ones means "up to the NUL".
class DORVI_API ValueAllocator {
public:
  static constexpr unsigned unknown = 0xFFFFFFFFu;
  virtual ~ValueAllocator();
  virtual char* makeMemberName(const char* memberName) = 0;
  virtual void releaseMemberName(char* memberName) = 0;
  virtual char* duplicateStringValue(const char* value, unsigned length = unknown) = 0;
  virtual void releaseStringValue(char* value) = 0;
};

// Allocates through SmallBlocks; a duplicated text gets length + 1 bytes with a NUL at the end.
class DORVI_API DefaultValueAllocator : public ValueAllocator {
public:
  ~DefaultValueAllocator() override;
  char* makeMemberName(const char* memberName) override;
  void releaseMemberName(char* memberName) override;
  char* duplicateStringValue(const char* value, unsigned length = unknown) override;
  void releaseStringValue(char* value) override;
};

// The process-wide allocator, made on first use (safe when several threads get there at once).
DORVI_API ValueAllocator*& valueAllocator();

// Storage for the small pieces of a document (the members and elements of objects and arrays, the containers
// themselves, short texts): blocks of up to 128 bytes are kept per thread for reuse, so that building and
// dropping a document costs no call into the heap once warm. A block may be given back on any thread; larger
// blocks, and every block once the reserved address range is used up, come from the heap.
// Threads: any; each thread keeps its own blocks, and hands surplus blocks to a shared store under a lock.
class DORVI_API SmallBlocks {
public:
  static void* take(size_t size);
  // Accepts a block of take() or of malloc(), and null.
  static void give(void* block) noexcept;
};

// Allocates the nodes of a container through SmallBlocks.
template <class T>
struct SmallBlockAllocator {
  using value_type = T;
  SmallBlockAllocator() noexcept = default;
  template <class U>
  SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return static_cast<T*>(SmallBlocks::take(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { SmallBlocks::give(p); }
  template <class U>
  bool operator==(const SmallBlockAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const SmallBlockAllocator<U>&) const noexcept { return false; }
};

// A JSON value whose numbers keep a typed kind. Objects list their members in byte order of their names;
// arrays may be sparse (the size is the highest index + 1, missing elements read as null).
//
// Ownership: a value owns its text, its members or elements, and its comments.
// Threads: a value belongs to one thread; Value::null is shared and read-only.
// Failure: conversions that do not fit throw std::runtime_error with a fixed text and leave the value
// unchanged; lookups never fail. Access by name to a value that is neither null nor an object, or by index to
// one that is neither null nor an array, throws std::runtime_error (the const lookups answer Value::null).
class DORVI_API Value {
public:
  // A member key: a name (ordered like strcmp) or an array index (ordered as a signed 32-bit number).
  class DORVI_API CZString {
  public:
    enum DuplicationPolicy { noDuplication = 0, duplicate = 1, duplicateOnCopy = 2 };
    explicit CZString(int index);
    CZString(const char* cstr, DuplicationPolicy allocate);
    CZString(const CZString& other);
    CZString& operator=(const CZString& other) = delete;
    ~CZString();
    bool operator<(const CZString& other) const;
    bool operator==(const CZString& other) const;
    int index() const { return index_; }
    const char* c_str() const { return cstr_; }
    bool isStaticString() const { return index_ == noDuplication; }

  private:
    friend class Reader;  // hands a name it has just copied to the key that owns it
    const char* cstr_;
    int index_;
  };
  using ObjectValues =
      std::map<CZString, Value, std::less<CZString>, SmallBlockAllocator<std::pair<const CZString, Value>>>;

  static const Value null;

  Value(ValueType type = nullValue);  // NOLINT: implicit like the other constructors
  Value(uint8_t value);               // NOLINT
  Value(int16_t value);               // NOLINT
  Value(int value);                   // NOLINT
  Value(int64_t value);               // NOLINT
  Value(float value);                 // NOLINT
  Value(double value);                // NOLINT
  Value(bool value);                  // NOLINT
  Value(const char* value);           // NOLINT
  Value(const std::string& value);    // NOLINT
  Value(const Value& other);
  ~Value();
  // Takes kind and payload of a copy of `other`; keeps its own comments.
  Value& operator=(const Value& other);
  // Exchanges kind and payload, not comments.
  void swap(Value& other);

  ValueType type() const { return static_cast<ValueType>(type_); }
  bool isArray() const { return type_ == nullValue || type_ == arrayValue; }
  bool isObject() const { return type_ == nullValue || type_ == objectValue; }
  bool isBool() const { return type_ == booleanValue; }
  bool isString() const { return type_ == stringValue; }
  bool isIntegral() const;

  // Conversions; see the class comment for failures.
  bool asBool() const;
  uint8_t asByte() const;
  int16_t asShort() const;
  int asInt() const;
  int64_t asLong() const;
  float asFloat() const;
  double asDouble() const;
  std::string asString() const;

  // Arrays: highest index + 1; objects: number of members; other kinds: 0.
  ArrayIndex size() const;
  // A null value first becomes an empty array; then the array gets exactly `size` elements.
  void resize(ArrayIndex size);
  // Empties an array or object; other kinds are left alone.
  void clear();

  // The element, inserted as null when absent; a null value first becomes an empty array.
  Value& operator[](ArrayIndex index);
  Value& operator[](int index);
  // The member, inserted as null when absent; a null value first becomes an empty object.
  Value& operator[](const char* key);
  Value& operator[](const std::string& key);
  // Lookups that never insert: the element or member, or Value::null.
  const Value& get(ArrayIndex index) const;
  const Value& get(int index) const;
  const Value& get(const char* key) const;
  const Value& get(const std::string& key) const;
  bool isMember(const char* key) const;
  bool isMember(const std::string& key) const;
  // The member names of an object in map order; empty for null.
  std::vector<std::string> getMemberNames() const;

  // A comment must be empty or begin with "/", else std::runtime_error "Comments must start with /".
  void setComment(const char* comment, CommentPlacement placement);
  void setComment(const std::string& comment, CommentPlacement placement);
  bool hasComment(CommentPlacement placement) const;
  std::string getComment(CommentPlacement placement) const;

  // The value as written by a StyledWriter.
  std::string toStyledString() const;

  // The members or elements of an array or object, null otherwise; for writers and readers.
  const ObjectValues* members() const { return isContainer() ? value_.map_ : nullptr; }
  // The text of a string value, null when it has none.
  const char* c_str() const { return type_ == stringValue ? value_.string_ : nullptr; }

private:
  friend class Reader;  // fills the fresh members and elements it inserts in place
  bool isContainer() const { return type_ == arrayValue || type_ == objectValue; }
  void release();
  Value& resolve(const CZString& key, ValueType containerKind);
  const Value& lookup(const CZString& key, ValueType containerKind) const;

  union ValueHolder {
    uint8_t byte_;
    int16_t short_;
    int int_;
    int64_t long_;
    float float_;
    double double_;
    bool bool_;
    char* string_;
    ObjectValues* map_;
  } value_;
  uint8_t type_;
  bool allocated_ : 1;
  char** comments_;
};

// Names of one object mostly differ in their first byte: that decides without a call. Bytes compare as
// unsigned, as strcmp does. Inline: every search of an object compares keys.
inline bool Value::CZString::operator<(const CZString& other) const {
  if (cstr_) {
    const unsigned char a = static_cast<unsigned char>(cstr_[0]);
    const unsigned char b = static_cast<unsigned char>(other.cstr_[0]);
    if (a != b || a == 0) return a < b;
    return std::strcmp(cstr_ + 1, other.cstr_ + 1) < 0;
  }
  return index_ < other.index_;
}

inline bool Value::CZString::operator==(const CZString& other) const {
  if (cstr_) return cstr_[0] == other.cstr_[0] && std::strcmp(cstr_, other.cstr_) == 0;
  return index_ == other.index_;
}

}  // namespace Json
