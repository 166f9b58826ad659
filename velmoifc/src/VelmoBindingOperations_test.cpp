#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "StandInEngine.h"
#include "velmoifc/VelmoBinding.h"

// Every generated operation of every class against the stand-in engines: the entry point each build
// names, the arguments in order, what passes through as the caller's own pointer, how text is converted
// per class, and what comes back into output records.

namespace {

using namespace velmoifc_2_21;
using velmotest::StandInEngine;
using velmotest::standInEngine;

class ScopedCtype {
public:
  explicit ScopedCtype(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCtype() { std::setlocale(LC_CTYPE, previous_.c_str()); }
  bool ok() const { return ok_; }

private:
  std::string previous_;
  bool ok_;
};

std::string pointerText(const void* p) {
  if (p == nullptr) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// How an argument reaches the engine: a 32-bit value, a 32-bit out pointer, caller text, a string record
// out, a value record in numeric form, a value record in text form (a string record in its place).
enum class Kind { I32, I32P, TXT, SREC, VREC, TREC };

constexpr std::int32_t kRecordLength = 16;

// The arguments one call is given: the k-th integer is 11 + k, the k-th pointer points at ints[k], the
// first text is "x" + a-umlaut and the second "y" (so that their order shows), records are zero-filled.
template <class C>
struct Arguments {
  std::basic_string<C> texts[2];
  std::int32_t ints[6] = {};
  C recordBuffer[kRecordLength] = {};
  StringRecordT<C> record{kRecordLength, recordBuffer};
  ValueRecordT<C> value{};

  std::int32_t i(int k) const { return 11 + k; }
  std::int32_t* p(int k) { return &ints[k]; }
  const C* t(int k) const { return texts[k].c_str(); }
};

template <class C>
struct Operation {
  const char* entry;  // the 3.13 name
  bool suffixed;      // the newest build adds A or W
  std::vector<Kind> kinds;
  std::function<int(iVelmoT<C>&, Arguments<C>&)> call;
};

template <class C>
std::vector<Operation<C>> generatedOperations() {
  using K = Kind;
  using V = iVelmoT<C>;
  using A = Arguments<C>;
  return {
      {"VelmoAttributeName", true, {K::I32, K::SREC}, [](V& v, A& a) { return v.AttributeName(a.i(0), &a.record); }},
      {"VelmoAttributeType", false, {K::I32, K::I32P}, [](V& v, A& a) { return v.AttributeType(a.i(0), a.p(0)); }},
      {"VelmoAttributeStorage", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeStorage(a.i(0), a.p(0)); }},
      {"VelmoAttributeDefault", true, {K::I32, K::VREC},
       [](V& v, A& a) { return v.AttributeDefault(a.i(0), &a.value); }},
      {"VelmoAttributeDefault", true, {K::I32, K::TREC},
       [](V& v, A& a) { return v.AttributeDefault(a.i(0), &a.record); }},
      {"VelmoAttributeDimension", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return v.AttributeDimension(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoAttributeRootDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeRootDomain(a.i(0), a.p(0)); }},
      {"VelmoAttributeDeclarationDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeDeclarationDomain(a.i(0), a.p(0)); }},
      {"VelmoAttributeCallDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeCallDomain(a.i(0), a.p(0)); }},
      {"VelmoAttributeRestriction", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeRestriction(a.i(0), a.p(0)); }},
      {"VelmoAttributeSlicing", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeSlicing(a.i(0), a.p(0)); }},
      {"VelmoAttributePermutation", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributePermutation(a.i(0), a.p(0)); }},
      // The flags word goes by value.
      {"VelmoAttributeFlagsSet", false, {K::I32, K::I32},
       [](V& v, A& a) { return v.AttributeFlagsSet(a.i(0), a.i(1)); }},
      {"VelmoAttributeFlagsGet", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeFlagsGet(a.i(0), a.p(0)); }},
      {"VelmoAttributeElementRange", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeElementRange(a.i(0), a.p(0)); }},
      {"VelmoAttributeCompoundDimension", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeCompoundDimension(a.i(0), a.p(0)); }},
      {"VelmoAttributeCompoundDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeCompoundDomain(a.i(0), a.p(0)); }},
      {"VelmoAttributeSetUnit", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return v.AttributeSetUnit(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoAttributeGetUnit", true, {K::I32, K::SREC},
       [](V& v, A& a) { return v.AttributeGetUnit(a.i(0), &a.record); }},
      {"VelmoAttributeSubsetOf", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.AttributeSubsetOf(a.i(0), a.p(0)); }},
      {"VelmoIdentifierHandleCreate", true, {K::TXT, K::I32P, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return v.IdentifierHandleCreate(a.t(0), a.p(0), a.p(1), a.i(0), a.p(2)); }},
      {"VelmoIdentifierHandleCreatePermuted", true, {K::TXT, K::I32P, K::I32P, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return v.IdentifierHandleCreatePermuted(a.t(0), a.p(0), a.p(1), a.p(2), a.i(0), a.p(3)); }},
      {"VelmoIdentifierHandleDelete", false, {K::I32}, [](V& v, A& a) { return v.IdentifierHandleDelete(a.i(0)); }},
      {"VelmoIdentifierEmpty", false, {K::I32}, [](V& v, A& a) { return v.IdentifierEmpty(a.i(0)); }},
      {"VelmoIdentifierCleanup", false, {K::I32}, [](V& v, A& a) { return v.IdentifierCleanup(a.i(0)); }},
      {"VelmoIdentifierUpdate", false, {K::I32}, [](V& v, A& a) { return v.IdentifierUpdate(a.i(0)); }},
      {"VelmoIdentifierDataVersion", false, {K::I32, K::I32P},
       [](V& v, A& a) { return v.IdentifierDataVersion(a.i(0), a.p(0)); }},
      {"VelmoIdentifierSetUnit", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return v.IdentifierSetUnit(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoIdentifierGetUnit", true, {K::I32, K::SREC},
       [](V& v, A& a) { return v.IdentifierGetUnit(a.i(0), &a.record); }},
      {"VelmoSetElementNumber", true, {K::I32, K::TXT, K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return v.SetElementNumber(a.i(0), a.t(0), a.i(1), a.p(0), a.p(1)); }},
      {"VelmoSetAddElement", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return v.SetAddElement(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetAddElementMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetAddElementMulti(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetAddElementRecursive", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return v.SetAddElementRecursive(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetAddElementRecursiveMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetAddElementRecursiveMulti(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetDeleteElement", false, {K::I32, K::I32},
       [](V& v, A& a) { return v.SetDeleteElement(a.i(0), a.i(1)); }},
      {"VelmoSetDeleteElementMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetDeleteElementMulti(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetRenameElement", true, {K::I32, K::I32, K::TXT},
       [](V& v, A& a) { return v.SetRenameElement(a.i(0), a.i(1), a.t(0)); }},
      {"VelmoSetElementToOrdinal", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetElementToOrdinal(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetElementToName", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return v.SetElementToName(a.i(0), a.i(1), &a.record); }},
      {"VelmoSetOrdinalToElement", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetOrdinalToElement(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetOrdinalToName", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return v.SetOrdinalToName(a.i(0), a.i(1), &a.record); }},
      {"VelmoSetNameToElement", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return v.SetNameToElement(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetNameToOrdinal", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return v.SetNameToOrdinal(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetCompoundToTuple", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return v.SetCompoundToTuple(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetTupleToCompound", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return v.SetTupleToCompound(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetAddTupleToCompound", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return v.SetAddTupleToCompound(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetAddTupleToCompoundRecursive", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return v.SetAddTupleToCompoundRecursive(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetIsCalendar", false, {K::I32}, [](V& v, A& a) { return v.SetIsCalendar(a.i(0)); }},
      // The six date parts keep their order, as pointers and as values.
      {"VelmoSetElementToDate", false, {K::I32, K::I32, K::I32P, K::I32P, K::I32P, K::I32P, K::I32P, K::I32P},
       [](V& v, A& a) { return v.SetElementToDate(a.i(0), a.i(1), a.p(0), a.p(1), a.p(2), a.p(3), a.p(4), a.p(5)); }},
      {"VelmoSetDateToElement", false, {K::I32, K::I32, K::I32, K::I32, K::I32, K::I32, K::I32, K::I32P},
       [](V& v, A& a) {
         return v.SetDateToElement(a.i(0), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5), a.i(6), a.p(0));
       }},
  };
}

// One class against its build. `caller` is "x" + a-umlaut in the caller's text; the engine sees it as
// the units 78 e4 in either width (the current code page is CP1252).
template <class Class, class C = typename Class::C>
void checkEveryOperation(const char* build, const char* suffix, bool passThrough, const std::basic_string<C>& caller) {
  using E = typename Class::E;
  SCOPED_TRACE(build + std::string(" ") + suffix + (passThrough ? " pass-through" : " converting"));
  StandInEngine engine(standInEngine(build));
  Class velmo(standInEngine(build));
  const std::string units = sizeof(E) == 1 ? "a" : "w";
  const auto operations = generatedOperations<C>();
  for (size_t n = 0; n < operations.size(); ++n) {
    const Operation<C>& op = operations[n];
    const std::string entry = std::string(op.entry) + (op.suffixed ? suffix : "");
    SCOPED_TRACE(entry + " #" + std::to_string(n));
    engine.reset();
    const bool textRecord = std::find(op.kinds.begin(), op.kinds.end(), Kind::TREC) != op.kinds.end();
    engine.recordsAreText(textRecord);
    engine.setText(entry.c_str(), "x\xe4", L"x\u00e4");
    engine.setResult(entry.c_str(), 40 + static_cast<std::int32_t>(n));

    Arguments<C> a;
    a.texts[0] = caller;
    a.texts[1] = std::basic_string<C>(1, C('y'));
    ASSERT_EQ(op.call(velmo, a), 40 + static_cast<std::int32_t>(n));

    std::string expected = entry;
    int ints = 0, pointers = 0, texts = 0;
    for (size_t i = 0; i < op.kinds.size(); ++i) {
      const std::uintptr_t reached = engine.lastArgument(static_cast<int>(i));
      SCOPED_TRACE("argument " + std::to_string(i));
      switch (op.kinds[i]) {
        case Kind::I32:
          expected += " " + std::to_string(a.i(ints));
          EXPECT_EQ(reached, static_cast<std::uintptr_t>(a.i(ints)));
          ++ints;
          break;
        case Kind::I32P:
          expected += " " + pointerText(a.p(pointers));
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(a.p(pointers)));
          ++pointers;
          break;
        case Kind::TXT:
          expected += " " + units + (texts == 0 ? "[78 e4]" : "[79]");
          EXPECT_EQ(reached == reinterpret_cast<std::uintptr_t>(a.t(texts)), passThrough);
          ++texts;
          break;
        case Kind::VREC:
          // A numeric record holds no text: the caller's record reaches the engine in every class.
          expected += " rec:" + pointerText(&a.value);
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(&a.value));
          break;
        case Kind::SREC:
        case Kind::TREC: {
          if (op.kinds[i] == Kind::SREC) {
            expected += " srec:" + std::to_string(kRecordLength);
          } else {
            expected += " rec{" + std::to_string(kRecordLength) + "," + units + "[0";
            for (int z = 1; z < kRecordLength; ++z) expected += " 0";
            expected += "]}";
          }
          EXPECT_EQ(reached == reinterpret_cast<std::uintptr_t>(&a.record), passThrough);
          // The engine's text arrives in the caller's text, terminated, with its length + 1.
          EXPECT_EQ(std::basic_string<C>(a.record.String), caller);
          EXPECT_EQ(a.record.Length, static_cast<std::int32_t>(caller.size() + 1));
          EXPECT_EQ(a.record.String, a.recordBuffer);
          break;
        }
      }
    }
    EXPECT_EQ(engine.log(), std::vector<std::string>{expected});
  }
}

TEST(VelmoBindingOperationsTest, EveryGeneratedOperationReachesItsEntryPointInEveryClass) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::string codePage = "x\xe4";
  const std::string utf8 = "x\xC3\xA4";
  const std::wstring wide = L"x\u00e4";
  checkEveryOperation<iVelmoA_CCP_313asc>("v313ansi", "", true, codePage);
  checkEveryOperation<iVelmoA_CCP_313uni>("v313uni", "", false, codePage);
  checkEveryOperation<iVelmoA_CCP_314>("v314", "A", true, codePage);
  checkEveryOperation<iVelmoA_UTF8_313asc>("v313ansi", "", false, utf8);
  checkEveryOperation<iVelmoA_UTF8_313uni>("v313uni", "", false, utf8);
  checkEveryOperation<iVelmoA_UTF8_314>("v314", "W", false, utf8);
  checkEveryOperation<iVelmoW_uni_313asc>("v313ansi", "", false, wide);
  checkEveryOperation<iVelmoW_uni_313uni>("v313uni", "", true, wide);
  checkEveryOperation<iVelmoW_uni_314>("v314", "W", true, wide);
}

// A missing entry point fails the call before anything is converted or written, and is looked up again.
TEST(VelmoBindingOperationsTest, AMissingEntryPointLeavesTheCallersArgumentsAlone) {
  iVelmoA_UTF8_314 velmo("/nonexistent/libvelmo3.dll");
  for (const auto& op : generatedOperations<char>()) {
    const std::string entry = std::string(op.entry) + (op.suffixed ? "W" : "");
    Arguments<char> a;
    a.texts[0] = "\xFF";  // not UTF-8: converting it first would fail differently
    a.recordBuffer[0] = '#';
    a.ints[0] = 5;
    for (int round = 0; round < 2; ++round) {
      try {
        op.call(velmo, a);
        ADD_FAILURE() << entry << " did not throw";
      } catch (const MethodNotSupportedException& e) {
        EXPECT_EQ(std::string(e.what()), entry + " not found.");
      }
    }
    EXPECT_EQ(a.record.Length, kRecordLength);
    EXPECT_EQ(a.recordBuffer[0], '#');
    EXPECT_EQ(a.ints[0], 5);
  }
}

// A record too short for the engine's text: the caller learns the length the engine needs.
TEST(VelmoBindingOperationsTest, AShortOutputRecordReportsTheEnginesLength) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  engine.setText("VelmoIdentifierGetUnitW", "", L"\u00e4\u00e4\u00e4");
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  char buffer[4] = "###";
  for (std::int32_t length : {0, 1, 3}) {
    SCOPED_TRACE(length);
    StringRecordT<char> record{length, buffer};
    EXPECT_EQ(velmo.IdentifierGetUnit(9, &record), 1);
    EXPECT_EQ(record.Length, 4);  // three characters and a terminator, in the engine's units
    if (length > 0) {
      EXPECT_EQ(std::string(buffer), length == 3 ? "\xC3\xA4" : "");
    }
  }
  EXPECT_EQ(engine.log(), (std::vector<std::string>{"VelmoIdentifierGetUnitW 9 srec:0", "VelmoIdentifierGetUnitW 9 srec:1",
                                                    "VelmoIdentifierGetUnitW 9 srec:3"}));
}

}  // namespace
