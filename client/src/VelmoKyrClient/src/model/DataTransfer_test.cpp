// Identifiers of the stand-in engine's model read into value arrays and written from them, in the test
// program's own client core, with the engine's call log showing what reached the engine.

#include <sstream>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "model/DataTransfer.h"
#include "model/ModelInterface.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

// Takes the names by value and moves them in, so a braced list at the call becomes the tuple's
// index without a second copy.
KYRTuple tupleOf(std::vector<std::wstring> index) {
  KYRTuple t;
  t.index = std::move(index);
  return t;
}

class DataTransferTest : public ::testing::Test {
protected:
  void SetUp() override { host().resetModel(); }

  // Element names in `elements` are each ended by a newline; the default makes an empty set. The
  // wide copy is made character by character, so names here must be plain ASCII.
  void defineSet(const std::string& name, const std::string& elements = "") {
    const std::wstring wide(name.begin(), name.end());
    const std::wstring wideElements(elements.begin(), elements.end());
    host().engineFunction<int(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(
        name.c_str(), wide.c_str(), elements.c_str(), wideElements.c_str());
  }
  // An identifier over the named sets ("i\nj"), element-valued when `range` names a set; returns a handle.
  int defineIdentifier(const std::string& name, int type, int storage, const std::string& domain = "",
                       const char* range = nullptr) {
    const std::wstring wide(name.begin(), name.end());
    host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
        "StandIn_DefineIdentifier")(name.c_str(), wide.c_str(), type, storage, 0);
    // The domain can only be attached once the identifier exists, hence the two steps. An empty
    // `domain` leaves a scalar, and a null `range` leaves the values plain rather than elements of
    // a set.
    EXPECT_EQ(1, host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>(
                     "StandIn_SetIdentifierDomain")(name.c_str(), domain.c_str(), -1, range));
    int handle = 0;
    // This handle is not deleted by the fixture, so it is the one that openHandles() still counts
    // after a transfer.
    EXPECT_EQ(1, requireVelmo().VelmoIdentifierHandleCreate(wide.c_str(), nullptr, nullptr, 0, &handle));
    return handle;
  }
  int openHandles() { return host().engineFunction<int()>("StandIn_OpenHandles")(); }
  // The engine's calls whose names begin with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> found;
    // A prefix also matches longer names: "VelmoValueAssign" finds the "VelmoValueAssignMulti"
    // calls too, and callers must subtract those.
    for (const auto& line : host().engineLog())
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }
  // The second argument of each logged call (a count, for the multiple forms), in order.
  std::vector<std::string> counts(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : calls(prefix)) {
      // A log line is the call's name followed by its arguments, split at blanks. A line with
      // fewer than three words adds an empty string.
      std::istringstream words(line);
      std::string name, first, second;
      words >> name >> first >> second;
      found.push_back(second);
    }
    return found;
  }
};

// A one-dimensional number array over the set "i" with elements e1..en and values 0.5, 1.5, ...
KYRValueArray numbers(int n) {
  KYRValueArray a;
  a.dataType = 0;
  a.dataStorage = 1;
  a.dimension = 1;
  a.card = n;
  // Element names count from 1, so numbers(3) holds e1, e2, e3 with 0.5, 1.5, 2.5. Halves are
  // exact in a double, which lets the tests compare with plain equality. The domain set names stay
  // empty, and writing the array does not depend on them.
  for (int k = 1; k <= n; ++k) {
    a.tuple.push_back(tupleOf({L"e" + std::to_wstring(k)}));
    a.doubleValue.push_back(k - 0.5);
  }
  return a;
}

// One case: `type`, `storage`, `domain` and `range` define the identifier, and `array` is both
// what is written and what must be read back. It therefore has to list its tuples in the order in
// which the engine returns them.
struct RoundTrip {
  const char* what;
  int type;
  int storage;
  std::string domain;
  const char* range;
  KYRValueArray array;
};

TEST_F(DataTransferTest, IdentifiersOfEachShapeRoundTrip) {
  std::vector<RoundTrip> cases;
  {
    KYRValueArray a;
    a.dataStorage = 1;
    a.card = 1;
    // A scalar still has one tuple, with no index in it, so card 1 matches one tuple and one value
    // although the dimension is 0.
    a.tuple.resize(1);
    a.doubleValue = {2.5};
    cases.push_back({"scalar number", 0, 1, "", nullptr, a});
  }
  {
    KYRValueArray a;
    a.dataStorage = 4;
    a.card = 1;
    a.tuple.resize(1);
    a.stringValue = {L"gr\u00fc\u00df"};
    cases.push_back({"scalar text", 0, 4, "", nullptr, a});
  }
  {
    KYRValueArray a;
    a.dataStorage = 2;
    a.dimension = 1;
    a.card = 3;
    a.domainSet = {L"i"};
    // The set holds only a, b and c, so the write has to make "new". Its value 0 must still be
    // read back as a third value, not dropped as if nothing were stored.
    a.tuple = {tupleOf({L"a"}), tupleOf({L"b"}), tupleOf({L"new"})};
    a.intValue = {7, -3, 0};
    cases.push_back({"one-dimensional integers, one element made", 0, 2, "i", nullptr, a});
  }
  {
    KYRValueArray a;
    a.dataStorage = 4;
    a.dimension = 1;
    a.card = 2;
    a.domainSet = {L"i"};
    a.tuple = {tupleOf({L"a"}), tupleOf({L"b"})};
    // The empty text counts as a value too: card stays 2 after the round trip.
    a.stringValue = {L"x", L""};
    cases.push_back({"one-dimensional texts", 0, 4, "i", nullptr, a});
  }
  {
    KYRValueArray a;
    a.dataStorage = 1;
    a.dimension = 2;
    a.card = 3;
    a.domainSet = {L"i", L"j"};
    // The last index runs fastest. The pair (b, q) is left out, so card is 3 although the sets a,
    // b, c and p, q would allow 6 pairs.
    a.tuple = {tupleOf({L"a", L"p"}), tupleOf({L"a", L"q"}), tupleOf({L"b", L"p"})};
    a.doubleValue = {1.25, -2, 1e300};
    cases.push_back({"two-dimensional numbers", 0, 1, "i\nj", nullptr, a});
  }
  {
    // The empty text is the empty element: it is written as 0 and read back as the empty text.
    KYRValueArray a;
    a.dataType = kElementValuedType;
    // Storage is integer because the engine keeps element numbers, yet the array carries element
    // names in stringValue and leaves intValue empty. "made" is not in j, so the write must add it
    // to the range set.
    a.dataStorage = 2;
    a.dimension = 1;
    a.card = 3;
    a.domainSet = {L"i"};
    a.tuple = {tupleOf({L"a"}), tupleOf({L"b"}), tupleOf({L"c"})};
    a.stringValue = {L"q", L"", L"made"};
    cases.push_back({"element-valued", kElementValuedType, 2, "i", "j", a});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case defines "i", "j" and "x" afresh, so the elements one case makes cannot help the
    // next.
    host().resetModel();
    defineSet("i", "a\nb\nc\n");
    defineSet("j", "p\nq\n");
    const int handle = defineIdentifier("x", c.type, c.storage, c.domain, c.range);
    setHandleFromKYRValue(handle, c.array);
    KYRValueArray back;
    std::wstring name;
    getKYRValueFromHandle(handle, back, name, false);
    EXPECT_EQ(L"x", name);
    EXPECT_EQ(c.array.dataType, back.dataType);
    EXPECT_EQ(c.array.dataStorage, back.dataStorage);
    EXPECT_EQ(c.array.dimension, back.dimension);
    EXPECT_EQ(c.array.domainSet, back.domainSet);
    // A wrong card ends the test here, because the loop below indexes the expected tuples by the
    // card that was read.
    ASSERT_EQ(c.array.card, back.card);
    for (int k = 0; k < back.card; ++k) EXPECT_EQ(c.array.tuple[k].index, back.tuple[k].index) << k;
    // All three lists are compared whichever one the storage uses, so the read must leave the
    // other two empty.
    EXPECT_EQ(c.array.intValue, back.intValue);
    EXPECT_EQ(c.array.doubleValue, back.doubleValue);
    EXPECT_EQ(c.array.stringValue, back.stringValue);
    // Every set handle the transfer asked for went back.
    EXPECT_EQ(1, openHandles());
  }
}

TEST_F(DataTransferTest, LargeWritesGoToTheEngineInAssignmentsOfAtMost1024Values) {
  struct Case {
    int values;
    std::vector<std::string> multiCounts;
    size_t singles;
  };
  // 2500 splits into 1024 + 1024 + 452. With 1025 one value is left over, and a batch of one goes
  // through the single assignment instead of the multiple form; an array of one value uses only
  // that.
  for (const Case& c : {Case{2500, {"1024", "1024", "452"}, 0}, Case{1025, {"1024"}, 1}, Case{1, {}, 1}}) {
    SCOPED_TRACE(c.values);
    host().resetModel();
    // The set starts empty, so every element is new and the number of elements added per batch
    // equals the batch size.
    defineSet("i");
    const int handle = defineIdentifier("x", 0, 1, "i");
    setHandleFromKYRValue(handle, numbers(c.values));
    EXPECT_EQ(c.multiCounts, counts("VelmoValueAssignMulti"));
    // The prefix finds single and multiple assignments together; taking off the multiple ones
    // leaves the singles.
    EXPECT_EQ(c.singles, calls("VelmoValueAssign").size() - c.multiCounts.size());
    // Each batch adds the elements it made to the domain set once, before its assignment.
    std::vector<std::string> added = counts("VelmoSetAddElementRecursiveMulti");
    // A batch of one also adds its element through the multiple form, so 1025 values give two
    // additions but one multiple assignment. The resize drops that last entry before the counts
    // are compared.
    ASSERT_EQ(c.multiCounts.size() + c.singles, added.size());
    added.resize(c.multiCounts.size());
    EXPECT_EQ(c.multiCounts, added);
    std::int32_t card = 0;
    requireVelmo().VelmoValueCard(handle, &card);
    EXPECT_EQ(c.values, card);
  }
}

TEST_F(DataTransferTest, MalformedArraysAreRefusedBeforeTheEngineIsCalled) {
  std::vector<std::pair<const char*, KYRValueArray>> cases;
  // Every case starts from a fresh well-formed array and breaks one thing, so a refusal can be
  // traced to that fault.
  KYRValueArray a = numbers(3);
  a.card = 4;
  cases.push_back({"card beyond the tuples and values", a});
  a = numbers(3);
  a.doubleValue.pop_back();
  cases.push_back({"too few numbers", a});
  a = numbers(3);
  a.tuple[1].index.push_back(L"extra");
  cases.push_back({"a tuple longer than the dimension", a});
  a = numbers(3);
  a.tuple[2].index.clear();
  cases.push_back({"a tuple shorter than the dimension", a});
  a = numbers(3);
  a.card = -1;
  cases.push_back({"negative card", a});
  a = numbers(2);
  a.dataType = kElementValuedType;
  a.dataStorage = 2;
  // For element values the names in stringValue are what counts: one name for card 2 is too few,
  // although doubleValue still holds two numbers.
  a.stringValue = {L"p"};
  cases.push_back({"element-valued with too few element names", a});
  a = numbers(2);
  a.dataStorage = 2;
  cases.push_back({"integers without integer values", a});
  a = numbers(2);
  a.dataStorage = 9;
  cases.push_back({"unknown storage kind", a});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    host().resetModel();
    defineSet("i", "e1\n");
    const int handle = defineIdentifier("x", 0, 1, "i");
    // Taken after the identifier and its handle are made, so any log line added later comes from
    // the transfer itself.
    const size_t before = host().engineLog().size();
    EXPECT_EQ(2000, failureOf([&] { setHandleFromKYRValue(handle, c.second); }).first);
    EXPECT_EQ(before, host().engineLog().size());
  }
}

TEST_F(DataTransferTest, AnArrayOfAnotherDimensionIsRefusedBeforeTheIdentifierIsEmptied) {
  defineSet("i", "e1\n");
  defineSet("j", "p\n");
  const int handle = defineIdentifier("matrix", 0, 1, "i\nj");
  KYRValueArray two;
  two.dataStorage = 1;
  two.dimension = 2;
  two.card = 1;
  two.tuple = {tupleOf({L"e1", L"p"})};
  two.doubleValue = {4};
  setHandleFromKYRValue(handle, two);
  EXPECT_EQ(std::make_pair(2000, std::string("Argument matrix with wrong dimension: expecting 1 [error 2000].")),
            failureOf([&] { setHandleFromKYRValue(handle, numbers(1)); }));
  // The single emptying belongs to the first, accepted write. Were the dimension checked later, a
  // second one would be logged and the value 4 read below would be gone.
  EXPECT_EQ(1u, calls("VelmoIdentifierEmpty").size());
  KYRValueArray back;
  std::wstring name;
  getKYRValueFromHandle(handle, back, name, false);
  EXPECT_EQ(std::vector<double>{4}, back.doubleValue);
}

TEST_F(DataTransferTest, MoreThan1000ValuesFailInTheCloudAndWarnOnPremises) {
  struct Case {
    int values;
    bool inCloud;
    bool fails;
    size_t warnings;
  };
  const std::string text =
      "argument 'x' has cardinality 1001 while the maximum cardinality for delegating calls is 1000 per argument";
  // 1000 is the last size that passes silently in both environments. 1001 is the first beyond it:
  // on premises it is read in full with one warning, in the cloud it throws.
  for (const Case& c : {Case{1000, true, false, 0}, Case{1000, false, false, 0}, Case{1001, false, false, 1},
                        Case{1001, true, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.values) + (c.inCloud ? " in the cloud" : " on premises"));
    host().resetModel();
    defineSet("i");
    const int handle = defineIdentifier("x", 0, 1, "i");
    // The limit applies to reading only, so 1001 values can be written here to set the case up.
    setHandleFromKYRValue(handle, numbers(c.values));
    kyrtest::LogCapture log;
    KYRValueArray back;
    std::wstring name;
    if (c.fails) {
      try {
        getKYRValueFromHandle(handle, back, name, c.inCloud);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(text, e.what());
      }
      continue;
    }
    getKYRValueFromHandle(handle, back, name, c.inCloud);
    EXPECT_EQ(c.values, back.card);
    ASSERT_EQ(static_cast<size_t>(c.values), back.doubleValue.size());
    // The last value shows that nothing was cut off: for 1001 values it is 1000.5.
    EXPECT_EQ(c.values - 0.5, back.doubleValue.back());
    const auto warnings = log.events("KYR.Client.DataTransfer", "WARN");
    ASSERT_EQ(c.warnings, warnings.size());
    if (c.warnings != 0) {
      EXPECT_EQ(text, warnings[0].message);
    }
  }
}

TEST_F(DataTransferTest, AssignedTextReachesTheIdentifierAndEngineFailuresRaise2001) {
  const int handle = host().defineString("s", "old");
  assignStringToHandle(handle, nullptr, L"new text");
  EXPECT_EQ("new text", host().stringValue(handle));
  // Makes the next assignment return 0 instead of 1, which the result check turns into 2001.
  host().engineFunction<void(const char*, std::int32_t)>("StandIn_SetNextResult")("VelmoValueAssignW", 0);
  EXPECT_EQ(2001, failureOf([&] { assignStringToHandle(handle, nullptr, L"lost"); }).first);
  EXPECT_EQ("new text", host().stringValue(handle));
}

}  // namespace
