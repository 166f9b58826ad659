#include <gtest/gtest.h>

#include "testing/ScopedCtype.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OperationName.h"
#include "StandInEngine.h"
#include "velmoifc/VelmoBinding.h"

// Every generated operation of every class against the stand-in engines: the entry point each build
// names, the arguments in order, what passes through as the caller's own pointer, how text is converted
// per class, and what comes back into output records.

namespace {

// An operation of either interface whose wide name is the narrow one with "Velmo" in front.
#define OP(object, Name) VELMO_OP(object, Name, Velmo##Name)

using namespace velmoifc_2_21;
using velmotest::StandInEngine;
using velmotest::standInEngine;

using kyrtest::ScopedCtype;

// Null gets its own word because the output of %p for a null pointer depends on the C library,
// while the engine's log is expected to say "null". Other pointers are printed with the same %p
// form that the log is compared with.
std::string pointerText(const void* p) {
  if (p == nullptr) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// How an argument reaches the engine: a 32-bit value, the count 1, a double, a 32-bit pointer, a double
// pointer, caller text, a string record out, a value record in numeric form, and a string record in place
// of a value record: out, in, or as an array (of one) out or in.
// Also an unsigned 16-bit code, narrow text that no class converts, and a listener.
enum class Kind { I32, ONE, F64, U16, I32P, F64P, TXT, NTXT, LIS, SREC, VREC, TREC, TIN, TAOUT, TAIN };

// What an operation without a result gives the table.
constexpr int kNoResult = -99;

// The twin operations reach one entry point with either a numeric or a text record, so the entry
// name alone does not tell which one arrived. checkEveryOperation passes this answer to
// recordsAreText() before the call; VelmoValueSearch, for example, has one row with VREC and one
// with TREC.
bool isTextRecord(Kind k) { return k == Kind::TREC || k == Kind::TIN || k == Kind::TAOUT || k == Kind::TAIN; }
// Selects the kinds for which the engine must be given a text to write. TIN and TAIN are left out
// because their text travels from the caller to the engine, and VREC because the table test
// scripts no value for it.
bool isOutput(Kind k) { return k == Kind::SREC || k == Kind::TREC || k == Kind::TAOUT; }

// Counts units of the caller's character type. The longest text written here is the UTF-8 form of
// x and a-umlaut, three bytes and a terminator, so 4 of 16 are used and nothing is cut. The same
// 16 is expected in the engine's log as the offered length.
constexpr std::int32_t kRecordLength = 16;

// The arguments one call is given: the k-th integer is 11 + k, the k-th pointer points at ints[k], the
// first text is "x" + a-umlaut and the second "y" (so that their order shows), records are zero-filled.
template <class C>
struct Arguments {
  std::basic_string<C> texts[2];
  // Six cells are the least that works: VelmoSetElementToDate passes p(0) to p(5), one pointer for
  // each date part. A row that needs a seventh pointer must enlarge this array first.
  std::int32_t ints[6] = {};
  C recordBuffer[kRecordLength] = {};
  // Points into recordBuffer of the same object, which is declared earlier and so is initialised
  // first. A copied Arguments would hold a record that still points at the buffer of its source,
  // so the lambdas take the object by reference.
  StringRecordT<C> record{kRecordLength, recordBuffer};
  ValueRecordT<C> value{};
  double number = 0;

  const char* narrow = "ab";
  // Borrows the address of value as a recognisable pointer. The tests only print and compare it;
  // no listener object exists behind it, so nothing may call through it.
  VelmoDataChangeListener* listener = reinterpret_cast<VelmoDataChangeListener*>(&value);

  // Neighbouring integers differ, so a swapped pair shows up: a call with i(0) and i(1) must log
  // "11 12", and an exchange would log "12 11".
  std::int32_t i(int k) const { return 11 + k; }
  std::int32_t* p(int k) { return &ints[k]; }
  // The pointer stays valid only while texts[k] is unchanged. The pass-through check compares this
  // very address with the one the engine received, so the texts are set before the call and left
  // alone until the comparison is done.
  const C* t(int k) const { return texts[k].c_str(); }
  // Before the call: a record going in holds the first text, with a Length that a pass-through engine
  // reads in full; a count pointer before an array out offers one record.
  void prepare(const std::vector<Kind>& kinds) {
    for (Kind k : kinds) {
      if (k == Kind::TIN || k == Kind::TAIN) {
        // Copies no terminator and relies on what already stands in the buffer. In a zero-filled
        // buffer the units after the text are zero, which the expected log line of an incoming
        // record depends on.
        std::copy(texts[0].begin(), texts[0].end(), recordBuffer);
        // Four units fit every text form: UTF-8 uses three bytes and a terminator, while code page
        // and wide text use two units, the terminator and one further zero. That is why one
        // expected log form, 4 with "78 e4 0 0", serves all classes.
        record.Length = 4;
      }
      // The cell must be the one the row passes as its count, which is p(0) for
      // VelmoValueNextMulti. Left at zero, the call would offer no record, and the text expected
      // in the record afterwards could not arrive.
      if (k == Kind::TAOUT) ints[0] = 1;
    }
  }
};

template <class C>
struct Operation {
  const char* entry;  // the 3.13 name
  bool suffixed;      // the newest build adds A or W
  // The position in this list is the engine's argument position: checkEveryOperation asks for
  // lastArgument(i) when it looks at kinds[i]. An operation without arguments has an empty list
  // and is expected to log its bare name.
  std::vector<Kind> kinds;
  // Takes the interface rather than a concrete class, so one table serves all classes that share a
  // character type. An operation without a result returns kNoResult here, which makes the checker
  // skip the comparison of results.
  std::function<int(iVelmoT<C>&, Arguments<C>&)> call;
};

template <class C>
std::vector<Operation<C>> generatedOperations() {
  using K = Kind;
  using V = iVelmoT<C>;
  using A = Arguments<C>;
  // Within a row, integers, pointers and texts are numbered separately from 0 in argument order,
  // because the checker counts them that way. {I32, TXT, I32, I32P, I32P} therefore needs i(0),
  // t(0), i(1), p(0), p(1). Two rows with the same entry name form a twin, and the row's index n
  // gives its scripted result 40 + n.
  return {
      {"VelmoAttributeName", true, {K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, AttributeName)(a.i(0), &a.record); }},
      {"VelmoAttributeType", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, AttributeType)(a.i(0), a.p(0)); }},
      {"VelmoAttributeStorage", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeStorage)(a.i(0), a.p(0)); }},
      {"VelmoAttributeDefault", true, {K::I32, K::VREC},
       [](V& v, A& a) { return OP(v, AttributeDefault)(a.i(0), &a.value); }},
      {"VelmoAttributeDefault", true, {K::I32, K::TREC},
       [](V& v, A& a) { return OP(v, AttributeDefault)(a.i(0), &a.record); }},
      {"VelmoAttributeDimension", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeDimension)(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoAttributeRootDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeRootDomain)(a.i(0), a.p(0)); }},
      {"VelmoAttributeDeclarationDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeDeclarationDomain)(a.i(0), a.p(0)); }},
      {"VelmoAttributeCallDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeCallDomain)(a.i(0), a.p(0)); }},
      {"VelmoAttributeRestriction", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeRestriction)(a.i(0), a.p(0)); }},
      {"VelmoAttributeSlicing", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeSlicing)(a.i(0), a.p(0)); }},
      {"VelmoAttributePermutation", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributePermutation)(a.i(0), a.p(0)); }},
      // The flags word goes by value.
      {"VelmoAttributeFlagsSet", false, {K::I32, K::I32},
       [](V& v, A& a) { return OP(v, AttributeFlagsSet)(a.i(0), a.i(1)); }},
      {"VelmoAttributeFlagsGet", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeFlagsGet)(a.i(0), a.p(0)); }},
      {"VelmoAttributeElementRange", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeElementRange)(a.i(0), a.p(0)); }},
      {"VelmoAttributeCompoundDimension", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeCompoundDimension)(a.i(0), a.p(0)); }},
      {"VelmoAttributeCompoundDomain", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeCompoundDomain)(a.i(0), a.p(0)); }},
      {"VelmoAttributeSetUnit", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, AttributeSetUnit)(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoAttributeGetUnit", true, {K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, AttributeGetUnit)(a.i(0), &a.record); }},
      {"VelmoAttributeSubsetOf", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, AttributeSubsetOf)(a.i(0), a.p(0)); }},
      {"VelmoIdentifierHandleCreate", true, {K::TXT, K::I32P, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, IdentifierHandleCreate)(a.t(0), a.p(0), a.p(1), a.i(0), a.p(2)); }},
      {"VelmoIdentifierHandleCreatePermuted", true, {K::TXT, K::I32P, K::I32P, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) {
         // The pointer count runs on across the integer in between: three arrays take p(0) to
         // p(2), the integer is i(0), and the handle that comes back uses p(3).
         return OP(v, IdentifierHandleCreatePermuted)(a.t(0), a.p(0), a.p(1), a.p(2), a.i(0), a.p(3)); }
       },
      {"VelmoIdentifierHandleDelete", false, {K::I32},
       [](V& v, A& a) { return OP(v, IdentifierHandleDelete)(a.i(0)); }},
      {"VelmoIdentifierEmpty", false, {K::I32}, [](V& v, A& a) { return OP(v, IdentifierEmpty)(a.i(0)); }},
      {"VelmoIdentifierCleanup", false, {K::I32}, [](V& v, A& a) { return OP(v, IdentifierCleanup)(a.i(0)); }},
      {"VelmoIdentifierUpdate", false, {K::I32}, [](V& v, A& a) { return OP(v, IdentifierUpdate)(a.i(0)); }},
      {"VelmoIdentifierDataVersion", false, {K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, IdentifierDataVersion)(a.i(0), a.p(0)); }},
      {"VelmoIdentifierSetUnit", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, IdentifierSetUnit)(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoIdentifierGetUnit", true, {K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, IdentifierGetUnit)(a.i(0), &a.record); }},
      {"VelmoValueCard", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, ValueCard)(a.i(0), a.p(0)); }},
      {"VelmoValueResetHandle", false, {K::I32}, [](V& v, A& a) { return OP(v, ValueResetHandle)(a.i(0)); }},
      {"VelmoValueSearch", true, {K::I32, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueSearch)(a.i(0), a.p(0), &a.value); }},
      {"VelmoValueNext", true, {K::I32, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueNext)(a.i(0), a.p(0), &a.value); }},
      {"VelmoValueNextMulti", true, {K::I32, K::I32P, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueNextMulti)(a.i(0), a.p(0), a.p(1), &a.value); }},
      {"VelmoValueRetrieve", true, {K::I32, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueRetrieve)(a.i(0), a.p(0), &a.value); }},
      {"VelmoValueAssign", true, {K::I32, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueAssign)(a.i(0), a.p(0), &a.value); }},
      {"VelmoValueAssignMulti", true, {K::I32, K::I32, K::I32P, K::VREC},
       [](V& v, A& a) { return OP(v, ValueAssignMulti)(a.i(0), a.i(1), a.p(0), &a.value); }},
      {"VelmoValueSearch", true, {K::I32, K::I32P, K::TREC},
       [](V& v, A& a) { return OP(v, ValueSearch)(a.i(0), a.p(0), &a.record); }},
      {"VelmoValueNext", true, {K::I32, K::I32P, K::TREC},
       [](V& v, A& a) { return OP(v, ValueNext)(a.i(0), a.p(0), &a.record); }},
      {"VelmoValueNextMulti", true, {K::I32, K::I32P, K::I32P, K::TAOUT},
       [](V& v, A& a) { return OP(v, ValueNextMulti)(a.i(0), a.p(0), a.p(1), &a.record); }},
      {"VelmoValueRetrieve", true, {K::I32, K::I32P, K::TREC},
       [](V& v, A& a) { return OP(v, ValueRetrieve)(a.i(0), a.p(0), &a.record); }},
      {"VelmoValueAssign", true, {K::I32, K::I32P, K::TIN},
       [](V& v, A& a) { return OP(v, ValueAssign)(a.i(0), a.p(0), &a.record); }},
      {"VelmoValueAssignMulti", true, {K::I32, K::ONE, K::I32P, K::TAIN},
       [](V& v, A& a) { return OP(v, ValueAssignMulti)(a.i(0), 1, a.p(0), &a.record); }},
      {"VelmoValueDoubleToMapval", false, {K::F64, K::I32P},
       [](V& v, A& a) { return OP(v, ValueDoubleToMapval)(2.5, a.p(0)); }},
      {"VelmoValueMapvalToDouble", false, {K::I32, K::F64P},
       [](V& v, A& a) { return OP(v, ValueMapvalToDouble)(a.i(0), &a.number); }},
      {"VelmoProcedureHandleCreate", true, {K::TXT, K::I32P, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, ProcedureHandleCreate)(a.t(0), a.p(0), a.p(1), a.p(2)); }},
      {"VelmoProcedureHandleDelete", false, {K::I32}, [](V& v, A& a) { return OP(v, ProcedureHandleDelete)(a.i(0)); }},
      {"VelmoProcedureArgumentHandleCreate", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, ProcedureArgumentHandleCreate)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoProcedureAsyncRunDelete", false, {K::I32},
       [](V& v, A& a) { return OP(v, ProcedureAsyncRunDelete)(a.i(0)); }},
      {"VelmoProcedureAsyncRunStatus", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, ProcedureAsyncRunStatus)(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoErrorStatus", false, {}, [](V& v, A&) { return OP(v, ErrorStatus)(); }},
      {"VelmoErrorCount", false, {}, [](V& v, A&) { return OP(v, ErrorCount)(); }},
      {"VelmoErrorSeverity", false, {K::I32}, [](V& v, A& a) { return OP(v, ErrorSeverity)(a.i(0)); }},
      {"VelmoErrorNumberOfLocations", false, {K::I32},
       [](V& v, A& a) { return OP(v, ErrorNumberOfLocations)(a.i(0)); }},
      {"VelmoErrorLine", false, {K::I32, K::I32}, [](V& v, A& a) { return OP(v, ErrorLine)(a.i(0), a.i(1)); }},
      // The column takes the error number alone.
      {"VelmoErrorColumn", false, {K::I32}, [](V& v, A& a) { return OP(v, ErrorColumn)(a.i(0)); }},
      {"VelmoErrorDelete", false, {K::I32}, [](V& v, A& a) { return OP(v, ErrorDelete)(a.i(0)); }},
      {"VelmoErrorClear", false, {}, [](V& v, A&) { return OP(v, ErrorClear)(); }},
      {"VelmoErrorRaise", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, ErrorRaise)(a.i(0), a.t(0), a.t(1)); }},
      // Model editing. Lists travel as untyped pointers, shown here like the other pointers.
      {"VelmoMeRootCount", false, {K::I32P}, [](V& v, A& a) { return OP(v, MeRootCount)(a.p(0)); }},
      {"VelmoMeOpenRoot", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeOpenRoot)(a.i(0), a.p(0)); }},
      {"VelmoMeCreateRuntimeLibrary", true, {K::TXT, K::TXT, K::I32P},
       [](V& v, A& a) { return OP(v, MeCreateRuntimeLibrary)(a.t(0), a.t(1), a.p(0)); }},
      {"VelmoMeOpenNode", true, {K::TXT, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeOpenNode)(a.t(0), a.i(0), a.p(0)); }},
      {"VelmoMeNodeExists", true, {K::TXT, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeNodeExists)(a.t(0), a.i(0), a.p(0)); }},
      {"VelmoMeCreateNode", true, {K::TXT, K::I32, K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeCreateNode)(a.t(0), a.i(0), a.i(1), a.i(2), a.p(0)); }},
      {"VelmoMeCloseNode", false, {K::I32}, [](V& v, A& a) { return OP(v, MeCloseNode)(a.i(0)); }},
      {"VelmoMeDestroyNode", false, {K::I32}, [](V& v, A& a) { return OP(v, MeDestroyNode)(a.i(0)); }},
      {"VelmoMeName", true, {K::I32, K::SREC}, [](V& v, A& a) { return OP(v, MeName)(a.i(0), &a.record); }},
      {"VelmoMeRelativeName", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, MeRelativeName)(a.i(0), a.i(1), &a.record); }},
      {"VelmoMeType", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeType)(a.i(0), a.p(0)); }},
      {"VelmoMeTypeFromVelmoType", false, {K::U16}, [](V& v, A&) { return OP(v, MeTypeFromVelmoType)(65535); }},
      {"VelmoMeTypeFromName", false, {K::NTXT}, [](V& v, A& a) { return OP(v, MeTypeFromName)(a.narrow); }},
      {"VelmoMeAttrFromVelmoAttr", false, {K::U16}, [](V& v, A&) { return OP(v, MeAttrFromVelmoAttr)(65535); }},
      {"VelmoMeAttrFromName", false, {K::NTXT}, [](V& v, A& a) { return OP(v, MeAttrFromName)(a.narrow); }},
      {"VelmoMeTypeName", true, {K::I32, K::SREC}, [](V& v, A& a) { return OP(v, MeTypeName)(a.i(0), &a.record); }},
      {"VelmoMeAllowedChildTypes", false, {K::I32, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeAllowedChildTypes)(a.i(0), a.p(0), a.i(1), a.p(1)); }},
      {"VelmoMeGetAttribute", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, MeGetAttribute)(a.i(0), a.i(1), &a.record); }},
      {"VelmoMeSetAttribute", true, {K::I32, K::I32, K::TXT},
       [](V& v, A& a) { return OP(v, MeSetAttribute)(a.i(0), a.i(1), a.t(0)); }},
      {"VelmoMeAttributes", false, {K::I32, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeAttributes)(a.i(0), a.p(0), a.i(1), a.p(1)); }},
      {"VelmoMeAttributeName", true, {K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, MeAttributeName)(a.i(0), &a.record); }},
      {"VelmoMeNodeRename", true, {K::I32, K::TXT}, [](V& v, A& a) { return OP(v, MeNodeRename)(a.i(0), a.t(0)); }},
      {"VelmoMeNodeMoves", false, {K::I32, K::I32, K::I32},
       [](V& v, A& a) { return OP(v, MeNodeMoves)(a.i(0), a.i(1), a.i(2)); }},
      {"VelmoMeNodeChangeType", false, {K::I32, K::I32},
       [](V& v, A& a) { return OP(v, MeNodeChangeType)(a.i(0), a.i(1)); }},
      {"VelmoMeNodeAllowedTypes", false, {K::I32, K::I32P, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, MeNodeAllowedTypes)(a.i(0), a.p(0), a.i(1), a.p(1)); }},
      {"VelmoMeParent", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeParent)(a.i(0), a.p(0)); }},
      {"VelmoMeFirst", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeFirst)(a.i(0), a.p(0)); }},
      {"VelmoMeNext", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeNext)(a.i(0), a.p(0)); }},
      {"VelmoMeImportNode", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, MeImportNode)(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoMeExportNode", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, MeExportNode)(a.i(0), a.t(0), a.t(1)); }},
      {"VelmoMeCompile", false, {K::I32}, [](V& v, A& a) { return OP(v, MeCompile)(a.i(0)); }},
      {"VelmoMeCompileIgnoreWarnings", false, {K::I32, K::I32},
       [](V& v, A& a) { return OP(v, MeCompileIgnoreWarnings)(a.i(0), a.i(1)); }},
      {"VelmoMeIsRunnable", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeIsRunnable)(a.i(0), a.p(0)); }},
      {"VelmoMeIsReadOnly", false, {K::I32, K::I32P}, [](V& v, A& a) { return OP(v, MeIsReadOnly)(a.i(0), a.p(0)); }},
      {"VelmoMeSetAnnotation", true, {K::I32, K::TXT, K::TXT},
       [](V& v, A& a) { return OP(v, MeSetAnnotation)(a.i(0), a.t(0), a.t(1)); }},
      // Interrupt, calendar convention, logger (its odd name) and listeners (C++ functions).
      {"VelmoExecutionInterrupt", false, {}, [](V& v, A&) { return OP(v, ExecutionInterrupt)(); }},
      {"VelmoAttributeSetCalendarConvention", true, {K::I32, K::TXT},
       [](V& v, A& a) { return OP(v, AttributeSetCalendarConvention)(a.i(0), a.t(0)); }},
      {"VelmoLoggerInitWriteToConsole", false, {}, [](V& v, A&) { return OP(v, LoggerInitWriteToConsole)(); }},
      {"VelmLoggerInitFromConfigfile", true, {K::TXT},
       [](V& v, A& a) {
         // Calls VELMO_OP directly because the wide name starts with "Velm", so OP, which puts
         // "Velmo" in front of the narrow name, would name a method that does not fit.
         VELMO_OP(v, LoggerInitFromConfigfile, VelmLoggerInitFromConfigfile)(a.t(0));
         return kNoResult;
       }},
      {"_Z32velmo_install_DataChangeListenerP23VelmoDataChangeListener", false, {K::LIS},
       [](V& v, A& a) {
         // The entry point is a mangled C++ name, so it must match letter for letter: 32 is the
         // length of velmo_install_DataChangeListener, and P23 announces a pointer to a type whose
         // name has 23 letters. The wide method has no "Velmo" in front, hence VELMO_OP.
         VELMO_OP(v, InstallDataChangeListener, velmo_install_DataChangeListener)(a.listener);
         return kNoResult;
       }},
      {"_Z34velmo_uninstall_DataChangeListenerP23VelmoDataChangeListener", false, {K::LIS},
       [](V& v, A& a) {
         // Differs from the install entry in the length too: "uninstall" is two letters longer, so
         // the mangled name carries 34 instead of 32.
         VELMO_OP(v, UninstallDataChangeListener, velmo_uninstall_DataChangeListener)(a.listener);
         return kNoResult;
       }},
      {"VelmoSetElementNumber", true, {K::I32, K::TXT, K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, SetElementNumber)(a.i(0), a.t(0), a.i(1), a.p(0), a.p(1)); }},
      {"VelmoSetAddElement", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddElement)(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetAddElementMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddElementMulti)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetAddElementRecursive", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddElementRecursive)(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetAddElementRecursiveMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddElementRecursiveMulti)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetDeleteElement", false, {K::I32, K::I32},
       [](V& v, A& a) { return OP(v, SetDeleteElement)(a.i(0), a.i(1)); }},
      {"VelmoSetDeleteElementMulti", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetDeleteElementMulti)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetRenameElement", true, {K::I32, K::I32, K::TXT},
       [](V& v, A& a) { return OP(v, SetRenameElement)(a.i(0), a.i(1), a.t(0)); }},
      {"VelmoSetElementToOrdinal", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetElementToOrdinal)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetElementToName", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, SetElementToName)(a.i(0), a.i(1), &a.record); }},
      {"VelmoSetOrdinalToElement", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetOrdinalToElement)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetOrdinalToName", true, {K::I32, K::I32, K::SREC},
       [](V& v, A& a) { return OP(v, SetOrdinalToName)(a.i(0), a.i(1), &a.record); }},
      {"VelmoSetNameToElement", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return OP(v, SetNameToElement)(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetNameToOrdinal", true, {K::I32, K::TXT, K::I32P},
       [](V& v, A& a) { return OP(v, SetNameToOrdinal)(a.i(0), a.t(0), a.p(0)); }},
      {"VelmoSetCompoundToTuple", false, {K::I32, K::I32, K::I32P},
       [](V& v, A& a) { return OP(v, SetCompoundToTuple)(a.i(0), a.i(1), a.p(0)); }},
      {"VelmoSetTupleToCompound", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, SetTupleToCompound)(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetAddTupleToCompound", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddTupleToCompound)(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetAddTupleToCompoundRecursive", false, {K::I32, K::I32P, K::I32P},
       [](V& v, A& a) { return OP(v, SetAddTupleToCompoundRecursive)(a.i(0), a.p(0), a.p(1)); }},
      {"VelmoSetIsCalendar", false, {K::I32}, [](V& v, A& a) { return OP(v, SetIsCalendar)(a.i(0)); }},
      // The six date parts keep their order, as pointers and as values.
      {"VelmoSetElementToDate", false, {K::I32, K::I32, K::I32P, K::I32P, K::I32P, K::I32P, K::I32P, K::I32P},
       [](V& v, A& a) {
         // Uses all six cells of ints, each with its own address, so two exchanged date parts
         // would change both the logged pointers and the raw arguments.
         return OP(v, SetElementToDate)(a.i(0), a.i(1), a.p(0), a.p(1), a.p(2), a.p(3), a.p(4), a.p(5)); }
       },
      {"VelmoSetDateToElement", false, {K::I32, K::I32, K::I32, K::I32, K::I32, K::I32, K::I32, K::I32P},
       [](V& v, A& a) {
         // Seven consecutive integers, 11 to 17, make each date part distinct. The expected line
         // is "11 12 13 14 15 16 17" followed by the pointer, so a shifted or exchanged part is
         // visible.
         return OP(v, SetDateToElement)(a.i(0), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5), a.i(6), a.p(0));
       }},
  };
}

// One class against its build. `caller` is "x" + a-umlaut in the caller's text; the engine sees it as
// the units 78 e4 in either width (the current code page is CP1252).
template <class Class, class C = typename Class::C>
void checkEveryOperation(const char* build, const char* suffix, bool passThrough, const std::basic_string<C>& caller) {
  using E = typename Class::E;
  SCOPED_TRACE(build + std::string(" ") + suffix + (passThrough ? " pass-through" : " converting"));
  // Opened on the same path as the class below. That is what lets this object script the results
  // and read the log of the calls that the class makes.
  StandInEngine engine(standInEngine(build));
  // One instance serves the whole table, so the second row of a twin runs on an object that has
  // already called the same entry point. The look-ups themselves are counted in
  // checkTwinsLookUpOnce.
  Class velmo(standInEngine(build));
  // The engine's log tags text with "a" for one-byte units and "w" for wider ones. The tag follows
  // the size of E and not the caller's type, so a UTF-8 class on the v314 build is expected to log
  // "w".
  const std::string units = sizeof(E) == 1 ? "a" : "w";
  const auto operations = generatedOperations<C>();
  for (size_t n = 0; n < operations.size(); ++n) {
    const Operation<C>& op = operations[n];
    // The suffix applies only to rows that are marked for it: with "W", VelmoAttributeName becomes
    // VelmoAttributeNameW, while VelmoAttributeType keeps its plain name. On the two older builds
    // the suffix is empty and both names stay as written.
    const std::string entry = std::string(op.entry) + (op.suffixed ? suffix : "");
    SCOPED_TRACE(entry + " #" + std::to_string(n));
    // Has to come before the scripting lines, since it starts the operation with an empty log. The
    // final check expects exactly one line, so a line left from the previous row would make it
    // fail.
    engine.reset();
    engine.recordsAreText(std::any_of(op.kinds.begin(), op.kinds.end(), isTextRecord));
    // Both widths are given so that the same line serves every build. The text is scripted under
    // the full entry name, suffix included, because that is the name the call will reach.
    if (std::any_of(op.kinds.begin(), op.kinds.end(), isOutput)) engine.setText(entry.c_str(), "x\xe4", L"x\u00e4");
    // Each row gets a different result, 40 for the first, 41 for the second and so on. A result
    // that was not handed back from this row's scripted entry point, such as the plain 1 seen in
    // other tests, would stand out.
    engine.setResult(entry.c_str(), 40 + static_cast<std::int32_t>(n));

    Arguments<C> a;
    a.texts[0] = caller;
    a.texts[1] = std::basic_string<C>(1, C('y'));
    a.prepare(op.kinds);
    const int result = op.call(velmo, a);
    if (result != kNoResult) {
      // A failed ASSERT leaves this function at once, so the remaining rows of this class are not
      // run. The EXPECT checks below let the loop go on and report every differing argument.
      ASSERT_EQ(result, 40 + static_cast<std::int32_t>(n));
    }

    std::string expected = entry;
    // Three counters mirror the numbering used in the table's lambdas. They advance only in the
    // case that consumes such an argument, which keeps a.i(), a.p() and a.t() in step with the
    // row.
    int ints = 0, pointers = 0, texts = 0;
    for (size_t i = 0; i < op.kinds.size(); ++i) {
      // The raw machine word complements the log line: it shows whether the engine received the
      // caller's own pointer or a pointer to something else, which text printed as units cannot
      // show.
      const std::uintptr_t reached = engine.lastArgument(static_cast<int>(i));
      SCOPED_TRACE("argument " + std::to_string(i));
      switch (op.kinds[i]) {
        case Kind::I32:
          expected += " " + std::to_string(a.i(ints));
          EXPECT_EQ(reached, static_cast<std::uintptr_t>(a.i(ints)));
          ++ints;
          break;
        case Kind::ONE:
          expected += " 1";
          EXPECT_EQ(reached, 1u);
          break;
        // The argument is recorded as an integer word, so the double is compared by its bit
        // pattern. Copying the bytes with memcpy reads that pattern without breaking the aliasing
        // rules and without converting 2.5 to the integer 2.
        case Kind::F64: {
          expected += " 2.5";
          const double sent = 2.5;
          std::uint64_t bits;
          std::memcpy(&bits, &sent, sizeof bits);
          EXPECT_EQ(reached, bits);
          break;
        }
        // As a signed 16-bit value 65535 would be -1, and widening that would give a word far
        // above 65535. The largest code is therefore the one that tells the two widenings apart.
        case Kind::U16:
          expected += " u65535";  // zero-extended, never sign-extended
          EXPECT_EQ(reached, 65535u);
          break;
        // Expected as one-byte units and at the caller's own address for every class, including
        // the wide ones, because this text is never converted.
        case Kind::NTXT:
          expected += " n[61 62]";
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(a.narrow));
          break;
        case Kind::LIS:
          expected += " " + pointerText(a.listener);
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(a.listener));
          break;
        case Kind::F64P:
          expected += " " + pointerText(&a.number);
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(&a.number));
          break;
        case Kind::TIN:
        case Kind::TAIN:
          // Two characters and a terminator, with one more zero unit that the engine may read.
          expected += " rec{4," + units + "[78 e4 0 0]}";
          // Compares two truth values, so it checks both directions: a pass-through class must
          // hand over the caller's record itself, and a converting class must not, because the
          // engine would then read text in the wrong form.
          EXPECT_EQ(reached == reinterpret_cast<std::uintptr_t>(&a.record), passThrough);
          EXPECT_EQ(a.record.Length, 4);
          break;
        case Kind::I32P:
          expected += " " + pointerText(a.p(pointers));
          EXPECT_EQ(reached, reinterpret_cast<std::uintptr_t>(a.p(pointers)));
          ++pointers;
          break;
        case Kind::TXT:
          // The first text is logged as two units and the second as the single unit 79, the letter
          // y, so two exchanged texts give a different line. UTF-8 input also has to arrive as two
          // units and not as its three bytes.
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
        case Kind::TREC:
        case Kind::TAOUT: {
          if (op.kinds[i] == Kind::SREC) {
            // A string record is logged by its offered length alone, whereas a record in place of
            // a value record is logged with its contents as well, which the other branch has to
            // spell out.
            expected += " srec:" + std::to_string(kRecordLength);
          } else {
            expected += " rec{" + std::to_string(kRecordLength) + "," + units + "[0";
            // Starts at 1 because the opening piece already holds the first zero; the loop adds 15
            // more, 16 units in all. A converting class must therefore offer the engine a zeroed
            // buffer of the same length as the caller's.
            for (int z = 1; z < kRecordLength; ++z) expected += " 0";
            expected += "]}";
          }
          EXPECT_EQ(reached == reinterpret_cast<std::uintptr_t>(&a.record), passThrough);
          // The engine's text arrives in the caller's text, terminated, with its length + 1.
          EXPECT_EQ(std::basic_string<C>(a.record.String), caller);
          // The length counts the caller's units: 4 for the UTF-8 text, which has three bytes and
          // a terminator, but 3 for the code page and wide forms.
          EXPECT_EQ(a.record.Length, static_cast<std::int32_t>(caller.size() + 1));
          // The record must still point at the caller's buffer after the call. A pointer to a
          // conversion buffer left here would outlive the memory behind it.
          EXPECT_EQ(a.record.String, a.recordBuffer);
          break;
        }
      }
    }
    // Comparing the whole log, and not just its last line, also proves that the operation made one
    // engine call and no second one.
    EXPECT_EQ(engine.log(), std::vector<std::string>{expected});
  }
}

TEST(VelmoBindingOperationsTest, EveryGeneratedOperationReachesItsEntryPointInEveryClass) {
  // The code page classes depend on the current locale: byte e4 is a-umlaut only under CP1252. If
  // the machine has no such locale the test stops here, before it can report misleading text
  // differences.
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::string codePage = "x\xe4";
  const std::string utf8 = "x\xC3\xA4";
  const std::wstring wide = L"x\u00e4";
  // The third argument is true in four of the nine lines, where the caller's text form is already
  // the engine's: code page text on v313ansi and on v314 with "A", wide text on v313uni and on
  // v314 with "W". UTF-8 is converted on every build.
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

// The numeric and the text form of a twin share one cell: whichever runs first looks the entry point up,
// and the other calls it without a second look-up.
template <class Class, class C = typename Class::C>
void checkTwinsLookUpOnce(const char* build, const char* suffix) {
  SCOPED_TRACE(build + std::string(" ") + suffix);
  StandInEngine engine(standInEngine(build));
  const auto operations = generatedOperations<C>();
  int twins = 0;
  for (size_t n = 0; n < operations.size(); ++n) {
    for (size_t m = 0; m < operations.size(); ++m) {
      // The left side is made a std::string so that the names are compared by content and not by
      // address. Both orders of a pair pass this filter, so each form gets its turn to make the
      // first call.
      if (m == n || std::string(operations[n].entry) != operations[m].entry) continue;
      ++twins;
      // Appends the suffix without asking op.suffixed, which holds because every twin in the table
      // is a suffixed operation. A twin without a suffix would need the same condition as in
      // checkEveryOperation.
      const std::string entry = std::string(operations[n].entry) + suffix;
      SCOPED_TRACE(entry + " #" + std::to_string(n) + " then #" + std::to_string(m));
      engine.reset();
      // Built anew for each pair, since an object that had already called this entry point would
      // not have to look it up again and the count below would prove nothing.
      Class velmo(standInEngine(build));
      for (size_t k : {n, m}) {
        // Each call gets fresh arguments, so what the first form wrote into its record or count
        // cannot influence the second. The text is a plain "y", which needs no particular code
        // page.
        Arguments<C> a;
        a.texts[0] = a.texts[1] = std::basic_string<C>(1, C('y'));
        a.prepare(operations[k].kinds);
        operations[k].call(velmo, a);
      }
      EXPECT_EQ(velmo.frame().lookUpCount(), 1);
      const auto log = engine.log();
      // Must stop on failure, because the next lines index both entries. Two calls with one
      // look-up is the result that shows the sharing.
      ASSERT_EQ(log.size(), 2u);
      // Only the name before the first space is compared: the two forms pass different records, so
      // the rest of their lines differs. If a line held no space, find() would give npos and the
      // whole line would be taken.
      EXPECT_EQ(log[0].substr(0, log[0].find(' ')), entry);
      EXPECT_EQ(log[1].substr(0, log[1].find(' ')), entry);
    }
  }
  // Guards the loop itself, which would pass without checking anything if the filter matched no
  // pair. Adding a twin to the table raises the number by two.
  EXPECT_EQ(twins, 14);  // seven twins, each form first once
}

TEST(VelmoBindingOperationsTest, TheTwoFormsOfATwinLookItsEntryPointUpOnce) {
  ScopedCtype locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  checkTwinsLookUpOnce<iVelmoA_CCP_313asc>("v313ansi", "");
  checkTwinsLookUpOnce<iVelmoA_CCP_313uni>("v313uni", "");
  checkTwinsLookUpOnce<iVelmoA_CCP_314>("v314", "A");
  checkTwinsLookUpOnce<iVelmoA_UTF8_313asc>("v313ansi", "");
  checkTwinsLookUpOnce<iVelmoA_UTF8_313uni>("v313uni", "");
  checkTwinsLookUpOnce<iVelmoA_UTF8_314>("v314", "W");
  checkTwinsLookUpOnce<iVelmoW_uni_313asc>("v313ansi", "");
  checkTwinsLookUpOnce<iVelmoW_uni_313uni>("v313uni", "");
  // The newest build names the numeric forms with W too.
  checkTwinsLookUpOnce<iVelmoW_uni_314>("v314", "W");
}

// A missing entry point fails the call before anything is converted or written, and is looked up again.
TEST(VelmoBindingOperationsTest, AMissingEntryPointLeavesTheCallersArgumentsAlone) {
  // Constructing the object on a path that does not exist is expected to succeed; the failure
  // appears at each call, when the entry point is needed.
  iVelmoA_UTF8_314 velmo("/nonexistent/libvelmo3.dll");
  for (const auto& op : generatedOperations<char>()) {
    const std::string entry = std::string(op.entry) + (op.suffixed ? "W" : "");
    Arguments<char> a;
    a.texts[0] = "\xFF";  // not UTF-8: converting it first would fail differently
    // Marks the second cell and not the first, because prepare() sets ints[0] itself for a batch
    // out. The 5 must still be there after both calls.
    a.ints[1] = 5;
    // Runs before prepare(), so a row with an incoming record still gets its text at the start of
    // the buffer, while the other rows keep 16 marks that would reveal any write.
    std::fill(a.recordBuffer, a.recordBuffer + kRecordLength, '#');
    a.prepare(op.kinds);
    // The snapshot is taken after prepare(), since that call may itself change the length from 16
    // to 4 and overwrite the first marks.
    const std::int32_t length = a.record.Length;
    const std::string buffer(a.recordBuffer, kRecordLength);
    // The second round must fail in the same way as the first. If a failed look-up were remembered
    // as done, the second call would go through an address that was never found.
    for (int round = 0; round < 2; ++round) {
      try {
        op.call(velmo, a);
        ADD_FAILURE() << entry << " did not throw";
      } catch (const MethodNotSupportedException& e) {
        // The message has to carry the full name with its suffix, for example VelmoAttributeNameW,
        // so that the user learns which entry point the library lacks.
        EXPECT_EQ(std::string(e.what()), entry + " not found.");
      }
    }
    EXPECT_EQ(a.record.Length, length);
    EXPECT_EQ(std::string(a.recordBuffer, kRecordLength), buffer);
    EXPECT_EQ(a.ints[1], 5);
  }
}

// A record too short for the engine's text: the caller learns the length the engine needs.
TEST(VelmoBindingOperationsTest, AShortOutputRecordReportsTheEnginesLength) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  // Only the wide text matters to the W entry point, so the narrow one stays empty. Three
  // a-umlauts take three units in the engine but six bytes in UTF-8, which makes the two ways of
  // counting differ.
  engine.setText("VelmoIdentifierGetUnitW", "", L"\u00e4\u00e4\u00e4");
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  char buffer[4] = "###";
  // The lengths cover no room at all, room for the terminator only, and room for one two-byte
  // character with its terminator. At 3 the second a-umlaut would need two more bytes, so exactly
  // one comes back.
  for (std::int32_t length : {0, 1, 3}) {
    SCOPED_TRACE(length);
    StringRecordT<char> record{length, buffer};
    // A cut text still counts as success. The caller has to compare the returned Length with the
    // length it offered to notice that something is missing.
    EXPECT_EQ(velmo.IdentifierGetUnit(9, &record), 1);
    EXPECT_EQ(record.Length, 4);  // three characters and a terminator, in the engine's units
    // With length 0 not even a terminator may be written, so there is no result text to compare in
    // that round.
    if (length > 0) {
      EXPECT_EQ(std::string(buffer), length == 3 ? "\xC3\xA4" : "");
    }
  }
  // The engine is offered the caller's own length, unscaled, in each round. It then reports what
  // it needs in its units, which is where the 4 above comes from.
  EXPECT_EQ(engine.log(), (std::vector<std::string>{"VelmoIdentifierGetUnitW 9 srec:0", "VelmoIdentifierGetUnitW 9 srec:1",
                                                    "VelmoIdentifierGetUnitW 9 srec:3"}));
}

// A batch out: as many engine records as offered, and only those the engine says it filled come back.
// A batch of none reaches the engine as an empty array with the count 0.
TEST(VelmoBindingOperationsTest, BatchesConvertOnlyWhatTheEngineFilled) {
  StandInEngine engine(standInEngine("v314"));
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  struct Case {
    std::int32_t offered;
    std::int32_t filled;  // the count the engine hands back
    std::string first, second;
  };
  for (const Case& c : {Case{2, 1, "x\xC3\xA4", "##"}, Case{2, 0, "##", "##"}, Case{0, 0, "##", "##"}}) {
    SCOPED_TRACE(std::to_string(c.offered) + " offered, " + std::to_string(c.filled) + " filled");
    engine.reset();
    engine.recordsAreText(true);
    engine.setText("VelmoValueNextMultiW", "", L"x\u00e4");
    engine.setOutInt("VelmoValueNextMultiW", c.filled);
    // The marks "##" tell an untouched buffer from one that was given an empty text, so a record
    // the engine did not fill is recognised by its old contents.
    char first[8] = "##", second[8] = "##";
    StringRecordT<char> records[2] = {{8, first}, {8, second}};
    // Goes in as the number of records offered and comes back as the number filled. With 2 offered
    // and 1 filled, the first buffer receives the text and the second keeps its marks and its
    // length of 8.
    std::int32_t count = c.offered;
    EXPECT_EQ(velmo.ValueNextMulti(3, &count, nullptr, records), 1);
    EXPECT_EQ(count, c.filled);
    EXPECT_EQ(std::string(first), c.first);
    EXPECT_EQ(std::string(second), c.second);
    EXPECT_EQ(records[1].Length, 8);
    const std::string logged = engine.lastCall();
    // The entry name takes positions 0 to 19, a space, the 3 and another space follow, and the
    // pointer begins at 23. Searching from 26 therefore finds the space after the pointer, so only
    // name, handle and count pointer are compared.
    EXPECT_EQ(logged.substr(0, logged.find(' ', 26)), "VelmoValueNextMultiW 3 " + pointerText(&count));
    if (c.offered == 0) {
      // With nothing offered the last word of the line must be "null", that is, no array at all,
      // although the caller did pass the address of its records.
      EXPECT_EQ(logged.substr(logged.rfind(' ') + 1), "null");
    }
  }
  // A batch in of none: the count 0 and an empty array.
  engine.reset();
  engine.recordsAreText(true);
  // The cast selects the text form: a bare nullptr would fit the numeric and the text overload
  // equally well and the call would not compile.
  EXPECT_EQ(velmo.ValueAssignMulti(3, 0, nullptr, static_cast<StringRecordT<char>*>(nullptr)), 1);
  EXPECT_EQ(engine.lastCall(), "VelmoValueAssignMultiW 3 0 null null");
}

// Procedure runs: a kind of exactly 4 is refused before anything is looked up; the count never reaches the
// engine; a text value under a flagged text kind reaches the engine as engine text in every class.
TEST(VelmoBindingOperationsTest, ProcedureRunsHandTheEngineItsOwnText) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  // Outcomes are plain strings so that one field can hold either the end of a log line or an
  // exception message. The prefix "other: " is put in front of caught messages below, so an
  // expected refusal needs it too.
  const std::string refused = "other: " + std::string(kProcedureRunRefusesText);
  const std::string asyncRefused = "other: " + std::string(kAsyncRunRefusesText);
  struct Case {
    const char* what;
    const char* build;
    std::function<std::unique_ptr<iVelmoT<char>>(const std::string&)> make;
    const char* text;             // the caller's text value
    std::vector<std::int32_t> kinds;
    bool async;
    std::string entry;    // the entry point called
    std::string outcome;  // the exception, or the end of the engine's log line
  };
  // The factories return different classes, but std::function converts each result to a pointer to
  // the common char interface. That lets a single table and loop cover all of them.
  const auto utf8 = [](const std::string& p) { return std::make_unique<iVelmoA_UTF8_314>(p); };
  const auto utf8asc = [](const std::string& p) { return std::make_unique<iVelmoA_UTF8_313asc>(p); };
  const auto ccp = [](const std::string& p) { return std::make_unique<iVelmoA_CCP_314>(p); };
  // The third kind decides the outcome. A synchronous run takes 20, which is 16 + 4, and refuses a
  // plain 4 even in a pass-through class. An asynchronous run refuses 20 in a converting class but
  // takes 4 in a pass-through one, where the caller's records go on unchanged.
  const Case cases[] = {
      {"UTF-8 into W", "v314", utf8, "x\xC3\xA4", {0, 2, 20}, false, "VelmoProcedureRunW", "values:5,7,w[78 e4]"},
      {"UTF-8 into the code page", "v313ansi", utf8asc, "x\xC3\xA4", {0, 2, 20}, false, "VelmoProcedureRun",
       "values:5,7,a[78 e4]"},
      {"code page passed through", "v314", ccp, "x\xE4", {0, 2, 20}, false, "VelmoProcedureRunA",
       "values:5,7,a[78 e4]"},
      {"a plain text kind is refused", "v314", utf8, "x", {0, 2, 4}, false, "", refused},
      {"refused in a pass-through class too", "v314", ccp, "x", {0, 2, 4}, false, "", refused},
      {"refused before the lookup", "missing", utf8, "x", {0, 2, 4}, false, "", refused},
      {"an asynchronous run cannot keep converted text", "v314", utf8, "x", {0, 2, 20}, true, "", asyncRefused},
      {"an asynchronous run passes text through unchanged", "v314", ccp, "x\xE4", {0, 2, 4}, true,
       "VelmoProcedureAsyncRunCreateA", "values:5,7,a[78 e4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool missing = std::string(c.build) == "missing";
    const std::string path = missing ? "/nonexistent/libvelmo3.dll" : standInEngine(c.build);
    // In the "missing" case the class gets a path that cannot be loaded, so the engine object
    // watches the v314 build instead. Its log must simply stay empty.
    StandInEngine engine(missing ? standInEngine("v314") : path);
    engine.reset();
    engine.setProcedureArguments(3);
    auto velmo = c.make(path);
    // A copy of the table's literal is needed because the record's String takes a pointer to
    // writable characters. It also has to outlive the call, since values[2] points into it.
    std::string text = c.text;
    ValueRecordT<char> values[3] = {};
    values[0].Int = 5;
    values[1].Int = 7;
    // Includes the terminator: the UTF-8 text of three bytes gives 4, the code page text of two
    // gives 3, and the plain "x" gives 2.
    values[2].Length = static_cast<std::int32_t>(text.size() + 1);
    values[2].String = &text[0];
    std::vector<std::int32_t> kinds = c.kinds;
    std::int32_t out = -1;
    std::string outcome;
    try {
      const int result = c.async ? velmo->ProcedureAsyncRunCreate(9, 3, kinds.data(), values, &out)
                                 : velmo->ProcedureRun(9, 3, kinds.data(), values, &out);
      EXPECT_EQ(result, 1);
      const std::string line = engine.lastCall();
      // The engine gets the handle, the kinds, the values and the out pointer: never the count.
      EXPECT_EQ(line.substr(0, line.find(" rec:")), c.entry + " 9 " + pointerText(kinds.data()));
      EXPECT_NE(line.find(" " + pointerText(&out) + " values:"), std::string::npos);
      outcome = line.substr(line.find("values:"));
    } catch (const std::exception& e) {
      // Catching std::exception broadly also catches a failed look-up, whose message differs from
      // the refusal. That is how the "missing" case proves that the kinds are examined before the
      // entry point is looked up.
      outcome = std::string("other: ") + e.what();
      EXPECT_EQ(engine.log(), std::vector<std::string>{});
    }
    EXPECT_EQ(outcome, c.outcome);
    // The class may give the engine a converted text, but the caller's own record must keep
    // pointing at the caller's text after success and after refusal alike.
    EXPECT_EQ(values[2].String, &text[0]);  // the caller's records stay the caller's
  }
}

// A run without arguments may pass no kinds and no values at all.
TEST(VelmoBindingOperationsTest, ARunWithoutArgumentsPassesNullsThrough) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  std::int32_t out = 0;
  EXPECT_EQ(velmo.ProcedureRun(9, 0, nullptr, nullptr, &out), 1);
  // The line ends with the out pointer and has no "values:" part, because after reset() no number
  // of procedure arguments was set. Both arrays arrive as null and are not replaced by empty ones.
  EXPECT_EQ(engine.lastCall(), "VelmoProcedureRunW 9 null null " + pointerText(&out));
}

// Returned error texts: converted into the class's buffer of the operation's group, which the next call of
// that group replaces while the other group's text stays; an empty engine text comes back as "".
template <class Class, class C = typename Class::C>
void checkReturnedTexts(const char* build, const char* suffix, const std::basic_string<C>& caller) {
  SCOPED_TRACE(build + std::string(" ") + suffix);
  StandInEngine engine(standInEngine(build));
  engine.reset();
  Class velmo(standInEngine(build));
  // All three error entry points carry the suffix on the newest build, so the names used for
  // scripting and for the expected log are formed in one place.
  const auto name = [&](const char* base) { return std::string(base) + suffix; };
  engine.setText(name("VelmoErrorMessage").c_str(), "x\xe4", L"x\u00e4");
  engine.setText(name("VelmoErrorNode").c_str(), "node", L"node");
  // The returned pointers are kept and not copied, so that the later comparisons show what the
  // next calls did to the text behind them.
  const C* message = OP(velmo, ErrorMessage)(1);
  const C* location = OP(velmo, ErrorNode)(1, 2);
  EXPECT_EQ(std::basic_string<C>(message), caller);
  // Spelled out letter by letter because a single string literal cannot have the type C for both
  // char and wchar_t.
  EXPECT_EQ(std::basic_string<C>(location), (std::basic_string<C>{C('n'), C('o'), C('d'), C('e')}));
  // Another text of the first group: the node text stays.
  engine.setText(name("VelmoErrorCode").c_str(), "", L"");
  // This call belongs to the same group as the message, so that earlier pointer is not read again
  // from here on. Only the node text, from the other group, may still be compared.
  const C* code = OP(velmo, ErrorCode)(2);
  // Comes first because building a string from a null pointer is undefined. An empty engine text
  // must therefore arrive as a valid pointer to a terminator.
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(std::basic_string<C>(code), std::basic_string<C>());
  EXPECT_EQ(std::basic_string<C>(location), (std::basic_string<C>{C('n'), C('o'), C('d'), C('e')}));
  EXPECT_EQ(engine.log(), (std::vector<std::string>{name("VelmoErrorMessage") + " 1", name("VelmoErrorNode") + " 1 2",
                                                    name("VelmoErrorCode") + " 2"}));
  // A null second text reaches the engine as null.
  engine.reset();
  // The first text is converted as usual while the null beside it stays null, so the engine can
  // still tell an omitted text from an empty one.
  EXPECT_EQ(OP(velmo, ErrorRaise)(1, caller.c_str(), nullptr), 1);
  EXPECT_EQ(engine.lastCall(),
            name("VelmoErrorRaise") + (sizeof(typename Class::E) == 1 ? " 1 a[78 e4] null" : " 1 w[78 e4] null"));
}

TEST(VelmoBindingOperationsTest, ErrorTextsComeBackPerGroupInTheCallersText) {
  // The code page form is "x" and byte e4, so the locale must be set before the first class
  // converts it. All nine classes run against the same scripted text and differ only in the form
  // that comes back.
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::string codePage = "x\xe4";
  const std::string utf8 = "x\xC3\xA4";
  const std::wstring wide = L"x\u00e4";
  checkReturnedTexts<iVelmoA_CCP_313asc>("v313ansi", "", codePage);
  checkReturnedTexts<iVelmoA_CCP_313uni>("v313uni", "", codePage);
  checkReturnedTexts<iVelmoA_CCP_314>("v314", "A", codePage);
  checkReturnedTexts<iVelmoA_UTF8_313asc>("v313ansi", "", utf8);
  checkReturnedTexts<iVelmoA_UTF8_313uni>("v313uni", "", utf8);
  checkReturnedTexts<iVelmoA_UTF8_314>("v314", "W", utf8);
  checkReturnedTexts<iVelmoW_uni_313asc>("v313ansi", "", wide);
  checkReturnedTexts<iVelmoW_uni_313uni>("v313uni", "", wide);
  checkReturnedTexts<iVelmoW_uni_314>("v314", "W", wide);
}

// In a converting class a later text of a group replaces the earlier one in the same buffer.
TEST(VelmoBindingOperationsTest, ALaterErrorTextReplacesTheEarlierOne) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  engine.setText("VelmoErrorMessageW", "", L"first error");
  // The pointer is valid as text only until the next error text of this group is fetched. A caller
  // that needs the message for longer has to copy it first.
  const char* first = velmo.ErrorMessage(1);
  EXPECT_STREQ(first, "first error");
  // "second" is shorter than "first error", 6 characters against 11, so it fits in the room
  // already there and the address comparison does not depend on a buffer that has to grow.
  engine.setText("VelmoErrorMessageW", "", L"second");
  const char* second = velmo.ErrorMessage(2);
  EXPECT_EQ(second, first);  // one buffer per group
  EXPECT_STREQ(second, "second");
}

// The stand-in's model answers a handle made on a defined identifier, in each class's text.
template <class Class, class C = typename Class::C>
void checkIdentifierModel(const char* build, const std::basic_string<C>& name) {
  SCOPED_TRACE(build);
  StandInEngine engine(standInEngine(build));
  engine.reset();
  // The literal is split before the "e" because a hex escape takes every hex digit that follows:
  // "\xdfe" would be read as one number too large for a char. The last two numbers come back below
  // as storage 1 and dimension 1.
  engine.defineIdentifier("Gr\xf6\xdf" "e", L"Gr\u00f6\u00dfe", 2, 1, 1);
  Class velmo(standInEngine(build));
  std::int32_t handle = 0;
  // Stops the check on failure, because every later call works on this handle.
  ASSERT_EQ(OP(velmo, IdentifierHandleCreate)(name.c_str(), nullptr, nullptr, 0, &handle), 1);
  EXPECT_NE(handle, 0);
  C buffer[32] = {};
  StringRecordT<C> record{32, buffer};
  EXPECT_EQ(OP(velmo, AttributeName)(handle, &record), 1);
  EXPECT_EQ(std::basic_string<C>(buffer), name);
  std::int32_t storage = 0, full = -1, sliced = -1;
  EXPECT_EQ(OP(velmo, AttributeStorage)(handle, &storage), 1);
  EXPECT_EQ(storage, 1);
  // Nothing is sliced here, so the full and the sliced dimension are equal. The start value -1
  // makes sure that both really were written.
  EXPECT_EQ(OP(velmo, AttributeDimension)(handle, &full, &sliced), 1);
  EXPECT_EQ(full, 1);
  EXPECT_EQ(sliced, 1);
  // An unknown name fails and leaves the handle alone.
  std::int32_t other = -5;
  // A name of three z is not defined in the model. The call gives 0, and the marker -5 shows that
  // a failed call does not overwrite the caller's variable.
  EXPECT_EQ(OP(velmo, IdentifierHandleCreate)(std::basic_string<C>(3, C('z')).c_str(), nullptr, nullptr, 0, &other), 0);
  EXPECT_EQ(other, -5);
  // Only the first creation opened a handle; the failed one must not have left a second one
  // behind.
  EXPECT_EQ(engine.openHandles(), 1);
  EXPECT_EQ(OP(velmo, IdentifierHandleDelete)(handle), 1);
  // The same handle is deleted twice on purpose: the first call gives 1, the second 0, and the
  // number of open handles ends at 0 and does not fall below it.
  EXPECT_EQ(OP(velmo, IdentifierHandleDelete)(handle), 0);
  EXPECT_EQ(engine.openHandles(), 0);
}

TEST(VelmoBindingOperationsTest, IdentifierHandlesReachTheEnginesModelByName) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::string utf8 = "Gr\xC3\xB6\xC3\x9F" "e";
  const std::string codePage = "Gr\xf6\xdf" "e";
  const std::wstring wide = L"Gr\u00f6\u00dfe";
  // These five pairs cover conversion from UTF-8 to either width, code page text passed through,
  // wide text converted to the code page, and wide text passed through.
  checkIdentifierModel<iVelmoA_UTF8_314>("v314", utf8);
  checkIdentifierModel<iVelmoA_UTF8_313asc>("v313ansi", utf8);
  checkIdentifierModel<iVelmoA_CCP_313asc>("v313ansi", codePage);
  checkIdentifierModel<iVelmoW_uni_313asc>("v313ansi", wide);
  checkIdentifierModel<iVelmoW_uni_314>("v314", wide);
}

// A set of the model: element names to numbers and back, created on request, in each class's text.
template <class Class, class C = typename Class::C>
void checkSetModel(const char* build, const std::basic_string<C>& zurich) {
  SCOPED_TRACE(build);
  StandInEngine engine(standInEngine(build));
  engine.reset();
  // Each element name ends with a line break, and the numbering starts at 1 in the order given:
  // Bern is 1 and Zurich with its umlaut is 2.
  engine.defineSet("Cities", L"Cities", "Bern\nZ\xfcrich\n", L"Bern\nZ\u00fcrich\n");
  Class velmo(standInEngine(build));
  const auto text = [](const char* ascii) {
    // Widens the characters one at a time, which is right for ASCII only. The name with an umlaut
    // therefore comes in as a parameter, already in each class's own form.
    return std::basic_string<C>(ascii, ascii + std::char_traits<char>::length(ascii));
  };
  std::int32_t set = 0, element = 0, created = -1;
  ASSERT_EQ(OP(velmo, IdentifierHandleCreate)(text("Cities").c_str(), nullptr, nullptr, 0, &set), 1);
  EXPECT_EQ(OP(velmo, SetElementNumber)(set, zurich.c_str(), 0, &element, &created), 1);
  EXPECT_EQ(element, 2);
  EXPECT_EQ(created, 0);
  // The third argument decides about creation. With 0 an unknown name fails and adds nothing; the
  // next call passes 1, so Genf is appended as element 3 and created becomes 1.
  EXPECT_EQ(OP(velmo, SetElementNumber)(set, text("Genf").c_str(), 0, &element, &created), 0);
  EXPECT_EQ(OP(velmo, SetElementNumber)(set, text("Genf").c_str(), 1, &element, &created), 1);
  EXPECT_EQ(element, 3);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(OP(velmo, SetNameToElement)(set, text("Bern").c_str(), &element), 1);
  EXPECT_EQ(element, 1);
  C buffer[16] = {};
  StringRecordT<C> record{16, buffer};
  EXPECT_EQ(OP(velmo, SetElementToName)(set, 2, &record), 1);
  EXPECT_EQ(std::basic_string<C>(buffer), zurich);
  // The record is used again without resetting Length. The previous name left 7 there, or 8 in
  // UTF-8, and "Genf" needs only 5 with its terminator, so it still fits.
  EXPECT_EQ(OP(velmo, SetElementToName)(set, 3, &record), 1);
  EXPECT_EQ(std::basic_string<C>(buffer), text("Genf"));
  // The set has three elements by now, so 9 names none of them and the call gives 0.
  EXPECT_EQ(OP(velmo, SetElementToName)(set, 9, &record), 0);
  EXPECT_EQ(OP(velmo, IdentifierHandleDelete)(set), 1);
}

TEST(VelmoBindingOperationsTest, SetElementsReachTheEnginesModelByNameAndNumber) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::string utf8 = "Z\xC3\xBCrich";
  const std::string codePage = "Z\xfcrich";
  const std::wstring wide = L"Z\u00fcrich";
  checkSetModel<iVelmoA_UTF8_314>("v314", utf8);
  checkSetModel<iVelmoA_UTF8_313asc>("v313ansi", utf8);
  checkSetModel<iVelmoA_CCP_313asc>("v313ansi", codePage);
  checkSetModel<iVelmoW_uni_313asc>("v313ansi", wide);
  checkSetModel<iVelmoW_uni_313uni>("v313uni", wide);
}

// Values of the model: assigned per tuple, counted, iterated in tuple order until the engine says no more,
// retrieved; a text value assigned through one class reads back through another.
TEST(VelmoBindingOperationsTest, ValuesReachTheEnginesModelPerTuple) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  engine.defineIdentifier("Demand", L"Demand", 0, 1, 1);
  engine.defineIdentifier("Label", L"Label", 0, 4, 0);
  // Two classes with different text forms work on one engine. Handles and values belong to the
  // engine, so what one class stores can be read through the other.
  iVelmoA_UTF8_314 utf8(standInEngine("v314"));
  iVelmoW_uni_314 wide(standInEngine("v314"));
  std::int32_t demand = 0, label = 0;
  ASSERT_EQ(utf8.IdentifierHandleCreate("Demand", nullptr, nullptr, 0, &demand), 1);
  ASSERT_EQ(wide.VelmoIdentifierHandleCreate(L"Label", nullptr, nullptr, 0, &label), 1);

  // Tuple 2 is assigned before tuple 1 on purpose. The iteration below must give 1 first, which
  // proves tuple order and not order of assignment.
  std::int32_t tuple[1] = {2};
  ValueRecordT<char> value{};
  value.Double = 2.5;
  EXPECT_EQ(utf8.ValueAssign(demand, tuple, &value), 1);
  tuple[0] = 1;
  value.Double = 1.5;
  EXPECT_EQ(utf8.ValueAssign(demand, tuple, &value), 1);
  std::int32_t count = 0;
  EXPECT_EQ(utf8.ValueCard(demand, &count), 1);
  EXPECT_EQ(count, 2);
  // Puts the handle back at its start, so that ValueNext begins with the first stored tuple.
  EXPECT_EQ(utf8.ValueResetHandle(demand), 1);
  std::vector<std::pair<std::int32_t, double>> seen;
  // The loop normally ends when ValueNext no longer gives 1, here after two values. The limit of
  // five keeps a faulty end condition from hanging the test and would show up as extra pairs.
  for (int i = 0; i < 5 && utf8.ValueNext(demand, tuple, &value) == 1; ++i) seen.emplace_back(tuple[0], value.Double);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, double>>{{1, 1.5}, {2, 2.5}}));
  tuple[0] = 7;
  EXPECT_EQ(utf8.ValueRetrieve(demand, tuple, &value), 0);

  char text[] = "Gr\xC3\xB6\xC3\x9F" "e";
  // Length is 0 and the whole text is still assigned, as the read-back shows. In this converting
  // class the terminator marks the end of an incoming text.
  StringRecordT<char> in{0, text};
  // The identifier was defined with dimension 0, so there is no tuple to pass and the null pointer
  // stands for its single value.
  EXPECT_EQ(utf8.ValueAssign(label, nullptr, &in), 1);
  wchar_t buffer[16] = {};
  StringRecordT<wchar_t> out{16, buffer};
  EXPECT_EQ(wide.VelmoValueRetrieve(label, nullptr, &out), 1);
  EXPECT_EQ(std::wstring(buffer), L"Gr\u00f6\u00dfe");
  EXPECT_EQ(out.Length, 6);
  char narrow[4] = {};
  // Four bytes hold "Gr" and a terminator. The next character needs two bytes, which would make
  // five with the terminator, so it is dropped whole and never split. The Length of 6 is five
  // engine characters and a terminator, while UTF-8 would need 8 bytes.
  StringRecordT<char> shortRecord{4, narrow};
  EXPECT_EQ(utf8.ValueRetrieve(label, nullptr, &shortRecord), 1);
  EXPECT_EQ(std::string(narrow), "Gr");  // cut before the two-byte character that does not fit
  EXPECT_EQ(shortRecord.Length, 6);       // what the engine needs, in its characters

  EXPECT_EQ(utf8.IdentifierHandleDelete(demand), 1);
  EXPECT_EQ(wide.VelmoIdentifierHandleDelete(label), 1);
  EXPECT_EQ(engine.openHandles(), 0);
}

// The engine's pending errors as the client collects them: count, severity, message, clear; a raised error
// joins the list.
TEST(VelmoBindingOperationsTest, PendingErrorsAreCountedReadAndCleared) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  engine.addError(1, "", L"Division durch Null");
  engine.addError(2, "", L"warning");
  iVelmoW_uni_314 velmo(standInEngine("v314"));
  iVelmoA_UTF8_314 utf8(standInEngine("v314"));
  // Adds a third error behind the two scripted ones, with severity 1, so the list now holds
  // severities 1, 2 and 1.
  EXPECT_EQ(velmo.VelmoErrorRaise(1, L"Gr\u00f6\u00dfe fehlt", nullptr), 1);
  ASSERT_EQ(velmo.VelmoErrorCount(), 3);
  std::vector<std::wstring> severe;
  // Error numbers run from 1 to the count. Each message is copied into a std::wstring straight
  // away, because the next message replaces the text the returned pointer leads to.
  for (int n = 1; n <= velmo.VelmoErrorCount(); ++n)
    if (velmo.VelmoErrorSeverity(n) == 1) severe.push_back(velmo.VelmoErrorMessage(n));
  EXPECT_EQ(severe, (std::vector<std::wstring>{L"Division durch Null", L"Gr\u00f6\u00dfe fehlt"}));
  // The error was raised with wide text through one class and is read as UTF-8 through the other,
  // so the list lives in the engine and not in the class.
  EXPECT_STREQ(utf8.ErrorMessage(3), "Gr\xC3\xB6\xC3\x9F" "e fehlt");
  EXPECT_EQ(velmo.VelmoErrorDelete(2), 1);
  EXPECT_EQ(velmo.VelmoErrorCount(), 2);
  EXPECT_EQ(velmo.VelmoErrorClear(), 1);
  EXPECT_EQ(velmo.VelmoErrorCount(), 0);
  // After the clear no error has the number 1, and the engine answers a severity of 0 without
  // failing.
  EXPECT_EQ(velmo.VelmoErrorSeverity(1), 0);
}

// An empty element name reaches the engine as an empty text, never a null one, in every class; a batch of
// no elements reaches it with the count 0 and the caller's own pointer.
template <class Class, class C = typename Class::C>
void checkEmptySetArguments(const char* build, const char* suffix) {
  using E = typename Class::E;
  SCOPED_TRACE(build + std::string(" ") + suffix);
  StandInEngine engine(standInEngine(build));
  engine.reset();
  Class velmo(standInEngine(build));
  // c_str() of an empty string points at a terminator and is not null. The conversion must keep
  // that difference, which the engine logs as empty brackets and not as "null".
  const std::basic_string<C> empty;
  std::int32_t element = 0;
  EXPECT_EQ(OP(velmo, SetAddElement)(5, empty.c_str(), &element), 1);
  const std::string units = sizeof(E) == 1 ? "a[]" : "w[]";
  EXPECT_EQ(engine.lastCall(), "VelmoSetAddElement" + std::string(suffix) + " 5 " + units + " " + pointerText(&element));
  std::int32_t elements[1] = {99};
  // Each lambda has a type of its own, so they are wrapped in std::function to share one list. All
  // three batch operations have the same argument order, which lets one body check them.
  for (const auto& call : {std::function<int()>([&] { return OP(velmo, SetAddElementMulti)(5, 0, elements); }),
                           std::function<int()>([&] { return OP(velmo, SetAddElementRecursiveMulti)(5, 0, elements); }),
                           std::function<int()>([&] { return OP(velmo, SetDeleteElementMulti)(5, 0, elements); })}) {
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(engine.lastArgument(1), 0u);
    // The pointer is handed on even though the count is 0. The element behind it must not be
    // changed, which the 99 confirms after the loop.
    EXPECT_EQ(engine.lastArgument(2), reinterpret_cast<std::uintptr_t>(elements));
  }
  EXPECT_EQ(elements[0], 99);
}

TEST(VelmoBindingOperationsTest, EmptyNamesAndEmptyBatchesReachTheEngineAsGiven) {
  ScopedCtype locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  checkEmptySetArguments<iVelmoA_CCP_313asc>("v313ansi", "");
  checkEmptySetArguments<iVelmoA_CCP_313uni>("v313uni", "");
  checkEmptySetArguments<iVelmoA_CCP_314>("v314", "A");
  checkEmptySetArguments<iVelmoA_UTF8_313asc>("v313ansi", "");
  checkEmptySetArguments<iVelmoA_UTF8_313uni>("v313uni", "");
  checkEmptySetArguments<iVelmoA_UTF8_314>("v314", "W");
  checkEmptySetArguments<iVelmoW_uni_313asc>("v313ansi", "");
  checkEmptySetArguments<iVelmoW_uni_313uni>("v313uni", "");
  checkEmptySetArguments<iVelmoW_uni_314>("v314", "W");
}

// A procedure of the model as the client runs one: the handle with the number of arguments and their kinds,
// a text handed over through the handle of its argument, an integer by value; the run gives the
// procedure's result and the model records what the procedure received.
template <class Class, class C = typename Class::C>
void checkProcedureModel(const char* build, const std::basic_string<C>& name, const std::basic_string<C>& text) {
  SCOPED_TRACE(build);
  StandInEngine engine(standInEngine(build));
  engine.reset();
  // The list {4, 2} gives the argument kinds, a text and an integer, and 17 is the result that the
  // run must hand back.
  engine.defineProcedure("kyr::Gr\xfc\xdf", L"kyr::Gr\u00fc\u00df", {4, 2}, 17);
  Class velmo(standInEngine(build));
  // Four cells marked with -1 although the procedure has two arguments, so that a write beyond the
  // second kind is noticed in the third.
  std::int32_t procedure = 0, count = 0, prototype[4] = {-1, -1, -1, -1};
  ASSERT_EQ(OP(velmo, ProcedureHandleCreate)(name.c_str(), &procedure, &count, prototype), 1);
  EXPECT_EQ(count, 2);
  // Only the low four bits are compared, since the engine may set further bits above the kind: 20
  // & 15 is 4, for example.
  EXPECT_EQ(prototype[0] & 0xF, 4);
  EXPECT_EQ(prototype[1], 2);
  EXPECT_EQ(prototype[2], -1);  // no more kinds than arguments

  std::int32_t argument = 0;
  ASSERT_EQ(OP(velmo, ProcedureArgumentHandleCreate)(procedure, 0, &argument), 1);
  std::basic_string<C> value = text;
  // The length includes the terminator and counts the caller's units: 6 for the wide text of five
  // characters, 8 for its seven UTF-8 bytes.
  StringRecordT<C> record{static_cast<std::int32_t>(value.size() + 1), &value[0]};
  ASSERT_EQ(OP(velmo, ValueAssign)(argument, nullptr, &record), 1);
  // Arguments are numbered from 0, so 2 is the first number past the end. The failed call has to
  // leave the variable argument alone, because the run below still passes the handle stored in it.
  EXPECT_EQ(OP(velmo, ProcedureArgumentHandleCreate)(procedure, 2, &argument), 0);  // past the last argument

  std::int32_t kinds[2] = {0, 2};
  ValueRecordT<C> values[2] = {};
  // The text itself does not travel with the run. It was assigned to the argument's handle before,
  // and the value record carries only that handle, with kind 0; the integer 42 goes by value with
  // kind 2.
  values[0].Int = argument;
  values[1].Int = 42;
  std::int32_t result = 0;
  EXPECT_EQ(OP(velmo, ProcedureRun)(procedure, 2, kinds, values, &result), 1);
  EXPECT_EQ(result, 17);
  EXPECT_EQ(engine.procedureRuns("kyr::Gr\xfc\xdf"), 1);
  // The model keeps what it received as narrow code page text, whichever class made the call, so
  // one expectation serves wide and UTF-8 callers. The integer is kept as "42".
  EXPECT_EQ(engine.procedureArguments("kyr::Gr\xfc\xdf"), (std::vector<std::string>{"Gr\xfc\xdf" "e", "42"}));

  // The argument's handle is deleted like that of an identifier, and the procedure's with its own
  // operation. Both must go before the count of open handles can reach 0.
  EXPECT_EQ(OP(velmo, IdentifierHandleDelete)(argument), 1);
  EXPECT_EQ(OP(velmo, ProcedureHandleDelete)(procedure), 1);
  EXPECT_EQ(OP(velmo, ProcedureHandleDelete)(procedure), 0);
  EXPECT_EQ(engine.openHandles(), 0);
  // An unknown procedure gives no handle.
  const std::basic_string<C> unknown(2, C('p'));
  EXPECT_EQ(OP(velmo, ProcedureHandleCreate)(unknown.c_str(), &procedure, &count, prototype), 0);
}

TEST(VelmoBindingOperationsTest, ProceduresOfTheEnginesModelRunWithTheirArguments) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  const std::wstring name = L"kyr::Gr\u00fc\u00df", text = L"Gr\u00fc\u00dfe";
  checkProcedureModel<iVelmoW_uni_314>("v314", name, text);
  checkProcedureModel<iVelmoW_uni_313asc>("v313ansi", name, text);
  const std::string utf8Name = "kyr::Gr\xC3\xBC\xC3\x9F", utf8Text = "Gr\xC3\xBC\xC3\x9F" "e";
  checkProcedureModel<iVelmoA_UTF8_314>("v314", utf8Name, utf8Text);
}

// An identifier's domain, slicing and range as the data transfer reads them: one new handle per dimension
// on the domain's sets, the range set of an element-valued identifier, both dimensions.
TEST(VelmoBindingOperationsTest, DomainsAndRangesOfTheEnginesModelComeAsNewHandles) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  // The names are deliberately not in alphabetical order. Element 2 must be B, which shows that
  // the numbers follow the order of definition.
  engine.defineSet("Cities", L"Cities", "Z\nB\n", L"Z\nB\n");
  engine.defineSet("Years", L"Years", "2025\n", L"2025\n");
  engine.defineIdentifier("Route", L"Route", 31, 2, 0);
  // Gives the identifier two domain sets, one sliced dimension and a range set, in place of the
  // dimension 0 from its definition. The sets must be defined first: the next line names an
  // unknown one and is refused, and the checks below still find this domain.
  ASSERT_TRUE(engine.setIdentifierDomain("Route", "Cities\nYears\n", 1, "Cities"));
  EXPECT_FALSE(engine.setIdentifierDomain("Route", "Nowhere\n", -1, nullptr));
  iVelmoW_uni_314 velmo(standInEngine("v314"));
  std::int32_t route = 0;
  ASSERT_EQ(velmo.VelmoIdentifierHandleCreate(L"Route", nullptr, nullptr, 0, &route), 1);
  std::int32_t full = 0, sliced = 0;
  EXPECT_EQ(velmo.VelmoAttributeDimension(route, &full, &sliced), 1);
  EXPECT_EQ(full, 2);
  EXPECT_EQ(sliced, 1);
  std::int32_t domain[2] = {}, slicing[2] = {-1, -1}, range = 0;
  EXPECT_EQ(velmo.VelmoAttributeDeclarationDomain(route, domain), 1);
  EXPECT_EQ(velmo.VelmoAttributeSlicing(route, slicing), 1);
  // The slicing answer is 0 and not a handle. The count of open handles further down, which has no
  // room for a fifth one, agrees with that.
  EXPECT_EQ(slicing[0], 0);
  EXPECT_EQ(velmo.VelmoAttributeElementRange(route, &range), 1);
  wchar_t name[16] = {};
  StringRecordT<wchar_t> record{16, name};
  for (const auto& [handle, expected] : {std::pair{domain[0], L"Cities"}, {domain[1], L"Years"}, {range, L"Cities"}}) {
    // Each answer overwrites Length with the size of the text, so it has to be set again. After
    // "Years" it would be 6, and "Cities" needs 7 with its terminator and would be cut.
    record.Length = 16;
    EXPECT_EQ(velmo.VelmoAttributeName(handle, &record), 1);
    EXPECT_EQ(std::wstring(name), expected);
  }
  record.Length = 16;
  EXPECT_EQ(velmo.VelmoSetElementToName(range, 2, &record), 1);
  EXPECT_EQ(std::wstring(name), L"B");
  // The four are the identifier, its two domain sets and the range set. Domain and range both name
  // Cities, yet each answer is a handle of its own and has to be deleted separately.
  EXPECT_EQ(engine.openHandles(), 4);  // the caller deletes each handle it was given
  for (std::int32_t h : {route, domain[0], domain[1], range}) EXPECT_EQ(velmo.VelmoIdentifierHandleDelete(h), 1);
  EXPECT_EQ(engine.openHandles(), 0);
}

// The call log tells the threads apart, and a result scripted for the next call holds for that call only.
TEST(VelmoBindingOperationsTest, TheEnginesLogNamesEachCallsThreadAndScriptsOneCall) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  iVelmoW_uni_314 velmo(standInEngine("v314"));
  // Scripts a single failure. The call right after it gives 0, and the same call from the second
  // thread gives 1 again.
  engine.setNextResult("VelmoControlGet", 0);
  EXPECT_EQ(velmo.VelmoThreadAttach(), 1);
  EXPECT_EQ(velmo.VelmoControlGet(-1), 0);
  std::thread other([&] {
    velmo.VelmoThreadAttach();
    EXPECT_EQ(velmo.VelmoControlGet(-1), 1);
    velmo.VelmoControlRelease();
    velmo.VelmoThreadDetach();
  });
  // Joining before the main thread detaches fixes the order of the log: two calls of the main
  // thread, four of the other, then the final detach.
  other.join();
  EXPECT_EQ(velmo.VelmoThreadDetach(), 1);
  const auto log = engine.log();
  // Two, four and one call make seven, so a call that was dropped or logged twice is noticed
  // before the threads are compared.
  ASSERT_EQ(log.size(), 7u);
  std::vector<int> threads;
  // Reads one entry more than there are calls. Threads are numbered from 1 as they first appear in
  // the log, and the eighth question, past the end, is answered with 0.
  for (int i = 0; i < 8; ++i) threads.push_back(engine.callThread(i));
  EXPECT_EQ(threads, (std::vector<int>{1, 1, 2, 2, 2, 2, 1, 0}));
}

}  // namespace
