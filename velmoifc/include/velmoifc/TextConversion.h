#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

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
// `lenient`: a character the converter cannot take ends the conversion instead of failing it; `out` then
// holds what came before it, the converter is back in its initial state, and the result is false.
// Otherwise throws std::runtime_error "malformed character" or "unexpected conversion result", or the
// converter's own exceptions.
template <class In, class Out>
bool ConvertUnitsAsFarAsTheyGo(CharSetConverter& converter, const In* text, size_t count,
                               std::basic_string<Out>& out, bool lenient) {
  out.assign(count, Out());
  if (count == 0) return true;
  const char* in = reinterpret_cast<const char*>(text);
  size_t inLeft = count * sizeof(In);
  size_t used = 0;  // bytes written
  bool whole = true;
  const auto grow = [&out] { out.resize(out.size() * 2, Out()); };
  while (inLeft > 0 && whole) {
    char* dst = reinterpret_cast<char*>(&out[0]) + used;
    size_t outLeft = out.size() * sizeof(Out) - used;
    int rc = 1;
    try {
      rc = converter.convert(in, inLeft, dst, outLeft);
    } catch (const CharSetConverter::MalformedCharacterException&) {
      if (!lenient) throw;
    } catch (const CharSetConverter::UnmappableCharacterException&) {
      if (!lenient) throw;
    }
    used = static_cast<size_t>(dst - reinterpret_cast<char*>(&out[0]));
    if (rc == 2) {
      grow();
    } else if (rc == 1) {
      if (!lenient) throw std::runtime_error("malformed character");
      whole = false;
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
  return whole;
}

template <class In, class Out>
void ConvertUnits(CharSetConverter& converter, const In* text, size_t count, std::basic_string<Out>& out) {
  ConvertUnitsAsFarAsTheyGo(converter, text, count, out, false);
}

// Tells the log that `operation` handed on a text only as far as it could be converted (a WARN line).
// Never throws.
void reportCutText(const char* operation) noexcept;

// What the binding's operations convert: a text that cannot be converted whole goes on as far as it was
// converted, and the log names the operation.
template <class In, class Out>
void ConvertForOperation(CharSetConverter& converter, const char* operation, const In* text, size_t count,
                         std::basic_string<Out>& out) {
  if (!ConvertUnitsAsFarAsTheyGo(converter, text, count, out, true)) reportCutText(operation);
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
// pointer on (a null text stays null). A converting class converts the whole text; one that cannot be
// converted whole reaches the engine as far as it was converted, and the log names `operation`.
template <class C, class E, bool Convert>
class InputText {
public:
  InputText(CharSetConverter& converter, const char* operation, const C* text) {
    if constexpr (Convert) {
      if (text != nullptr) {
        ConvertForOperation(converter, operation, text, textLength(text), converted_);
        engine_ = converted_.c_str();
      }
    } else {
      (void)operation;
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
  InputStringRecord(CharSetConverter& converter, const char* operation, const StringRecordT<C>* record) {
    if constexpr (Convert) {
      if (record != nullptr && record->String != nullptr && record->String[0] != 0) {
        std::basic_string<E> converted;
        ConvertForOperation(converter, operation, record->String, textLength(record->String) + 1, converted);
        // Held in a vector, so the buffer ends exactly where the engine's Length says it does.
        units_.assign(converted.begin(), converted.end());
        units_.push_back(E());
        engine_.Length = static_cast<std::int32_t>(converted.size() + 1);
        engine_.String = units_.data();
      }
      pointer_ = &engine_;
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through record keeps its type");
      (void)operation;
      pointer_ = const_cast<StringRecordT<E>*>(record);
    }
  }
  StringRecordT<E>* get() { return pointer_; }
  ValueRecordT<E>* asValueRecord() { return reinterpret_cast<ValueRecordT<E>*>(pointer_); }

private:
  std::vector<E> units_;
  StringRecordT<E> engine_{0, nullptr};
  StringRecordT<E>* pointer_ = nullptr;
};

// A caller's output string record for one call: the engine writes into a buffer sized from the caller's
// Length; `finish` converts back, as far as the text can be converted (the log names `operation` otherwise). The caller's text always ends with a terminator within its Length (a
// cut never splits a UTF-8 character), and its Length becomes the converted length + 1 when the engine's
// text fitted, or the engine's reported Length when it did not.
template <class C, class E, bool Convert>
class OutputStringRecord {
public:
  // `slot`: where the engine record lies (an element of an array the engine fills), or null for a record
  // of the adaptor's own.
  OutputStringRecord(CharSetConverter& converter, const char* operation, StringRecordT<C>* record, bool utf8Caller,
                     StringRecordT<E>* slot = nullptr)
      : converter_(converter), operation_(operation), caller_(record), utf8_(utf8Caller) {
    if constexpr (Convert) {
      if (caller_ == nullptr || caller_->Length < 0)
        throw std::invalid_argument("an output string record needs a length of 0 or more");
      const size_t units = caller_->Length < 2 ? 1 : static_cast<size_t>(caller_->Length);
      buffer_.assign(units, E());
      pointer_ = slot != nullptr ? slot : &own_;
      pointer_->Length = caller_->Length;
      pointer_->String = &buffer_[0];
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
      const std::int32_t engineLength = pointer_->Length;
      const std::int64_t reported = static_cast<std::int64_t>(engineLength) - 1;
      size_t n = reported < 0 ? room : std::min(room, static_cast<size_t>(reported));
      n = std::min(n, textLength(buffer_.c_str()));
      std::basic_string<C> text;
      ConvertForOperation(converter_, operation_, buffer_.data(), n, text);
      const size_t callerLength = static_cast<size_t>(caller_->Length);
      if (caller_->String != nullptr) copyTerminated(caller_->String, callerLength, text, utf8_);
      caller_->Length = engineLength <= caller_->Length ? static_cast<std::int32_t>(text.size() + 1) : engineLength;
    }
  }

private:
  CharSetConverter& converter_;
  const char* operation_;
  StringRecordT<C>* caller_;
  bool utf8_;
  std::basic_string<E> buffer_;
  StringRecordT<E> own_{0, nullptr};
  StringRecordT<E>* pointer_ = nullptr;
};

// An array of input records: the engine gets a parallel array of converted records in its place.
// Throws std::length_error for a negative count, before anything reaches the engine.
template <class C, class E, bool Convert>
class InputStringRecordArray {
public:
  InputStringRecordArray(CharSetConverter& converter, const char* operation, const StringRecordT<C>* records,
                         std::int32_t count) {
    if constexpr (Convert) {
      if (count < 0) throw std::length_error("negative count of string records");
      inputs_.reserve(static_cast<size_t>(count));
      engine_.reserve(static_cast<size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) {
        inputs_.push_back(std::make_unique<InputStringRecord<C, E, true>>(converter, operation, records + i));
        engine_.push_back(*inputs_.back()->get());
      }
      pointer_ = engine_.data();
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through record keeps its type");
      (void)operation;
      pointer_ = const_cast<StringRecordT<E>*>(records);
    }
  }
  StringRecordT<E>* get() { return pointer_; }
  ValueRecordT<E>* asValueRecords() { return reinterpret_cast<ValueRecordT<E>*>(pointer_); }

private:
  std::vector<std::unique_ptr<InputStringRecord<C, E, true>>> inputs_;
  std::vector<StringRecordT<E>> engine_;
  StringRecordT<E>* pointer_ = nullptr;
};

// An array of output records whose count the engine sets: as many records are prepared as the count
// says before the call, and after it the first `count` (never more than were prepared) are converted
// back. Throws std::length_error for a negative count.
template <class C, class E, bool Convert>
class OutputStringRecordArray {
public:
  OutputStringRecordArray(CharSetConverter& converter, const char* operation, StringRecordT<C>* records,
                          std::int32_t* count, bool utf8Caller)
      : count_(count) {
    if constexpr (Convert) {
      if (count == nullptr || *count < 0) throw std::length_error("negative count of string records");
      engine_.resize(static_cast<size_t>(*count));
      outputs_.reserve(engine_.size());
      for (size_t i = 0; i < engine_.size(); ++i)
        outputs_.push_back(std::make_unique<OutputStringRecord<C, E, true>>(converter, operation, records + i,
                                                                            utf8Caller, &engine_[i]));
      pointer_ = engine_.data();
    } else {
      static_assert(std::is_same_v<C, E>, "a pass-through record keeps its type");
      (void)operation;
      pointer_ = records;
    }
  }
  StringRecordT<E>* get() { return pointer_; }
  ValueRecordT<E>* asValueRecords() { return reinterpret_cast<ValueRecordT<E>*>(pointer_); }

  void finish() {
    if constexpr (Convert) {
      const size_t filled = *count_ < 0 ? 0 : std::min(static_cast<size_t>(*count_), outputs_.size());
      for (size_t i = 0; i < filled; ++i) outputs_[i]->finish();
    }
  }

private:
  std::int32_t* count_;
  std::vector<StringRecordT<E>> engine_;
  std::vector<std::unique_ptr<OutputStringRecord<C, E, true>>> outputs_;
  StringRecordT<E>* pointer_ = nullptr;
};

// The argument values of a procedure run as the engine takes them. A pass-through class hands the caller's
// array on. A converting class hands on a copy in which every value whose kind has the text kind (4) in its
// low four bits is the converted text, so that the engine never reads caller text as its own; the copies
// live for one call. Throws std::length_error for a count above kMaxProcedureArguments.
inline constexpr std::int32_t kTextKind = 4;
inline constexpr std::int32_t kMaxProcedureArguments = 4096;

inline bool isTextKind(std::int32_t kind) { return (kind & 0xF) == kTextKind; }

template <class C, class E, bool Convert>
class InputProcedureValues {
public:
  InputProcedureValues(CharSetConverter& converter, const char* operation, std::int32_t count,
                       const std::int32_t* kinds, ValueRecordT<C>* values) {
    pointer_ = reinterpret_cast<ValueRecordT<E>*>(values);
    if constexpr (Convert) {
      if (count <= 0 || kinds == nullptr || values == nullptr) return;
      if (count > kMaxProcedureArguments) throw std::length_error("too many procedure arguments");
      engine_.resize(static_cast<size_t>(count));
      texts_.reserve(engine_.size());
      for (size_t i = 0; i < engine_.size(); ++i) {
        if (!isTextKind(kinds[i])) {
          std::memcpy(&engine_[i], &values[i], sizeof engine_[i]);  // a number or a handle as it is
          continue;
        }
        texts_.push_back(std::make_unique<InputStringRecord<C, E, true>>(
            converter, operation, reinterpret_cast<const StringRecordT<C>*>(&values[i])));
        std::memcpy(&engine_[i], texts_.back()->get(), sizeof engine_[i]);
      }
      pointer_ = engine_.data();
    } else {
      (void)converter;
      (void)operation;
    }
  }
  ValueRecordT<E>* get() { return pointer_; }

private:
  std::vector<ValueRecordT<E>> engine_;
  std::vector<std::unique_ptr<InputStringRecord<C, E, true>>> texts_;
  ValueRecordT<E>* pointer_ = nullptr;
};

// A text the engine returns by pointer. A pass-through class hands the engine's pointer on. A converting
// class converts the whole text into a buffer of the group `Group` (one per class and argument form) and
// returns that; it stays valid until the next call of the same group on the same thread. A null engine
// text comes back as an empty text. Conversion failures reach the caller.
template <class Group, class C, class E, bool Convert>
const C* ReturnedText(CharSetConverter& converter, const E* engineText) {
  if constexpr (Convert) {
    static thread_local std::basic_string<C> buffer;
    if (engineText == nullptr) {
      buffer.clear();
    } else {
      ConvertWhole(converter, engineText, buffer);
    }
    return buffer.c_str();
  } else {
    static_assert(std::is_same_v<C, E>, "a pass-through text keeps its type");
    return engineText;
  }
}

}  // namespace velmoifc_2_21
