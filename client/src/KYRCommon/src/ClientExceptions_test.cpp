/*
 * Checks the texts and codes of the client exceptions, which of their forms write a log line when
 * constructed, and the separation of a LastError object from the library-wide one. Expected
 * catalogue texts are fetched through a small helper, so those cases depend on the message
 * catalogue as well as on the exception classes.
 */
#include "KYRCommon/ClientExceptions.h"

#include <gtest/gtest.h>

#include <string>

#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "testing/LogCapture.h"

namespace {

// Passes the argument count, 1 or 0, ahead of the message id to match what follows it.
std::wstring message(int id, const wchar_t* argument = nullptr) {
  std::wstring out;
  if (argument) return MsgLib::formatMessage(MsgLib::instance(), out, 1, id, argument);
  return MsgLib::formatMessage(MsgLib::instance(), out, 0, id);
}

TEST(ClientExceptions, TextsCarryDetailAndCode) {
  struct Case {
    int code;
    std::wstring text;
    const wchar_t* detail;
    std::wstring expected;
  };
  // Kept in a named string because the case stores only a pointer to its characters, which must
  // stay valid through the loop.
  const std::wstring detail205 = message(KYRMSG_KYRAI_INVAUTHSTR);
  // The empty detail and the null detail differ by the slash alone, and a negative code is printed
  // with its sign.
  const Case cases[] = {
      {205, message(KYRMSG_COMMON_COMM), detail205.c_str(), L"Communication error/Invalid authorization string [error 205]."},
      {7, L"a", L"", L"a/ [error 7]."},
      {7, L"a", nullptr, L"a [error 7]."},
      {-1, L"x", nullptr, L"x [error -1]."},
  };
  for (const Case& c : cases) {
    ServiceException e(c.code, c.text.c_str(), c.detail);
    EXPECT_EQ(std::wstring(e.whatW()), c.expected);
    EXPECT_EQ(e.getErrorCode(), c.code);
  }
}

TEST(ClientExceptions, DllExceptionFromCatalogueMessage) {
  try {
    throw DLLException(message(KYRMSG_CLI_INVARG, L"userName"), 2000);
  } catch (const ServiceException& e) {  // caught by its base, as exports catch it
    EXPECT_EQ(std::wstring(e.whatW()), L"Argument userName with invalid value [error 2000].");
    EXPECT_STREQ(e.what(), "Argument userName with invalid value [error 2000].");
    EXPECT_EQ(e.getErrorCode(), 2000);
  }
  DLLException negative(L"x", -1);
  EXPECT_EQ(std::wstring(negative.whatW()), L"x [error -1].");
}

TEST(ClientExceptions, NarrowFormKeepsCodeAndSkipsDetail) {
  ServiceException e(1437, "x");
  EXPECT_STREQ(e.what(), "x [error 1437].");
  EXPECT_EQ(std::wstring(e.whatW()), L"x [error 1437].");
  EXPECT_EQ(e.getErrorCode(), 1437);
  // The copy must carry both text and code, as an exception may be copied when it is thrown or
  // caught by value.
  ServiceException copy = e;
  EXPECT_STREQ(copy.what(), "x [error 1437].");
  EXPECT_EQ(copy.getErrorCode(), 1437);
}

TEST(ClientExceptions, WideFormsLogAtConstructionNarrowDoesNot) {
  // The capture has to exist before the exceptions are made, because the log line is written in
  // the constructor; none of them is thrown here.
  kyrtest::LogCapture capture;
  { ServiceException narrow(1437, "narrow text"); }
  EXPECT_FALSE(capture.contains("narrow text"));
  { DLLException dll(L"dll text", 2000); }
  { ServiceException wide(205, L"wide text", L"detail"); }
  EXPECT_TRUE(capture.contains("dll text [error 2000]."));
  EXPECT_TRUE(capture.contains("wide text/detail [error 205]."));
  // Exactly two warnings: one for the DLLException and one for the wide ServiceException, so
  // neither logs twice.
  EXPECT_EQ(capture.count("", "WARN"), 2u);
}

TEST(LastErrors, InstanceAndLibraryWideStoresAreSeparate) {
  LastError instance;
  EXPECT_EQ(instance.lastErrorCode(), 0);
  EXPECT_EQ(instance.lastErrorMessage(), L"");
  instance.setLastError(2000, L"KYR not initialized [error 2000].");
  // Written after the instance's own error, so a store shared by both would show 2007 in the
  // checks below.
  setStaticLastError(2007, kConnectionTimeOutText);
  int code = 0;
  std::wstring text;
  instance.get(code, text);
  EXPECT_EQ(code, 2000);
  EXPECT_EQ(text, L"KYR not initialized [error 2000].");
  EXPECT_EQ(getStaticLastErrorCode(), 2007);
  EXPECT_EQ(getStaticLastErrorText(),
            L"operation timed out: unstable connection to the KYR server; please verify your (WiFi) network "
            L"connection and/or contact your KYR server administrator");
  instance.setLastError(0, L"");
  EXPECT_EQ(instance.lastErrorCode(), 0);
  // Clearing the instance must leave the library-wide error in place.
  EXPECT_EQ(getStaticLastErrorCode(), 2007);
}

}  // namespace
