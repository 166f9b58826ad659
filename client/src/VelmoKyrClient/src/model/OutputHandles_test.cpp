// The output handles and the procedure-handle owner, in the test program's own client core, against the
// stand-in engine the stand-in modelling system has loaded.

#include <algorithm>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

class OutputHandlesTest : public ::testing::Test {
protected:
  void SetUp() override { host().resetModel(); }
  size_t deletions() {
    const auto log = host().engineLog();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.rfind("VelmoProcedureHandleDelete", 0) == 0;
    }));
  }
};

TEST_F(OutputHandlesTest, TextIsWrittenWhenTheScopeEndsAlsoByAnException) {
  const int out = host().defineString("out", "before");
  {
    TCHAR2OutHandle text(out, L"out");
    text = L"complete";
  }
  EXPECT_EQ("complete", host().stringValue(out));
  try {
    TCHAR2OutHandle text(out, L"out");
    text = L"part";
    throw std::runtime_error("the export fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ("part", host().stringValue(out));
  // The handle 0 asks for nothing and writes nothing.
  { TCHAR2OutHandle none(0, L"out"); }
}

TEST_F(OutputHandlesTest, HandlesAreCheckedBeforeAnythingIsWritten) {
  const int numeric = host().defineNumber("n");
  const auto failure = [](int handle, bool assure) -> std::pair<int, std::string> {
    try {
      if (assure) {
        TCHAR2OutHandle_AssureHandle text(handle, L"description");
      } else {
        TCHAR2OutHandle text(handle, L"description");
      }
    } catch (const DORVI::UserException& e) {
      return {e.getErrorCode(), KYRCommon::wideStringToUtf8(e.whatW())};
    }
    return {0, ""};
  };
  EXPECT_EQ(std::make_pair(2000, std::string("Argument description with invalid value [error 2000].")),
            failure(0, true));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument description with wrong type: expecting string [error 2000].")),
            failure(numeric, false));
}

TEST_F(OutputHandlesTest, ResettingToTheHeldHandleDeletesNothing) {
  {
    IdentifierHandle procedure;
    procedure.reset(1234);
    procedure.reset(1234);
    EXPECT_EQ(0u, deletions());
    // The engine does not know the handle: the deletion fails and the old handle stays held.
    EXPECT_THROW(procedure.reset(0), DORVI::UserException);
    EXPECT_EQ(1234, procedure.get());
    EXPECT_EQ(1u, deletions());
  }
  // The destructor tries once more and reports nothing.
  EXPECT_EQ(2u, deletions());
}

}  // namespace
