// The storage conversion exports, called by the stand-in modelling system without KYR_Initialize, against
// the stand-in converter beside the test program; and the converter run itself, in the test program's own
// client core, for the ways a conversion fails.

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ClientTestSupport.h"
#include "exports/utility/StorageConversion.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

// A file that is missing or cannot be opened reads as an empty string, not as an error; the
// refused-path test relies on this to show that no record was written.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// converter starts. Existing content is replaced, so a later "0" takes the place of "3".
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives a fixed text when nothing is thrown, so a call that unexpectedly succeeds shows up as a
// mismatch in the comparison.
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

class StorageConversionTest : public ::testing::Test {
protected:
  void SetUp() override {
    freshModel();
    description = host().defineString("description", "");
  }
  // The converter path outlives a test, so the override is cleared here; otherwise the bare name
  // set last would still apply to the next test.
  void TearDown() override { setStorageConverterPath(""); }
  std::pair<int, std::string> lastError() {
    velmohost::Argument code;
    code.kind = velmohost::Argument::IntOut;
    std::vector<int> outs;
    EXPECT_EQ(1, host().call("KYR_GetLastError", {code, number(description)}, &outs));
    return {outs.empty() ? -1 : outs[0], host().stringValue(description)};
  }

  kyrtest::TempDir temp;
  int description = 0;
};

TEST_F(StorageConversionTest, TheConverterIsStartedWithThePathAsOneArgumentAndWaitedFor) {
  struct Case {
    const char* exportName;
    const char* file;
    const char* mode;
  };
  // The space, the quote and the $(...) would be split or expanded by a shell. They must arrive
  // unchanged within one argument.
  for (const Case& c : {Case{"UnpackIStorage", "a b.stg", "disk"}, Case{"PackIStorage", "it's $(here)", "windows"}}) {
    SCOPED_TRACE(c.exportName);
    const std::string path = temp.file(c.file);
    // Slow enough that a caller not waiting for the converter would find no record yet.
    write(path + ".boxmill-sleep", "200");
    EXPECT_EQ(1, host().call(c.exportName, {text(path)}));
    EXPECT_EQ("boxmill.exe\nfile\n" + path + "\n" + c.mode + "\n", contents(path + ".boxmill"));
  }
}

TEST_F(StorageConversionTest, RefusedPathsLeaveUnknownErrorAndStartNothing) {
  for (const std::string& path : {std::string(), temp.file("a\".stg"), temp.file("a\n.stg")}) {
    SCOPED_TRACE(path);
    for (const char* name : {"UnpackIStorage", "PackIStorage"}) {
      EXPECT_EQ(0, host().call(name, {text(path)}));
      // The exports report 2002 for all three paths, although runStorageConverter itself is
      // declared to throw DLLException 2000 for them.
      EXPECT_EQ(std::make_pair(2002, std::string("Unknown error")), lastError());
    }
    EXPECT_EQ("", contents(path + ".boxmill"));
  }
}

TEST_F(StorageConversionTest, AFailedStartAFailedConversionAndAnOverlongOneFail) {
  const std::string path = temp.file("s.stg");
  write(path + ".boxmill-exit", "3");
  EXPECT_EQ("boxmill.exe: ended with exit code 3",
            failureText([&] { runStorageConverter(KYRCommon::utf8StringToWide(path), "disk", kLongestConversion); }));
  // The exports take a char pointer that really points to wide text, hence the cast.
  EXPECT_EQ(0, unpackIStorage(reinterpret_cast<const char*>(KYRCommon::utf8StringToWide(path).c_str())));

  // With the exit code back at 0, only the time limit can make this run fail.
  write(path + ".boxmill-exit", "0");
  write(path + ".boxmill-sleep", "10000");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("boxmill.exe: did not end within 300 ms",
            failureText([&] {
              runStorageConverter(KYRCommon::utf8StringToWide(path), "disk", std::chrono::milliseconds(300));
            }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // killed, not waited for

  // An absolute path passes the path check and fails only at the start itself, unlike the bare
  // name below.
  setStorageConverterPath(temp.file("missing/boxmill.exe"));
  EXPECT_EQ(0, packIStorage(reinterpret_cast<const char*>(KYRCommon::utf8StringToWide(path).c_str())));
  EXPECT_NE(std::string::npos,
            failureText([&] { runStorageConverter(L"x", "disk", kLongestConversion); }).find("cannot start"));
  setStorageConverterPath("boxmill.exe");  // a name alone would be searched for: refused
  EXPECT_EQ("boxmill.exe: no absolute path to start it from",
            failureText([&] { runStorageConverter(L"x", "disk", kLongestConversion); }));
}

}  // namespace
