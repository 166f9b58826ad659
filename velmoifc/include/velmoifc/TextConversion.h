#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "velmoifc/CharSetConverter.h"
#include "velmoifc/EngineTypes.h"

namespace velmoifc_2_21 {

using velmoifc_Common::CharSetConverter;

template <class T>
size_t textLength(const T* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Converts exactly `count` units of `text` through `converter` into `out`, growing the output as needed.
// Throws std::runtime_error "malformed character" or "unexpected conversion result", or the converter's
// own exceptions.
template <class In, class Out>
void ConvertUnits(CharSetConverter& converter, const In* text, size_t count, std::basic_string<Out>& out) {
  out.assign(count, Out());
  if (count == 0) return;
  const char* in = reinterpret_cast<const char*>(text);
  size_t inLeft = count * sizeof(In);
  size_t used = 0;  // bytes written
  const auto grow = [&out] { out.resize(out.size() * 2, Out()); };
  while (inLeft > 0) {
    char* dst = reinterpret_cast<char*>(&out[0]) + used;
    size_t outLeft = out.size() * sizeof(Out) - used;
    const int rc = converter.convert(in, inLeft, dst, outLeft);
    used = static_cast<size_t>(dst - reinterpret_cast<char*>(&out[0]));
    if (rc == 2) {
      grow();
    } else if (rc == 1) {
      throw std::runtime_error("malformed character");
    } else if (rc != 0) {
      throw std::runtime_error("unexpected conversion result");
    }
  }
  for (;;) {
    char* dst = reinterpret_cast<char*>(&out[0]) + used;
    size_t outLeft = out.size() * sizeof(Out) - used;
    const int rc = converter.flush(dst, outLeft);
    used = static_cast<size_t>(dst - reinterpret_cast<char*>(&out[0]));
    if (rc == 0) break;
    if (rc != 2) throw std::runtime_error("unexpected conversion result");
    grow();
  }
  out.resize(used / sizeof(Out));
}

inline void WidenText(CharSetConverter& c, const char* text, size_t count, std::wstring& out) {
  ConvertUnits(c, text, count, out);
}
inline void NarrowText(CharSetConverter& c, const wchar_t* text, size_t count, std::string& out) {
  ConvertUnits(c, text, count, out);
}
inline void RecodeText(CharSetConverter& c, const char* text, size_t count, std::string& out) {
  ConvertUnits(c, text, count, out);
}
template <class In, class Out>
void ConvertWhole(CharSetConverter& c, const In* text, std::basic_string<Out>& out) {
  ConvertUnits(c, text, textLength(text), out);
}

// How many of the first `limit` units of `text` can be kept without cutting a character: for UTF-8 a cut
// never leaves half a sequence behind; other texts are cut at `limit`.
template <class C>
size_t characterBoundary(const std::basic_string<C>& text, size_t limit, bool utf8) {
  if (limit >= text.size()) return text.size();
  if (!utf8) return limit;
  size_t n = limit;
  // Step back over continuation bytes to the start of the character the cut would split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Copies `text` into `destination` of `length` units: at most length - 1 units (whole characters),
// zero up to length - 1, and a terminator at length - 1. Nothing is written when length is 0.
template <class C>
void copyTerminated(C* destination, size_t length, const std::basic_string<C>& text, bool utf8) {
  if (length == 0) return;
  const size_t n = characterBoundary(text, length - 1, utf8);
  std::char_traits<C>::copy(destination, text.data(), n);
  std::char_traits<C>::assign(destination + n, length - n, C());
}

// A caller's input text as the engine takes it, for one call. A pass-through class hands the caller's
// pointer on (a null text stays null). A converting class converts the whole text; a text that cannot be
// converted fails the operation with the converter's exception rather than reaching the engine cut short.
template <class C, class E, bool Convert>
class InputText {
public:
  InputText(CharSetConverter& converter, const C* text) {
    if constexpr (Convert) {
      if (text != nullptr) {
        ConvertWhole(converter, text, converted_);
        engine_ = converted_.c_str();
      }
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through text keeps its type");
      engine_ = text;
    }
  }
  const E* get() const { return engine_; }

private:
  std::basic_string<E> converted_;
  const E* engine_ = nullptr;
};

// A caller's input string record as the engine takes it. An empty or null text reaches the engine as
// Length 0 and no text. Otherwise the engine gets the converted text with its terminator and Length =
// converted units (terminator included) + 1; the buffer holds one more zero unit so that an engine which
// reads Length units stays inside it.
template <class C, class E, bool Convert>
class InputStringRecord {
public:
  InputStringRecord(CharSetConverter& converter, const StringRecordT<C>* record) {
    if constexpr (Convert) {
      if (record != nullptr && record->String != nullptr && record->String[0] != 0) {
        ConvertUnits(converter, record->String, textLength(record->String) + 1, converted_);
        const size_t units = converted_.size();
        converted_.push_back(E());
        engine_.Length = static_cast<std::int32_t>(units + 1);
        engine_.String = &converted_[0];
      }
      pointer_ = &engine_;
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through record keeps its type");
      pointer_ = const_cast<StringRecordT<E>*>(record);
    }
  }
  StringRecordT<E>* get() { return pointer_; }
  ValueRecordT<E>* asValueRecord() { return reinterpret_cast<ValueRecordT<E>*>(pointer_); }

private:
  std::basic_string<E> converted_;
  StringRecordT<E> engine_{0, nullptr};
  StringRecordT<E>* pointer_ = nullptr;
};

// A caller's output string record for one call: the engine writes into a buffer sized from the caller's
// Length; `finish` converts back. The caller's text always ends with a terminator within its Length (a
// cut never splits a UTF-8 character), and its Length becomes the converted length + 1 when the engine's
// text fitted, or the engine's reported Length when it did not.
template <class C, class E, bool Convert>
class OutputStringRecord {
public:
  OutputStringRecord(CharSetConverter& converter, StringRecordT<C>* record, bool utf8Caller)
      : converter_(converter), caller_(record), utf8_(utf8Caller) {
    if constexpr (Convert) {
      if (caller_ == nullptr || caller_->Length < 0)
        throw std::invalid_argument("an output string record needs a length of 0 or more");
      const size_t units = caller_->Length < 2 ? 1 : static_cast<size_t>(caller_->Length);
      buffer_.assign(units, E());
      engine_.Length = caller_->Length;
      engine_.String = &buffer_[0];
      pointer_ = &engine_;
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through record keeps its type");
      pointer_ = caller_;
    }
  }
  StringRecordT<E>* get() { return pointer_; }
  ValueRecordT<E>* asValueRecord() { return reinterpret_cast<ValueRecordT<E>*>(pointer_); }

  void finish() {
    if constexpr (Convert) {
      const size_t room = buffer_.size() - 1;  // units the engine may fill before the terminator
      const std::int64_t reported = static_cast<std::int64_t>(engine_.Length) - 1;
      size_t n = reported < 0 ? room : std::min(room, static_cast<size_t>(reported));
      n = std::min(n, textLength(buffer_.c_str()));
      std::basic_string<C> text;
      ConvertUnits(converter_, buffer_.data(), n, text);  // a text that cannot be converted is reported
      const size_t callerLength = static_cast<size_t>(caller_->Length);
      if (caller_->String != nullptr) copyTerminated(caller_->String, callerLength, text, utf8_);
      caller_->Length = engine_.Length <= caller_->Length ? static_cast<std::int32_t>(text.size() + 1) : engine_.Length;
    }
  }

private:
  CharSetConverter& converter_;
  StringRecordT<C>* caller_;
  bool utf8_;
  std::basic_string<E> buffer_;
  StringRecordT<E> engine_{0, nullptr};
  StringRecordT<E>* pointer_ = nullptr;
};

}  // namespace velmoifc_2_21
