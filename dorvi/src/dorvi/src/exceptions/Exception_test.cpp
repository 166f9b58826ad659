/*
 * Checks the exception classes from outside: who catches whom, which logger gets a message, and
 * how narrow and wide texts are turned into each other. The text tests depend on the LC_CTYPE
 * locale, which belongs to the whole process, so CtypeLocale sets it for a scope and restores it.
 * Most exceptions are made with log set to false to keep the log quiet; the logging test passes
 * true and captures the events.
 */
#include "DORVI/Exception.h"

#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

// Declared by hand, so the parameters must match the definitions: C linkage does not encode them
// and a mismatch would still link.
extern "C" void dorviTestThrowRemoteNullPointer(const char* text);
extern "C" void dorviTestThrowUser(int code, const wchar_t* text);
extern "C" void dorviTestThrowTimeOut(const char* text);

namespace {

using namespace DORVI;

// Runs a block under one LC_CTYPE and puts the previous one back.
class CtypeLocale {
public:
  // A null name only asks for the current locale. The answer is copied into a string at once,
  // because the next setlocale call may overwrite it.
  explicit CtypeLocale(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
  // False when the system lacks the locale; the previous one then stays in force.
  bool ok() const { return ok_; }

private:
  std::string previous_;
  bool ok_;
};

TEST(ExceptionTest, CaughtByItsBasesAcrossLibraries) {
  try {
    dorviTestThrowRemoteNullPointer("object 17 does not exist");
    FAIL() << "nothing thrown";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ("object 17 does not exist", e.what());
    // Caught as the base, the object must still be known by its real class.
    EXPECT_NE(nullptr, dynamic_cast<const RemoteNullPointerException*>(&e));
  }
  try {
    dorviTestThrowUser(-5, L"user failure");
    FAIL() << "nothing thrown";
  } catch (const Exception& e) {
    const auto* user = dynamic_cast<const UserException*>(&e);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(-5, user->getErrorCode());
    EXPECT_STREQ(L"user failure", e.whatW());
  }
  // A time-out is no runtime failure: a handler for RuntimeException must let it pass.
  bool runtimeCaught = false;
  // If TimeOutException were derived from RuntimeException, the inner handler would take it; as it
  // is not, it travels on to the outer one.
  try {
    try {
      dorviTestThrowTimeOut("late");
    } catch (const RuntimeException&) {
      runtimeCaught = true;
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ("late", e.what());
  }
  EXPECT_FALSE(runtimeCaught);
}

TEST(ExceptionTest, FamilyTree) {
  // Raises each class and compares its place in the tree with the two flags.
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool isRuntime;
    bool isRemote;
  };
  const Case cases[] = {
      {"RuntimeException", [] { throw RuntimeException("x", false); }, true, false},
      {"RemoteException", [] { throw RemoteException("x", false); }, true, true},
      {"RemoteNullPointerException", [] { throw RemoteNullPointerException("x", false); }, true, true},
      {"InternalException", [] { throw InternalException("x", false); }, true, false},
      {"ConnectionLostException", [] { throw ConnectionLostException("x", false); }, false, false},
      {"InvalidUseException", [] { throw InvalidUseException("x", false); }, false, false},
      {"TimeOutException", [] { throw TimeOutException("x", false); }, false, false},
      {"UserException", [] { throw UserException(3, "x", false); }, false, false},
      {"VersionMismatchException", [] { throw VersionMismatchException("x", false); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (const Exception& e) {
      EXPECT_EQ(c.isRuntime, dynamic_cast<const RuntimeException*>(&e) != nullptr);
      EXPECT_EQ(c.isRemote, dynamic_cast<const RemoteException*>(&e) != nullptr);
      EXPECT_STREQ("x", e.what());
    }
  }
}

TEST(ExceptionTest, LogsOnceOnTheLoggerOfTheClassMade) {
  struct Case {
    std::function<void()> make;
    const char* logger;
  };
  // The objects are made but never thrown, since it is the constructor that logs.
  const Case cases[] = {
      {[] { RemoteNullPointerException("no such object", true); }, "DORVI.Exceptions.RemoteNullPointerException"},
      {[] { InternalException("no such object", true); }, "DORVI.Exceptions.Core.InternalException"},
      {[] { UserException(7, L"no such object", true); }, "DORVI.Exceptions.UserException"},
      {[] { Exception("no such object", true); }, "DORVI.Exceptions.Exception"},
      {[] { TimeOutException(L"no such object", true); }, "DORVI.Exceptions.TimeOutException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logger);
    kyrtest::LogCapture capture;
    c.make();
    const auto events = capture.events();
    // Exactly one event: the base parts are built by the silent constructors and add none of their
    // own.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.logger, events[0].logger);
    EXPECT_EQ("WARN", events[0].level);
    EXPECT_EQ("no such object", events[0].message);
  }
  kyrtest::LogCapture capture;
  RemoteNullPointerException quiet("not logged", false);
  // Copying does not log either.
  RemoteNullPointerException copy(quiet);
  EXPECT_TRUE(capture.events().empty());
}

TEST(ExceptionTest, TextsInBothForms) {
  CtypeLocale locale("C");
  struct Case {
    std::function<std::unique_ptr<Exception>()> make;
    const char* narrow;
    const wchar_t* wide;
  };
  // ASCII texts pass in both directions. Where a conversion fails, the fixed message replaces only
  // the converted form; the form given to the constructor comes back unchanged.
  const Case cases[] = {
      {[] { return std::make_unique<TimeOutException>(L"invocation request timed out", false); },
       "invocation request timed out", L"invocation request timed out"},
      {[] { return std::make_unique<Exception>("plain", false); }, "plain", L"plain"},
      {[] { return std::make_unique<Exception>("", false); }, "", L""},
      // Under "C" neither form can carry a non-ASCII character across.
      {[] { return std::make_unique<Exception>(L"caf\u00e9", false); }, "Error message contains invalid characters",
       L"caf\u00e9"},
      {[] { return std::make_unique<Exception>("caf\xc3\xa9", false); }, "caf\xc3\xa9",
       L"Error message contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    const auto e = c.make();
    EXPECT_STREQ(c.narrow, e->what());
    EXPECT_STREQ(c.wide, e->whatW());
  }
}

// The conversion happens at each call of what() or whatW(), not in the constructor, so the same
// object answers differently once the locale has changed.
TEST(ExceptionTest, ConversionFollowsTheCurrentLocale) {
  const Exception wide(L"caf\u00e9", false);
  const Exception narrow("caf\xc3\xa9", false);
  {
    CtypeLocale c("C");
    EXPECT_STREQ("Error message contains invalid characters", wide.what());
  }
  CtypeLocale utf8("C.UTF-8");
  // Without this locale the expectations below would mean nothing.
  ASSERT_TRUE(utf8.ok());
  EXPECT_STREQ("caf\xc3\xa9", wide.what());
  EXPECT_STREQ(L"caf\u00e9", narrow.whatW());
}

TEST(ExceptionTest, LongTextsAreCutWhenConverted) {
  CtypeLocale locale("C");
  // Of 600 characters the first 511 are converted. Under "C" each takes one byte, so nothing more
  // is cut, and whatW() returns the stored 600 unchanged.
  const std::wstring longText(600, L'w');
  const Exception e(longText.c_str(), false);
  EXPECT_EQ(std::string(511, 'w'), e.what());
  EXPECT_EQ(longText, e.whatW());
}

TEST(ExceptionTest, CopiesAndAssignmentsKeepTextsAndCode) {
  std::unique_ptr<UserException> source(new UserException(-5, "user text", false));
  const UserException copy(*source);
  UserException assigned(1, L"other", false);
  assigned = *source;
  // The source is destroyed before the checks, so a copy that shared its texts would be found out.
  source.reset();
  // The cast gives both list elements the same pointer type, which the loop needs.
  for (const UserException* e : {&copy, static_cast<const UserException*>(&assigned)}) {
    EXPECT_EQ(-5, e->getErrorCode());
    EXPECT_STREQ("user text", e->what());
    EXPECT_STREQ(L"user text", e->whatW());
  }
  // Self-assignment must leave the text intact; operator= skips the copying when both sides have
  // the same impl_.
  assigned = assigned;
  EXPECT_STREQ("user text", assigned.what());

  // Since C++17 the temporary is built directly in place, so this checks the wide constructor
  // rather than a copy.
  RemoteException moved(RemoteException(L"wide only", false));
  EXPECT_STREQ(L"wide only", moved.whatW());
}

}  // namespace
