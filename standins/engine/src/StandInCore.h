#pragma once

// The stand-in engine: every exported entry point records its call in a log and answers from a small
// in-memory model or from what a test scripted. Test-only; never shipped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmoifc/EngineTypes.h"

#define STANDIN_EXPORT __attribute__((visibility("default")))

#if defined(STANDIN_UNICODE) || defined(STANDIN_API314)
using StandInChar = wchar_t;
#else
using StandInChar = char;
#endif

namespace standin {

struct Text;
struct Identifier;
struct Procedure;

// One call of an entry point: arguments are added in order, then one result function ends the call and
// appends the line to the log. Out arguments are written when the result is taken.
class Call {
public:
  explicit Call(const char* name);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void i32(std::int32_t v);
  void u16(std::uint16_t v);
  void f64(double v);
  void bool8(bool v);
  void ptr(const void* p);
  void i32p(std::int32_t* p);
  void f64p(double* p);
  void cb(velmoifc_2_21::InterruptCallback p);
  void lis(const VelmoDataChangeListener* p);
  void ntxt(const char* text);
  void txt(const char* text);
  void txt(const wchar_t* text);
  void srec(velmoifc_2_21::StringRecordT<char>* r);
  void srec(velmoifc_2_21::StringRecordT<wchar_t>* r);
  void rec(velmoifc_2_21::ValueRecordT<char>* r);
  void rec(velmoifc_2_21::ValueRecordT<wchar_t>* r);
  void buf(char* b);
  void buf(wchar_t* b);

  std::int32_t resultInt();
  void* resultPointer();
  void finish();
  template <class C>
  const C* resultText();

private:
  void add(const std::string& field);
  void keep(std::uintptr_t argument);
  void setOperation(Identifier& set, std::int32_t& result);
  void valueOperation(Identifier& id, size_t& cursor, std::int32_t& result);
  template <class C>
  void valueRecord(Identifier& id, std::vector<std::int32_t> tuple, velmoifc_2_21::ValueRecordT<C>* r, bool assign,
                   std::int32_t& result);
  template <class C> void writeRecord(velmoifc_2_21::StringRecordT<C>* r);
  template <class C>
  void runProcedure(Procedure& procedure, const velmoifc_2_21::ValueRecordT<C>* values);
  template <class C> void logRecord(velmoifc_2_21::ValueRecordT<C>* r);
  template <class C> void writeBuffer(C* b);
  template <class C>
  std::string procedureValues(const velmoifc_2_21::ValueRecordT<C>* values, int count) const;
  void end();

  std::string_view name_;
  std::string line_;
  std::int32_t* outInts_[8] = {};
  int outIntCount_ = 0;
  // The first text argument, for the model's lookups by name.
  std::string firstNarrow_;
  std::wstring firstWide_;
  bool haveNarrow_ = false;
  bool haveWide_ = false;
  std::int32_t firstInt_ = 0;
  bool haveFirstInt_ = false;
  std::int32_t secondInt_ = 0;
  bool haveSecondInt_ = false;
  const void* firstPointer_ = nullptr;
  // The first pointer arguments, for entry points that write through them.
  const void* pointers_[4] = {};
  int pointerCount_ = 0;
  velmoifc_2_21::InterruptCallback callback_ = nullptr;
  velmoifc_2_21::StringRecordT<char>* narrowRecord_ = nullptr;
  velmoifc_2_21::StringRecordT<wchar_t>* wideRecord_ = nullptr;
  char* narrowBuffer_ = nullptr;
  wchar_t* wideBuffer_ = nullptr;
  // Each argument as passed (a value, or a pointer's address), for tests of what reaches the engine.
  static constexpr int kKeptArguments = 12;
  std::uintptr_t arguments_[kKeptArguments] = {};
  int argumentCount_ = 0;
  velmoifc_2_21::ValueRecordT<char>* narrowValue_ = nullptr;
  velmoifc_2_21::ValueRecordT<wchar_t>* wideValue_ = nullptr;
  // A text of the model that an output record gets in place of a scripted one.
  const Text* modelText_ = nullptr;
  bool quiet_ = false;
  bool ended_ = false;
};

}  // namespace standin
