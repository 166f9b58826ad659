// The checks of the modelling system's results and handle arguments, in the test program's own client core,
// against the stand-in engine the stand-in modelling system has loaded.

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "model/ModelInterface.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

// The runtime error text belongs to the process, not to the model, so resetting the model is not
// enough: text left by an earlier test would break the comparison of the whole text.
class ModelInterfaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    host().resetModel();
    clearRuntimeErrorText();
  }
  void addError(int severity, const wchar_t* text) {
    // Only the wide text is given, as the client reads messages through the wide interface.
    host().engineFunction<void(std::int32_t, const char*, const wchar_t*)>("StandIn_AddError")(severity, nullptr, text);
  }
};

TEST_F(ModelInterfaceTest, ApiResultOneSucceedsOtherResultsRaiseTheEnginesLastError) {
  EXPECT_EQ(1, checkApiResult(1));
  // Plants the text the engine reports as its last error; the failing result 0 below then picks it
  // up.
  host().engineFunction<void(const char*, const char*, const wchar_t*)>("StandIn_SetText")(
      "VelmoAPILastErrorW", "", L"identifier not found");
  EXPECT_EQ(std::make_pair(2001, std::string("identifier not found [error 2001].")), failureOf([] { checkApiResult(0); }));
}

TEST_F(ModelInterfaceTest, CollectedEngineMessagesOfSeverityOneRaise2015AndClearTheList) {
  addError(1, L"a");
  addError(2, L"dropped");
  addError(1, L"b");
  // The call's own result is 1, so the exception comes from the messages alone: "a" and "b" are
  // joined and the one of severity 2 is left out.
  EXPECT_EQ(std::make_pair(2015, std::string("a\nb [error 2015].")), failureOf([] { checkApiResult(1, true); }));
  EXPECT_EQ(L"a\nb", runtimeErrorText());
  EXPECT_EQ(0, requireVelmo().VelmoErrorCount());
  // Messages of another severity alone raise nothing, but are cleared all the same.
  addError(2, L"warning");
  EXPECT_EQ(1, checkApiResult(1, true));
  EXPECT_EQ(0, requireVelmo().VelmoErrorCount());
}

TEST_F(ModelInterfaceTest, ScalarStringHandleCheck) {
  const int scalar = host().defineString("s", "x");
  const int numeric = host().defineNumber("n");
  // Storage 4 lets "list" pass the type check, so its refusal below can only come from the
  // dimension.
  host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      "StandIn_DefineIdentifier")("list", L"list", 0, 4, 1);
  int list = 0;
  requireVelmo().VelmoIdentifierHandleCreate(L"list", nullptr, nullptr, 0, &list);
  EXPECT_EQ(0, checkScalarStringHandle(0, L"out"));
  EXPECT_EQ(4, checkScalarStringHandle(scalar, L"out"));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument out with wrong type: expecting string [error 2000].")),
            failureOf([&] { checkScalarStringHandle(numeric, L"out"); }));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument out with wrong dimension: expecting 0 [error 2000].")),
            failureOf([&] { checkScalarStringHandle(list, L"out"); }));
}

TEST_F(ModelInterfaceTest, ArgumentTextIsTheEnginesWideTextCutTo1023Characters) {
  EXPECT_EQ(L"", convertArgument(nullptr));
  std::wstring text = L"gr\u00fc\u00dfe";
  EXPECT_EQ(text, convertArgument(reinterpret_cast<const char*>(text.c_str())));
  const std::wstring longText(2000, L'x');
  // The buffer holds 1024 characters with the terminator, so 2000 are cut to 1023.
  EXPECT_EQ(std::wstring(1023, L'x'), convertArgument(reinterpret_cast<const char*>(longText.c_str())));
}

}  // namespace
