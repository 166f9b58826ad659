// The exports that create and drive server-side sessions, through the stand-in modelling system against
// one stand-in KYR server for the suite.

#include <cstdlib>
#include <ctime>

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// Starts each test with a successful initialize and three string identifiers that hold
// "unchanged", so a test can tell an output that was emptied or written from one left alone. The
// exports take these identifiers as numeric handles and write their text into them; a handle of 0
// says that the output is not wanted.
class SessionExportsTest : public SharedServerTest {
protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
    sessionID = host().defineString("sessionID", "unchanged");
    clientQueueID = host().defineString("clientQueueID", "unchanged");
    workerQueueID = host().defineString("workerQueueID", "unchanged");
  }
  // Fixes what the tests do not vary: version 1.0, terminateTimeOut 10, and the session and worker
  // queue outputs always wanted. The client queue handle is a parameter so that a test can pass 0
  // and leave that output out.
  int newSession(const std::string& project, int maxInitTime, const std::string& authorization, int clientQueue) {
    return host().call("KYRT_NewSession", {text(project), text("1.0"), number(maxInitTime), number(10),
                                           text(authorization), number(sessionID), number(clientQueue),
                                           number(workerQueueID)});
  }
  // A numeric parameter (identifier type 30) of that storage over the set.
  int numericOver(const std::string& name, int storage, const std::string& set) {
    // The identifier is defined first and tied to its set second, because the second step finds it
    // by its name.
    host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
        "StandIn_DefineIdentifier")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(), 30, storage, 1);
    const std::string domain = set + "\n";
    host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>("StandIn_SetIdentifierDomain")(
        name.c_str(), domain.c_str(), -1, nullptr);
    return handleOf(name);
  }
  int sessionID = 0, clientQueueID = 0, workerQueueID = 0;
};

TEST_F(SessionExportsTest, NewSessionChecksItsLimitsSendsTheCreatorsRightsAndWritesTheWantedOutputs) {
  // One server serves the whole suite, so earlier tests may have left calls in its record. Counts
  // are therefore compared with the one taken here, not with a fixed number.
  const size_t before = calls("NewSession").size();
  // The limit is checked before the server is asked: 0 is refused with code 2000 and the call
  // count stays the same, while 1 passes further down.
  EXPECT_EQ(0, newSession("demo", 0, "", clientQueueID));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument maxInitTime with invalid value: 0 [error 2000].")),
            lastError());
  EXPECT_EQ(before, calls("NewSession").size());
  // A failed export leaves its outputs empty.
  EXPECT_EQ("", host().stringValue(sessionID));

  ASSERT_EQ(1, newSession("demo", 1, "", 0));
  const std::string id = host().stringValue(sessionID);
  EXPECT_FALSE(id.empty());
  EXPECT_FALSE(host().stringValue(workerQueueID).empty());
  EXPECT_EQ("", host().stringValue(clientQueueID));  // not wanted: cleared when bound, never written
  EXPECT_EQ("demo", calls("NewSession").back()["arguments"]["project"]["name"]);
  // The empty authorization gave the session (and so its queues) one entry: the creator, rights 7.
  const int auth = host().defineString("auth", "");
  ASSERT_EQ(1, host().call("KYRM_GetQueueAuthorization", {text(host().stringValue(workerQueueID)), number(auth)}));
  EXPECT_EQ("#7+42", host().stringValue(auth));

  // The session made here is known: ending it asks the server for nothing else.
  const size_t lookups = calls("RetrieveSessionList").size();
  EXPECT_EQ(1, host().call("KYRT_EndSession", {text(id)}));
  EXPECT_EQ(lookups, calls("RetrieveSessionList").size());
  EXPECT_EQ(id, calls("EndSession").back()["arguments"]["session"]);
}

TEST_F(SessionExportsTest, SessionsNotMadeHereAreLookedUpOnceAndUnknownOnesFail) {
  // s-known is in the server's data but was not created by this client, so terminating it costs
  // one lookup before InterruptSession goes out.
  const size_t lookups = calls("RetrieveSessionList").size();
  EXPECT_EQ(1, host().call("KYRT_TerminateSession", {text("s-known")}));
  EXPECT_EQ(lookups + 1, calls("RetrieveSessionList").size());
  EXPECT_EQ("s-known", calls("InterruptSession").back()["arguments"]["session"]);
  // For an id the lookup does not find, the failure is 2014 and EndSession is not sent, so the
  // count taken here must not move.
  const size_t ends = calls("EndSession").size();
  EXPECT_EQ(0, host().call("KYRT_EndSession", {text("s-nobody-knows")}));
  EXPECT_EQ(std::make_pair(2014, std::string("VELMO session does not exist [error 2014].")), lastError());
  EXPECT_EQ(ends, calls("EndSession").size());
}

TEST_F(SessionExportsTest, StartSessionSendsTheScheduledTimeOnlyWhenItFitsThirtyTwoBits) {
  ASSERT_EQ(1, newSession("demo", 5, "", clientQueueID));
  const std::string id = host().stringValue(sessionID);
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may overwrite what getenv pointed to. After that, saved only
  // tells whether TZ was set at all, which decides between restoring and removing it at the end.
  const std::string previous = saved ? saved : "";
  // In UTC the expected seconds do not depend on the machine's zone; tzset makes the C library
  // take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* scheduledAt;
    long long sent;  // -1: refused, nothing sent
  };
  // An empty text is sent as 0. 2147483647 is 2^31 - 1, the largest signed 32-bit value, so
  // 03:14:07 goes out and 03:14:08 is refused. 2024-2-3 is refused for its form: its month and day
  // lack the leading zero.
  const Case cases[] = {
      {"", 0},
      {"2030-06-15 12:30:00", 1907757000},
      {"2038-01-19 03:14:07", 2147483647},  // the last second that fits
      {"2038-01-19 03:14:08", -1},          // one later would arrive as 1901
      {"2100-01-01", -1},
      {"2024-2-3", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheduledAt);
    const size_t before = calls("StartSession").size();
    // Each start after the first is refused by the session's state; what was sent is what counts.
    host().call("KYRT_StartSession", {text(id), number(3), text(c.scheduledAt)});
    const auto sent = calls("StartSession");
    if (c.sent < 0) {
      // A refusal must show in two places: no new call on the server, and a last error that quotes
      // the rejected text.
      EXPECT_EQ(before, sent.size());
      EXPECT_EQ(std::make_pair(2000, std::string("Date argument with invalid value '") + c.scheduledAt +
                                         "' [error 2000]."),
                lastError());
    } else {
      ASSERT_EQ(before + 1, sent.size());
      EXPECT_EQ(c.sent, sent.back()["arguments"]["scheduledAt"].get<long long>());
      EXPECT_EQ(3, sent.back()["arguments"]["priorityAdjustment"]);
    }
  }
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(SessionExportsTest, CurrentStateWritesTheStatesOfTheKnownSessionsInTheParametersStorage) {
  // An empty set asks nothing.
  const int none = defineSet("none");
  const int unused = numericOver("unused", 2, "none");
  const size_t before = calls("RetrieveSessionList").size();
  EXPECT_EQ(1, host().call("KYRT_CurrentState", {number(none), number(unused)})) << lastError().second;
  EXPECT_EQ(before, calls("RetrieveSessionList").size());

  ASSERT_EQ(1, newSession("demo", 5, "", clientQueueID));
  // One id the server knows and one it does not, as elements 1 and 2 of the same set, so each
  // storage is tested for both outcomes.
  const int sessions = defineSet("sessions", {host().stringValue(sessionID), "s-unknown"});
  // Storage 1 holds doubles and 2 integers; the state has to arrive in either.
  for (int storage : {1, 2}) {
    SCOPED_TRACE(storage);
    const int state = numericOver("state" + std::to_string(storage), storage, "sessions");
    ASSERT_EQ(1, host().call("KYRT_CurrentState", {number(sessions), number(state)})) << lastError().second;
    EXPECT_EQ("0", valueAt(state, 1, storage));  // new
    EXPECT_EQ("-", valueAt(state, 2, storage));  // the server knows no such session: nothing written
  }
  // A set passed where the numeric parameter belongs is refused by its type. In the next call both
  // handles are wrong and the message names setHandle, which shows that the set is checked first.
  EXPECT_EQ(0, host().call("KYRT_CurrentState", {number(sessions), number(sessions)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument stateHandle with wrong type: expecting number [error 2000].")),
            lastError());
  EXPECT_EQ(0, host().call("KYRT_CurrentState", {number(0), number(sessions)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with invalid value [error 2000].")), lastError());
}

TEST_F(SessionExportsTest, RequestInformationRoundTripsAndAMessageWithoutACodeIsNotSent) {
  ASSERT_EQ(1, newSession("demo", 5, "", clientQueueID));
  const std::string id = host().stringValue(sessionID);
  kyrtest::LogCapture log;
  // Status 3 goes with errorCode 0 here: the message is dropped before sending, while the status
  // and the other fields still go out.
  ASSERT_EQ(1, host().call("KYRT_SetRequestInfo", {text(id), text("ref"), text("descr"), text("proc"), number(60),
                                                   text("in-1"), text("out-1"), text("log-1"), text("it failed"),
                                                   number(3), number(0)}));
  EXPECT_TRUE(log.contains("errorCode=0 while errorMessage='it failed'"));
  EXPECT_TRUE(log.contains("therefore clearing errorMessage before sending the RequestInfo to the server"));

  // Each output starts as "stale", so an empty errorMessage afterwards proves that it was emptied
  // rather than skipped. The handles keep the order of the names: 0 to 2 stand before timeOut in
  // the call, 3 to 6 after it.
  std::vector<int> texts;
  for (const char* name : {"clientRef", "description", "procedure", "inputDataVersion", "outputDataVersion",
                           "logFileVersion", "errorMessage"})
    texts.push_back(host().defineString(name, "stale"));
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRT_GetRequestInfo", {text(id), number(texts[0]), number(texts[1]), number(texts[2]),
                                                   intOut(), number(texts[3]), number(texts[4]), number(texts[5]),
                                                   number(texts[6]), intOut(), intOut()},
                           &outs));
  EXPECT_EQ((std::vector<int>{60, 3, 0}), outs);
  std::vector<std::string> got;
  for (int handle : texts) got.push_back(host().stringValue(handle));
  EXPECT_EQ((std::vector<std::string>{"ref", "descr", "proc", "in-1", "out-1", "log-1", ""}), got);

  // With a code the message goes as it is; without text outputs the numbers still arrive.
  ASSERT_EQ(1, host().call("KYRT_SetRequestInfo", {text(id), text("ref"), text(""), text(""), number(0), text(""),
                                                   text(""), text(""), text("it failed"), number(8), number(17)}));
  outs.clear();
  ASSERT_EQ(1, host().call("KYRT_GetRequestInfo", {text(id), number(0), number(0), number(0), intOut(), number(0),
                                                   number(0), number(0), number(texts[6]), intOut(), intOut()},
                           &outs));
  EXPECT_EQ((std::vector<int>{0, 8, 17}), outs);
  EXPECT_EQ("it failed", host().stringValue(texts[6]));

  // A missing number address is refused before the server is asked.
  const size_t before = calls("GetRequestInfo").size();
  // Only the status address is null, while those for timeOut and errorCode are given, so the
  // message has to name the right one.
  EXPECT_EQ(0, host().call("KYRT_GetRequestInfo", {text(id), number(0), number(0), number(0), intOut(), number(0),
                                                   number(0), number(0), number(0), null(), intOut()}));
  EXPECT_EQ(std::make_pair(2000, std::string("Invalid output argument 'status' [error 2000].")), lastError());
  EXPECT_EQ(before, calls("GetRequestInfo").size());
}

}  // namespace
