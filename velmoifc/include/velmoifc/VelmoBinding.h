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

// One implementation of iVelmoT per flavour. Constructed by the factory with the engine library's full
// path; throws what EngineBinding's constructor throws.
template <class F>
class VelmoBinding final : public iVelmoT<typename F::Caller>, public iFactoryManage {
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

  explicit VelmoBinding(const std::string& enginePath) : frame_(enginePath, F::kSuffix, F::kHub) {
    if constexpr (F::kHasConverters) {
      // A converter whose set is unknown stays closed; the conversions that need it then fail.
      input_.open(charsetName(F::kInFrom), charsetName(F::kInTo));
      output_.open(charsetName(F::kOutFrom), charsetName(F::kOutTo));
    }
  }

  EngineBinding& frame() { return frame_; }
  CharSetConverter& inputConverter() { return input_; }
  CharSetConverter& outputConverter() { return output_; }

  VELMOIFC_DEFINE_DATA
  VELMOIFC_DEFINE_API
  VELMOIFC_DEFINE_ERRORS
  VELMOIFC_DEFINE_SERVICES
  VELMOIFC_DEFINE_EDITING
  VELMOIFC_DEFINE_LATE

  int ProcedureRun(std::int32_t procedure, std::int32_t count, std::int32_t* kinds, ValueRecordT<C>* values,
                   std::int32_t* result) override {
    for (std::int32_t i = 0; i < count; ++i)
      if (kinds[i] == kTextKind) throw std::runtime_error(kProcedureRunRefusesText);
    auto f = frame_.function<entry::ProcedureRun<E>>(EntryPoint::ProcedureRun);
    InputProcedureValues<C, E, F::kConvertsText> engineValues(input_, count, kinds, values);
    return f(procedure, kinds, engineValues.get(), result);
  }
  int ProcedureAsyncRunCreate(std::int32_t procedure, std::int32_t count, std::int32_t* kinds,
                              ValueRecordT<C>* values, std::int32_t* run) override {
    if constexpr (F::kConvertsText) {
      for (std::int32_t i = 0; i < count; ++i)
        if (isTextKind(kinds[i])) throw std::runtime_error(kAsyncRunRefusesText);
    }
    auto f = frame_.function<entry::ProcedureAsyncRunCreate<E>>(EntryPoint::ProcedureAsyncRunCreate);
    return f(procedure, kinds, reinterpret_cast<ValueRecordT<E>*>(values), run);
  }

  int APIPassMessage(std::int32_t number, const C* message) override {
    auto f = frame_.function<entry::APIPassMessage<E>>(EntryPoint::APIPassMessage);
    In text(input_, message);
    return f(number, text.get());
  }
  int APIStatus(void* status) override {
    return frame_.function<entry::APIStatus<E>>(EntryPoint::APIStatus)(status);
  }
  int APILastError(std::int32_t* code, C* buffer, std::int32_t length) override {
    auto f = frame_.function<entry::APILastError<E>>(EntryPoint::APILastError);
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
  int ProjectOpen(const C* text, void* project) override {
    auto f = frame_.function<entry::ProjectOpen<E>>(EntryPoint::ProjectOpen);
    In in(input_, text);
    return f(in.get(), project);
  }
  int ServerProjectOpen(const C* commandLine, std::int32_t* project) override {
    auto f = frame_.function<entry::ServerProjectOpen<E>>(EntryPoint::ServerProjectOpen);
    In in(input_, commandLine);
    return f(in.get(), project);
  }
  int ProjectClose(std::int32_t project, std::int32_t flags) override {
    return frame_.function<entry::ProjectClose<E>>(EntryPoint::ProjectClose)(project, flags);
  }
  int ProjectSwitch(const C* text, std::int32_t flags) override {
    auto f = frame_.function<entry::ProjectSwitch<E>>(EntryPoint::ProjectSwitch);
    In in(input_, text);
    return f(in.get(), flags);
  }
  int ProjectWindow(void* window) override {
    return frame_.function<entry::ProjectWindow<E>>(EntryPoint::ProjectWindow)(window);
  }
  int ProjectInterface(void* projectInterface) override {
    return frame_.function<entry::ProjectInterface<E>>(EntryPoint::ProjectInterface)(projectInterface);
  }
  int ControlGet(std::int32_t timeout) override {
    return frame_.function<entry::ControlGet<E>>(EntryPoint::ControlGet)(timeout);
  }
  int ControlRelease() override { return frame_.function<entry::ControlRelease<E>>(EntryPoint::ControlRelease)(); }
  int GetControl(std::int32_t value) override {
    return frame_.function<entry::GetControl<E>>(EntryPoint::GetControl)(value);
  }
  int ReleaseControl() override { return frame_.function<entry::ReleaseControl<E>>(EntryPoint::ReleaseControl)(); }
  int HasControl() override { return frame_.function<entry::HasControl<E>>(EntryPoint::HasControl)(); }
  int InterruptCallbackInstall(InterruptCallback callback) override {
    return frame_.function<entry::InterruptCallbackInstall<E>>(EntryPoint::InterruptCallbackInstall)(callback);
  }
  int InterruptPending() override {
    return frame_.function<entry::InterruptPending<E>>(EntryPoint::InterruptPending)();
  }
  int ThreadAttach() override { return frame_.function<entry::ThreadAttach<E>>(EntryPoint::ThreadAttach)(); }
  int ThreadDetach() override { return frame_.function<entry::ThreadDetach<E>>(EntryPoint::ThreadDetach)(); }

  bool IsUnicodeVelmo() override { return F::kUnicodeEngine; }
  char* ConvertToVelmo(char* destination, int length, const C* text) override {
    return convertInto(destination, length, text, input_);
  }
  wchar_t* ConvertToVelmo(wchar_t* destination, int length, const C* text) override {
    return convertInto(destination, length, text, input_);
  }
  C* ConvertFromVelmo(C* destination, int length, const char* text) override {
    return convertFrom(destination, length, text);
  }
  C* ConvertFromVelmo(C* destination, int length, const wchar_t* text) override {
    return convertFrom(destination, length, text);
  }

  int AddVirtualDataFileSystem(void* fileSystem, bool flag) override {
    return frame_.function<entry::AddVirtualDataFileSystem<E>>(EntryPoint::AddVirtualDataFileSystem)(fileSystem, flag);
  }
  int RemoveVirtualDataFileSystem(void* fileSystem) override {
    return frame_.function<entry::RemoveVirtualDataFileSystem<E>>(EntryPoint::RemoveVirtualDataFileSystem)(fileSystem);
  }
  int NewCasesUse64Bit() override {
    return frame_.function<entry::NewCasesUse64Bit<E>>(EntryPoint::NewCasesUse64Bit)();
  }
  void* GetSignalHub() override { return frame_.function<entry::GetSignalHub<E>>(EntryPoint::GetSignalHub)(); }
  void* DLLGetSignalHub() override {
    return frame_.function<entry::DLLGetSignalHub<E>>(EntryPoint::DLLGetSignalHub)();
  }
  int GetVersionNumber(void* a, void* b, void* c, void* d) override {
    return frame_.function<entry::GetVersionNumber<E>>(EntryPoint::GetVersionNumber)(a, b, c, d);
  }

private:
  static std::string charsetName(const char* name) {
    if (name != nullptr) return name;
    std::string current;
    CharSetConverter::currentCharset(current);
    return current;
  }

  // Caller text into engine text of type T (the conversion operations' engine direction).
  template <class T>
  T* convertInto(T* destination, int length, const C* text, CharSetConverter& converter) {
    if constexpr (!std::is_same_v<T, typename F::Conversion>) {
      throw std::runtime_error(kTypeMismatch);
    } else {
      if (length <= 0 || destination == nullptr || text == nullptr) return nullptr;
      std::basic_string<T> converted;
      if constexpr (F::kCopyConversions) {
        static_assert(std::is_same_v<T, C>, "a copy keeps the text's type");
        converted.assign(text);
      } else {
        ConvertWhole(converter, text, converted);
      }
      copyTerminated(destination, static_cast<size_t>(length), converted, false);
      return destination;
    }
  }

  // Engine text of type T into caller text.
  template <class T>
  C* convertFrom(C* destination, int length, const T* text) {
    if constexpr (!std::is_same_v<T, typename F::Conversion>) {
      throw std::runtime_error(kTypeMismatch);
    } else {
      if (length <= 0 || destination == nullptr || text == nullptr) return nullptr;
      std::basic_string<C> converted;
      if constexpr (F::kCopyConversions) {
        static_assert(std::is_same_v<T, C>, "a copy keeps the text's type");
        converted.assign(text);
      } else {
        ConvertWhole(output_, text, converted);
      }
      copyTerminated(destination, static_cast<size_t>(length), converted, F::kUtf8Caller);
      return destination;
    }
  }

  EngineBinding frame_;
  CharSetConverter input_;
  CharSetConverter output_;
};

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
