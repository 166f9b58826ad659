// The identifier utility exports, called by the stand-in modelling system on the library it loaded, without
// KYR_Initialize: what they write into the model's string identifiers and the last error they leave.

#include "ClientTestSupport.h"
#include "velmoifc/EngineTypes.h"

namespace {

using namespace clienttest;

// Each test gets a fresh model with two strings. `out` starts as "before", which tells an
// untouched output from an emptied one, and error texts go to `description` so that reading them
// does not disturb the output under test.
class IdentifierUtilitiesTest : public ::testing::Test {
protected:
  void SetUp() override {
    freshModel();
    out = host().defineString("out", "before");
    description = host().defineString("description", "");
  }
  // Widens the name character by character, which holds only for plain ASCII names. `storage` uses
  // the same codes the export branches on: 1 for a number, 2 for an integer.
  void define(const std::string& name, int storage) {
    const std::wstring wide(name.begin(), name.end());
    host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
        "StandIn_DefineIdentifier")(name.c_str(), wide.c_str(), 0, storage, 0);
  }
  // Assigns a scalar number or integer through the engine, as the model would.
  void assignNumber(const std::string& name, double number, int storage) {
    const std::wstring wide(name.begin(), name.end());
    int handle = 0;
    auto create = host().engineFunction<int(const wchar_t*, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t*)>(
        "VelmoIdentifierHandleCreateW");
    // A failed ASSERT leaves only this helper; the calling test carries on and fails at its own
    // checks.
    ASSERT_EQ(1, create(wide.c_str(), nullptr, nullptr, 0, &handle));
    velmoifc_2_21::ValueRecordT<wchar_t> record{};
    // The record member has to match the storage kind, because the export later reads Double for
    // kind 1 and Int for kind 2.
    if (storage == 1) {
      record.Double = number;
    } else {
      record.Int = static_cast<std::int32_t>(number);
    }
    ASSERT_EQ(1, host().engineFunction<int(std::int32_t, std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
                     "VelmoValueAssignW")(handle, nullptr, &record));
    host().engineFunction<int(std::int32_t)>("VelmoIdentifierHandleDelete")(handle);
  }
  // The code comes back through an integer output and the text through the `description` string,
  // which each call overwrites. A code of -1 means that none was handed back.
  std::pair<int, std::string> lastError() {
    velmohost::Argument code;
    code.kind = velmohost::Argument::IntOut;
    std::vector<int> outs;
    EXPECT_EQ(1, host().call("KYR_GetLastError", {code, number(description)}, &outs));
    return {outs.empty() ? -1 : outs[0], host().stringValue(description)};
  }
  int openHandles() { return host().engineFunction<int()>("StandIn_OpenHandles")(); }

  int out = 0;
  int description = 0;
};

TEST_F(IdentifierUtilitiesTest, SuffixValuesAreWrittenAsTextByStorageKind) {
  struct Case {
    const char* identifier;
    int storage;
    double value;
    std::string text;
  };
  for (const Case& c : {Case{"price", 1, 2.5, "2.500000"}, Case{"count", 2, 7, "7"}, Case{"negative", 2, -12, "-12"}}) {
    SCOPED_TRACE(c.identifier);
    const std::string name = std::string(c.identifier) + ".unit";
    define(name, c.storage);
    assignNumber(name, c.value, c.storage);
    // Counted after the identifier has been defined and assigned, so a difference can come only
    // from the export's own handle.
    const int before = openHandles();
    EXPECT_EQ(1, host().call("GetScalarSuffixValue", {text(c.identifier), text("unit"), number(out)}));
    EXPECT_EQ(c.text, host().stringValue(out));
    EXPECT_EQ(before, openHandles());
  }
  // A text suffix is written as it is read.
  host().defineString("item.label", "first item");
  // The two arguments are joined to "item.label", the string defined just above.
  EXPECT_EQ(1, host().call("GetScalarSuffixValue", {text("item"), text("label"), number(out)}));
  EXPECT_EQ("first item", host().stringValue(out));
}

TEST_F(IdentifierUtilitiesTest, FailuresLeaveTheLibraryWideLastErrorAndAnEmptyOutput) {
  // `written` is what the output must hold afterwards: "before" when the call is refused before it
  // takes the output, empty when it fails later. An empty error text means that only the code is
  // compared.
  struct Case {
    const char* what;
    std::string identifier;
    std::string suffix;
    bool withOutput;
    std::pair<int, std::string> error;
    std::string written;
  };
  for (const Case& c : {
           Case{"empty identifier", "", "unit", true, {2000, "Argument identifier with invalid value [error 2000]."}, "before"},
           Case{"empty suffix", "price", "", true, {2000, "Argument suffix with invalid value [error 2000]."}, "before"},
           Case{"no output", "price", "unit", false, {2000, "Argument value with invalid value [error 2000]."}, "before"},
           Case{"unknown identifier", "missing", "unit", true, {2001, ""}, ""},
       }) {
    SCOPED_TRACE(c.what);
    host().engineFunction<void(const char*, const char*, const wchar_t*)>("StandIn_SetText")("VelmoAPILastErrorW", "", L"");
    // Defined anew for each case, so an earlier case that emptied it cannot affect this one.
    const int target = host().defineString("target", "before");
    // Without an output the handle passed is 0, and the target, which the call never hears of,
    // must keep its text.
    EXPECT_EQ(0, host().call("GetScalarSuffixValue",
                             {text(c.identifier), text(c.suffix), number(c.withOutput ? target : 0)}));
    const auto error = lastError();
    EXPECT_EQ(c.error.first, error.first);
    if (!c.error.second.empty()) {
      EXPECT_EQ(c.error.second, error.second);
    }
    EXPECT_EQ(c.written, host().stringValue(target));
  }
}

TEST_F(IdentifierUtilitiesTest, ElementNamesAndTheirRefusals) {
  host().engineFunction<int(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(
      "s", L"s", "north\nsouth\n", L"north\nsouth\n");
  int set = 0;
  ASSERT_EQ(1, host().engineFunction<int(const wchar_t*, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t*)>(
                   "VelmoIdentifierHandleCreateW")(L"s", nullptr, nullptr, 0, &set));
  // Elements are numbered from 1 in the order of the list, so 2 is "south".
  EXPECT_EQ(1, host().call("SetElementToName", {number(set), number(2), number(out)}));
  EXPECT_EQ("south", host().stringValue(out));

  struct Case {
    int set;
    int element;
    int name;
    std::pair<int, std::string> error;
    std::string written;
  };
  // Element 0 is refused by the export itself with 2000, while element 3 of a set of two is passed
  // to the engine, whose failure gives 2001.
  for (const Case& c : {Case{set, 0, out, {2000, "Argument element with invalid value [error 2000]."}, ""},
                        Case{0, 1, out, {2000, "Argument setHandle with invalid value [error 2000]."}, ""},
                        Case{set, 1, 0, {2000, "Argument name with invalid value [error 2000]."}, "south"},
                        Case{set, 3, out, {2001, ""}, ""}}) {
    SCOPED_TRACE(std::to_string(c.set) + "/" + std::to_string(c.element) + "/" + std::to_string(c.name));
    // Fills the output with "south" first. A case that takes the output must then empty it, and
    // the one passing 0 as name must leave "south" in place.
    host().call("SetElementToName", {number(set), number(2), number(out)});
    EXPECT_EQ(0, host().call("SetElementToName", {number(c.set), number(c.element), number(c.name)}));
    const auto error = lastError();
    EXPECT_EQ(c.error.first, error.first);
    if (!c.error.second.empty()) {
      EXPECT_EQ(c.error.second, error.second);
    }
    // An output identifier already checked is written on every exit, with what was gathered: nothing.
    EXPECT_EQ(c.written, host().stringValue(out));
  }
}

}  // namespace
