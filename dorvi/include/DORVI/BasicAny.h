#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "DORVI/Export.h"

namespace DORVI {

// The kinds a variant can hold. Shifted left by two bits and or-ed with the container (0 single value,
// 1 vector) they give the variant's type tag, which encodings write as it is.
enum class AnyKind : uint8_t {
  Any = 0,  // single: the empty variant; vector: a vector of variants
  Bool = 1,
  Byte = 2,
  Short = 3,
  Int = 4,
  Long = 5,
  Float = 6,
  Double = 7,
  String = 8,
};

// The character and stream types that go with a variant's string type.
template <class String>
struct AnyTraits;

template <>
struct AnyTraits<std::string> {
  using Char = char;
  using OStream = std::ostream;
};

template <>
struct AnyTraits<std::wstring> {
  using Char = wchar_t;
  using OStream = std::wostream;
};

// A value of one of eight scalar kinds, a text, a vector of one of those, or a vector of variants; or
// nothing (the empty variant, tag 0). A value type: copies are deep, equality is strict about the kind
// (Int 1 differs from Long 1).
//
// Threads: like any value, used by one thread at a time.
// Failure: any_cast to another type than the held one throws std::bad_cast; init with a tag outside the
// table throws std::runtime_error and leaves the variant empty.
template <class String, class Traits = AnyTraits<String>>
class DORVI_API BasicAny {
public:
  using Char = typename Traits::Char;
  using OStream = typename Traits::OStream;

  class PlaceHolder {
  public:
    virtual ~PlaceHolder() = default;
    virtual const uint8_t& type() const = 0;
    // A new holder with an equal value and the same tag, owned by the caller.
    virtual PlaceHolder* clone() const = 0;
    virtual void stream(OStream& os) const = 0;
    virtual bool equals(const PlaceHolder* other) const = 0;
  };

  template <class T>
  class Holder : public PlaceHolder {
  public:
    explicit Holder(T value) : held(std::move(value)) {}
    const uint8_t& type() const override { return tag; }
    PlaceHolder* clone() const override { return new Holder(held); }
    void stream(OStream& os) const override { BasicAny::streamValue(os, held); }
    bool equals(const PlaceHolder* other) const override {
      return other != nullptr && other->type() == tag && static_cast<const Holder*>(other)->held == held;
    }

    T held;
    uint8_t tag = BasicAny::template tagOf<T>();
  };

  // The tag of a held type; 0 for a type the variant cannot hold.
  template <class T>
  static constexpr uint8_t tagOf() {
    if constexpr (isVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, BasicAny>) {
        return 1;
      } else {
        return kindOf<E>() == 0 ? 0 : static_cast<uint8_t>(kindOf<E>() << 2 | 1);
      }
    } else {
      return static_cast<uint8_t>(kindOf<T>() << 2);
    }
  }

  BasicAny() = default;
  // From a value of one of the held types; the tag follows from the type.
  template <class T, class = std::enable_if_t<tagOf<std::decay_t<T>>() != 0>>
  BasicAny(const T& value)  // NOLINT: implicit, as values are passed where variants are expected
      : content_(new Holder<std::decay_t<T>>(value)) {}
  // A String value from a zero-terminated text.
  BasicAny(const Char* text) : content_(new Holder<String>(String(text))) {}  // NOLINT
  BasicAny(const BasicAny& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  BasicAny(BasicAny&& other) noexcept = default;
  BasicAny& operator=(const BasicAny& other) {
    if (this != &other) content_.reset(other.content_ ? other.content_->clone() : nullptr);
    return *this;
  }
  BasicAny& operator=(BasicAny&& other) noexcept = default;
  ~BasicAny() = default;

  // The tag byte of the held value; 0 for the empty variant.
  uint8_t type() const { return content_ ? content_->type() : 0; }
  bool empty() const { return !content_; }

  // Drops the held value and holds a new zero, false or empty value of the tag's kind (nothing for tag 0),
  // for a decoder to fill.
  void init(uint8_t tag) {
    content_.reset();
    if ((tag & 3) > 1) throw std::runtime_error("init with invalid container type");
    const bool vector = (tag & 3) == 1;
    switch (tag >> 2) {
      case 0:
        if (vector) make<std::vector<BasicAny>>();
        return;
      case 1: vector ? make<std::vector<bool>>() : make<bool>(); return;
      case 2: vector ? make<std::vector<unsigned char>>() : make<unsigned char>(); return;
      case 3: vector ? make<std::vector<short>>() : make<short>(); return;
      case 4: vector ? make<std::vector<int>>() : make<int>(); return;
      case 5: vector ? make<std::vector<int64_t>>() : make<int64_t>(); return;
      case 6: vector ? make<std::vector<float>>() : make<float>(); return;
      case 7: vector ? make<std::vector<double>>() : make<double>(); return;
      case 8: vector ? make<std::vector<String>>() : make<String>(); return;
      default: throw std::runtime_error("init with invalid primitive type");
    }
  }

  bool operator==(const BasicAny& other) const {
    if (!content_ || !other.content_) return !content_ && !other.content_;
    return content_->equals(other.content_.get());
  }
  bool operator!=(const BasicAny& other) const { return !(*this == other); }

  // The held value's text form; the empty variant writes nothing.
  friend OStream& operator<<(OStream& os, const BasicAny& value) {
    if (value.content_) value.content_->stream(os);
    return os;
  }

  // The held value when the variant holds exactly a T, else null.
  template <class T>
  T* held() {
    return content_ && content_->type() == tagOf<T>() && tagOf<T>() != 0
               ? &static_cast<Holder<T>*>(content_.get())->held
               : nullptr;
  }
  template <class T>
  const T* held() const {
    return const_cast<BasicAny*>(this)->template held<T>();
  }

private:
  template <class T>
  struct isVector : std::false_type {};
  template <class E, class A>
  struct isVector<std::vector<E, A>> : std::true_type {};

  template <class T>
  static constexpr uint8_t kindOf() {
    if constexpr (std::is_same_v<T, bool>) return 1;
    else if constexpr (std::is_same_v<T, unsigned char>) return 2;
    else if constexpr (std::is_same_v<T, short>) return 3;
    else if constexpr (std::is_same_v<T, int>) return 4;
    else if constexpr (std::is_same_v<T, int64_t>) return 5;
    else if constexpr (std::is_same_v<T, float>) return 6;
    else if constexpr (std::is_same_v<T, double>) return 7;
    else if constexpr (std::is_same_v<T, String>) return 8;
    else return 0;
  }

  template <class T>
  void make() {
    content_.reset(new Holder<T>(T()));
  }

  template <class T>
  static void streamScalar(OStream& os, const T& v) {
    if constexpr (std::is_same_v<T, unsigned char>) os << static_cast<unsigned>(v);
    else if constexpr (std::is_same_v<T, bool>) os << (v ? '1' : '0');
    else os << v;
  }
  template <class T>
  static void streamValue(OStream& os, const T& v) {
    if constexpr (isVector<T>::value) {
      if constexpr (!std::is_same_v<typename T::value_type, BasicAny>) {
        os << '(';
        bool first = true;
        for (const auto& e : v) {
          if (!first) os << ", ";
          first = false;
          streamScalar<typename T::value_type>(os, e);
        }
        os << ')';
      }
    } else {
      streamScalar<T>(os, v);
    }
  }

  std::unique_ptr<PlaceHolder> content_;
};

// What any_cast throws: a std::bad_cast with the text "bad cast".
class DORVI_API BadAnyCast : public std::bad_cast {
public:
  const char* what() const noexcept override { return "bad cast"; }
};

// The held value when the variant holds exactly a T (the tag decides; no conversion between kinds);
// otherwise, and for the empty variant, std::bad_cast.
template <class T, class String, class Traits>
T& any_cast(BasicAny<String, Traits>& value) {
  T* held = value.template held<T>();
  if (!held) throw BadAnyCast();
  return *held;
}

template <class T, class String, class Traits>
const T& any_cast(const BasicAny<String, Traits>& value) {
  const T* held = value.template held<T>();
  if (!held) throw BadAnyCast();
  return *held;
}

// The narrow variant (text in the process's character set) and the wide one.
using AnyA = BasicAny<std::string>;
using AnyW = BasicAny<std::wstring>;

}  // namespace DORVI
