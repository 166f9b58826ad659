#pragma once

#include <cstddef>
#include <cstdint>

// The records, call-backs and symbols that cross the boundary to the modelling system's engine library.
// The layouts are the engine's: a string record and a value record are 16 bytes, and arrays of them are
// contiguous.

class VelmoDataChangeListener;

namespace velmoifc_2_21 {

// A text value. As input it carries a text; as output, Length holds on entry the caller's buffer size in
// characters including the terminator and on return the length the engine reports.
template <class C>
struct StringRecordT {
  std::int32_t Length;
  C* String;
};

// A value: a number, an integer, or a text laid out as a string record.
template <class C>
struct ValueRecordT {
  union {
    double Double;
    std::int32_t Int;
    std::int32_t Length;
  };
  C* String;
};

// A text-form value record is a string record in place: the engine reads both through one layout.
static_assert(sizeof(StringRecordT<char>) == 16 && sizeof(StringRecordT<wchar_t>) == 16, "string record layout");
static_assert(sizeof(ValueRecordT<char>) == 16 && sizeof(ValueRecordT<wchar_t>) == 16, "value record layout");
static_assert(offsetof(StringRecordT<char>, Length) == 0 && offsetof(StringRecordT<char>, String) == 8,
              "string record layout");
static_assert(offsetof(ValueRecordT<char>, Double) == 0 && offsetof(ValueRecordT<char>, Int) == 0 &&
                  offsetof(ValueRecordT<char>, Length) == 0 && offsetof(ValueRecordT<char>, String) == 8 &&
                  offsetof(ValueRecordT<wchar_t>, String) == 8,
              "value record layout");

// The engine asks through this call-back whether to interrupt.
using InterruptCallback = std::int32_t (*)(std::int32_t);

// The library names of the engine builds and of the event hub.
inline constexpr const char kEngine314Name[] = "libvelmo3.dll";
inline constexpr const char kEngine313Name[] = "libvelmo.dll";
inline constexpr const char kSignalHubName[] = "SignalHub.dll";

// An engine library describes itself in an exported, null-terminated array of texts in groups of three:
// string table ("040904b0"), value name ("FileDescription", ...), value.
inline constexpr const char kVersionInfoSymbol[] = "VelmoVersionInfo";

// One entry point of the engine's table: the interface operation, the 3.13 name, whether the newest build
// adds "A" or "W", and whether the event-hub library serves it.
struct EntryPointInfo {
  const char* operation;
  const char* name;
  bool suffixed;
  bool inHub;
};

}  // namespace velmoifc_2_21
