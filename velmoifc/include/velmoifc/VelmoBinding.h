#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "velmoifc/EngineBinding.h"
#include "velmoifc/TextConversion.h"
#include "velmoifc/iVelmoT.h"

namespace velmoifc_2_21 {

// What tells the nine implementations apart: the caller's text, the engine text of the entry points,
// the engine text of the conversion operations, the newest build's suffix, and the converters.
// A null converter name stands for the process's current character set.
struct FlavourBase {
  static constexpr bool kConvertsText = false;   // operations convert caller text for the engine
  static constexpr bool kCopyConversions = false;  // the conversion operations copy instead of converting
  static constexpr bool kUtf8Caller = false;
  static constexpr bool kHasConverters = true;
  static constexpr char kSuffix = '\0';
  static constexpr bool kHub = false;
};

#define VELMOIFC_FLAVOUR(Name, CallerT, EngineT, ConversionT, Unicode)  \
  struct Name : FlavourBase {                                        \
    using Caller = CallerT;                                          \
    using Engine = EngineT;                                          \
    using Conversion = ConversionT;                                  \
    static constexpr bool kUnicodeEngine = Unicode;
#define VELMOIFC_CONVERTERS(InFrom, InTo, OutFrom, OutTo) \
  static constexpr const char* kInFrom = InFrom;          \
  static constexpr const char* kInTo = InTo;              \
  static constexpr const char* kOutFrom = OutFrom;        \
  static constexpr const char* kOutTo = OutTo;

VELMOIFC_FLAVOUR(Flavour_CCP_313asc, char, char, char, false)
  static constexpr bool kCopyConversions = true;
  static constexpr bool kHasConverters = false;
  VELMOIFC_CONVERTERS(nullptr, nullptr, nullptr, nullptr)
};
VELMOIFC_FLAVOUR(Flavour_CCP_313uni, char, wchar_t, wchar_t, true)
  static constexpr bool kConvertsText = true;
  VELMOIFC_CONVERTERS(nullptr, "UTF16LE", "UTF16LE", nullptr)
};
VELMOIFC_FLAVOUR(Flavour_CCP_314, char, char, wchar_t, true)
  static constexpr char kSuffix = 'A';
  static constexpr bool kHub = true;
  VELMOIFC_CONVERTERS(nullptr, "UTF16LE", "UTF16LE", nullptr)
};
VELMOIFC_FLAVOUR(Flavour_UTF8_313asc, char, char, char, false)
  static constexpr bool kConvertsText = true;
  static constexpr bool kUtf8Caller = true;
  VELMOIFC_CONVERTERS("UTF8", nullptr, nullptr, "UTF8")
};
VELMOIFC_FLAVOUR(Flavour_UTF8_313uni, char, wchar_t, wchar_t, true)
  static constexpr bool kConvertsText = true;
  static constexpr bool kUtf8Caller = true;
  VELMOIFC_CONVERTERS("UTF8", "UTF16LE", "UTF16LE", "UTF8")
};
VELMOIFC_FLAVOUR(Flavour_UTF8_314, char, wchar_t, wchar_t, true)
  static constexpr bool kConvertsText = true;
  static constexpr bool kUtf8Caller = true;
  static constexpr char kSuffix = 'W';
  static constexpr bool kHub = true;
  VELMOIFC_CONVERTERS("UTF8", "UTF16LE", "UTF16LE", "UTF8")
};
VELMOIFC_FLAVOUR(Flavour_W_313asc, wchar_t, char, char, false)
  static constexpr bool kConvertsText = true;
  VELMOIFC_CONVERTERS("UTF16LE", nullptr, nullptr, "UTF16LE")
};
VELMOIFC_FLAVOUR(Flavour_W_313uni, wchar_t, wchar_t, wchar_t, true)
  static constexpr bool kCopyConversions = true;
  static constexpr bool kHasConverters = false;
  VELMOIFC_CONVERTERS(nullptr, nullptr, nullptr, nullptr)
};
VELMOIFC_FLAVOUR(Flavour_W_314, wchar_t, wchar_t, wchar_t, true)
  static constexpr bool kCopyConversions = true;
  static constexpr bool kHasConverters = false;
  static constexpr char kSuffix = 'W';
  static constexpr bool kHub = true;
  VELMOIFC_CONVERTERS(nullptr, nullptr, nullptr, nullptr)
};
#undef VELMOIFC_FLAVOUR
#undef VELMOIFC_CONVERTERS

// The engine's last-error text fits this many of its characters, terminator included; a caller buffer
// given with length -1 must hold as many caller characters.
inline constexpr size_t kLastErrorCapacity = 4096;

inline constexpr const char kProcedureRunRefusesText[] =
    "ProcedureRun does not support Storage::String arguments. Please use a Storage::Handle approach.";
inline constexpr const char kAsyncRunRefusesText[] =
    "ProcedureAsyncRunCreate does not support text arguments in a converting class. Please use a Storage::Handle "
    "approach.";

inline constexpr const char kTypeMismatch[] = "ConvertToVelmo type mismatch with underlying Velmo";

// What every implementation shares: the engine frame, the flavour's converters, and the operations whose
// rules go beyond one call (procedure runs, the last error, the conversion operations). Constructed with
// the engine library's full path; throws what EngineBinding's constructor throws.
template <class F>
class BindingCore {
public:
  using C = typename F::Caller;
  using E = typename F::Engine;
  using In = InputText<C, E, F::kConvertsText>;
  using OutRecord = OutputStringRecord<C, E, F::kConvertsText>;
  using InRecord = InputStringRecord<C, E, F::kConvertsText>;
  using OutRecords = OutputStringRecordArray<C, E, F::kConvertsText>;
  using InRecords = InputStringRecordArray<C, E, F::kConvertsText>;
  // The returned-text buffers of this class, one per group of operations.
  template <int N>
  struct ReturnedGroup {};

  explicit BindingCore(const std::string& enginePath) : frame_(enginePath, F::kSuffix, F::kHub) {
    if constexpr (F::kHasConverters) {
      // A converter whose set is unknown stays closed; the conversions that need it then fail.
      input_.open(charsetName(F::kInFrom), charsetName(F::kInTo));
      output_.open(charsetName(F::kOutFrom), charsetName(F::kOutTo));
    }
  }

  EngineBinding& frame() { return frame_; }
  CharSetConverter& inputConverter() { return input_; }
  CharSetConverter& outputConverter() { return output_; }

protected:
  // A procedure run. `checked`: a kind of exactly 4 is refused before anything else, and the texts of
  // flagged text kinds are converted for the engine. Otherwise (an asynchronous run, whose values the
  // engine may read after the call) a converting class refuses every text kind.
  template <class Entry>
  int runProcedure(EntryPoint ep, bool checked, std::int32_t procedure, std::int32_t count, std::int32_t* kinds,
                   ValueRecordT<C>* values, std::int32_t* out) {
    if (checked) {
      for (std::int32_t i = 0; i < count; ++i)
        if (kinds[i] == kTextKind) throw std::runtime_error(kProcedureRunRefusesText);
    } else if constexpr (F::kConvertsText) {
      for (std::int32_t i = 0; i < count; ++i)
        if (isTextKind(kinds[i])) throw std::runtime_error(kAsyncRunRefusesText);
    }
    auto f = frame_.template function<Entry>(ep);
    if (!checked) return f(procedure, kinds, reinterpret_cast<ValueRecordT<E>*>(values), out);
    InputProcedureValues<C, E, F::kConvertsText> engineValues(input_, entryPointInfo(ep).name, count, kinds, values);
    return f(procedure, kinds, engineValues.get(), out);
  }

  int lastError(std::int32_t* code, C* buffer, std::int32_t length) {
    auto f = frame_.template function<entry::APILastError<E>>(EntryPoint::APILastError);
    if constexpr (!F::kConvertsText) {
      // Length -1: the caller's buffer holds the engine's longest text, so the engine writes into it.
      if (length == -1 && buffer != nullptr) return f(code, buffer);
    }
    E own[kLastErrorCapacity] = {};
    const int result = f(code, own);
    own[kLastErrorCapacity - 1] = E();
    // A length of 0 or below -1 sizes no buffer: nothing is written.
    if (buffer == nullptr || (length < 1 && length != -1)) return result;
    std::basic_string<C> text;
    if constexpr (F::kConvertsText) {
      ConvertWhole(output_, own, text);
    } else {
      text.assign(own);
    }
    if (length == -1) {
      // The whole text and its terminator, within the same bound the engine's own text has.
      const size_t n = characterBoundary(text, kLastErrorCapacity - 1, F::kUtf8Caller);
      std::char_traits<C>::copy(buffer, text.data(), n);
      buffer[n] = C();
    } else {
      copyTerminated(buffer, static_cast<size_t>(length), text, F::kUtf8Caller);
    }
    return result;
  }

  // Caller text into engine text of type T (the conversion operations' engine direction).
  template <class T>
  T* convertInto(T* destination, size_t length, const C* text) {
    if constexpr (!std::is_same_v<T, typename F::Conversion>) {
      throw std::runtime_error(kTypeMismatch);
    } else {
      if (length == 0 || destination == nullptr || text == nullptr) return nullptr;
      std::basic_string<T> converted;
      if constexpr (F::kCopyConversions) {
        static_assert(std::is_same_v<T, C>, "a copy keeps the text's type");
        converted.assign(text);
      } else {
        ConvertWhole(input_, text, converted);
      }
      copyTerminated(destination, length, converted, false);
      return destination;
    }
  }

  // Engine text of type T into caller text.
  template <class T>
  C* convertFrom(C* destination, size_t length, const T* text) {
    if constexpr (!std::is_same_v<T, typename F::Conversion>) {
      throw std::runtime_error(kTypeMismatch);
    } else {
      if (length == 0 || destination == nullptr || text == nullptr) return nullptr;
      std::basic_string<C> converted;
      if constexpr (F::kCopyConversions) {
        static_assert(std::is_same_v<T, C>, "a copy keeps the text's type");
        converted.assign(text);
      } else {
        ConvertWhole(output_, text, converted);
      }
      copyTerminated(destination, length, converted, F::kUtf8Caller);
      return destination;
    }
  }

  // A narrow interface's length: one that is not positive sizes nothing.
  static size_t lengthOf(int length) { return length <= 0 ? 0 : static_cast<size_t>(length); }

  EngineBinding frame_;
  CharSetConverter input_;
  CharSetConverter output_;

private:
  static std::string charsetName(const char* name) {
    if (name != nullptr) return name;
    std::string current;
    CharSetConverter::currentCharset(current);
    return current;
  }
};

#define VELMOIFC_BINDING_TYPES                  \
  using Core = BindingCore<F>;                  \
  using typename Core::C;                       \
  using typename Core::E;                       \
  using typename Core::In;                      \
  using typename Core::OutRecord;               \
  using typename Core::InRecord;                \
  using typename Core::OutRecords;              \
  using typename Core::InRecords;               \
  template <int N>                              \
  using ReturnedGroup = typename Core::template ReturnedGroup<N>;

// One implementation of iVelmoT per flavour, narrow or wide by the flavour's caller text.
template <class F, class Caller = typename F::Caller>
class VelmoBinding;

template <class F>
class VelmoBinding<F, char> final : public iVelmoT<char>, public iFactoryManage, public BindingCore<F> {
public:
  VELMOIFC_BINDING_TYPES
  explicit VelmoBinding(const std::string& enginePath) : Core(enginePath) {}

  VELMOIFC_DEFINE_DATA
  VELMOIFC_DEFINE_API
  VELMOIFC_DEFINE_ERRORS
  VELMOIFC_DEFINE_SERVICES
  VELMOIFC_DEFINE_EDITING
  VELMOIFC_DEFINE_LATE

  bool IsUnicodeVelmo() override { return F::kUnicodeEngine; }
  char* ConvertToVelmo(char* destination, int length, const C* text) override {
    return this->convertInto(destination, Core::lengthOf(length), text);
  }
  wchar_t* ConvertToVelmo(wchar_t* destination, int length, const C* text) override {
    return this->convertInto(destination, Core::lengthOf(length), text);
  }
  C* ConvertFromVelmo(C* destination, int length, const char* text) override {
    return this->convertFrom(destination, Core::lengthOf(length), text);
  }
  C* ConvertFromVelmo(C* destination, int length, const wchar_t* text) override {
    return this->convertFrom(destination, Core::lengthOf(length), text);
  }
};

template <class F>
class VelmoBinding<F, wchar_t> final : public iVelmoT<wchar_t>, public iFactoryManage, public BindingCore<F> {
public:
  VELMOIFC_BINDING_TYPES
  explicit VelmoBinding(const std::string& enginePath) : Core(enginePath) {}

  VELMOIFC_DEFINE_WIDE_DATA
  VELMOIFC_DEFINE_WIDE_API
  VELMOIFC_DEFINE_WIDE_ERRORS
  VELMOIFC_DEFINE_WIDE_SERVICES
  VELMOIFC_DEFINE_WIDE_EDITING
  VELMOIFC_DEFINE_WIDE_LATE

  bool IsVelmoUnicode() override { return F::kUnicodeEngine; }
  char* ConvertToVelmo(char* destination, size_t capacity, const wchar_t* text) override {
    return this->convertInto(destination, capacity, text);
  }
  wchar_t* ConvertToVelmo(wchar_t* destination, size_t capacity, const wchar_t* text) override {
    return this->convertInto(destination, capacity, text);
  }
  wchar_t* ConvertFromVelmo(wchar_t* destination, size_t capacity, const char* text) override {
    return this->convertFrom(destination, capacity, text);
  }
  wchar_t* ConvertFromVelmo(wchar_t* destination, size_t capacity, const wchar_t* text) override {
    return this->convertFrom(destination, capacity, text);
  }
};
#undef VELMOIFC_BINDING_TYPES

using iVelmoA_CCP_313asc = VelmoBinding<Flavour_CCP_313asc>;
using iVelmoA_CCP_313uni = VelmoBinding<Flavour_CCP_313uni>;
using iVelmoA_CCP_314 = VelmoBinding<Flavour_CCP_314>;
using iVelmoA_UTF8_313asc = VelmoBinding<Flavour_UTF8_313asc>;
using iVelmoA_UTF8_313uni = VelmoBinding<Flavour_UTF8_313uni>;
using iVelmoA_UTF8_314 = VelmoBinding<Flavour_UTF8_314>;
using iVelmoW_uni_313asc = VelmoBinding<Flavour_W_313asc>;
using iVelmoW_uni_313uni = VelmoBinding<Flavour_W_313uni>;
using iVelmoW_uni_314 = VelmoBinding<Flavour_W_314>;

extern template class VelmoBinding<Flavour_CCP_313asc>;
extern template class VelmoBinding<Flavour_CCP_313uni>;
extern template class VelmoBinding<Flavour_CCP_314>;
extern template class VelmoBinding<Flavour_UTF8_313asc>;
extern template class VelmoBinding<Flavour_UTF8_313uni>;
extern template class VelmoBinding<Flavour_UTF8_314>;
extern template class VelmoBinding<Flavour_W_313asc>;
extern template class VelmoBinding<Flavour_W_313uni>;
extern template class VelmoBinding<Flavour_W_314>;

}  // namespace velmoifc_2_21
