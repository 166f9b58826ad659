#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Sessions.h"
#include "StandInTestSupport.h"
#include "Text.h"

namespace {

using namespace standintest;
using kyrstandin::Sessions;
using velmokyr::publishing::KYRProject;
using velmokyr::session::KYRSession;
using velmokyr::session::KYRSessionListEntry;

velmokyr::authentication::KYRUser everyone() {
  velmokyr::authentication::KYRUser user;
  user.entity = -1;
  user.environment = L"*";
  user.username = L"*";
  return user;
}

KYRSession known(const wchar_t* id) {
  KYRSession session;
  session.sessionID = id;
  return session;
}

std::vector<std::wstring> ids(const std::vector<KYRSessionListEntry>& entries) {
  std::vector<std::wstring> out;
  for (const auto& entry : entries) out.push_back(entry.session.sessionID);
  return out;
}

struct SessionsFixture : TwoUsers {
  SessionsFixture() { service = client.sessions(); }
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> service;
};

// A new session comes with its two queues and goes through the states a client and its session host report,
// refusing what its state does not allow; its request information is kept.
TEST(SessionServices, SessionMovesThroughItsStates) {
  SessionsFixture f;
  const KYRSession session = f.service->NewSession(f.alice, project(L"demo", L"1.0"), {});
  EXPECT_FALSE(session.sessionID.empty());
  auto messaging = f.client.messaging();
  EXPECT_EQ(messaging->GetQueueInfo(f.alice, session.clientQueueID.c_str()).queueStatus, 0);  // open
  EXPECT_EQ(messaging->GetQueueInfo(f.alice, session.workerQueueID.c_str()).queuedMsg, 0);
  EXPECT_EQ(f.service->CurrentState(f.alice, session), Sessions::kNew);

  f.service->StartSession(f.alice, session, 0, 0);
  EXPECT_EQ(userErrorOf([&] { f.service->StartSession(f.alice, session, 0, 0); }), 409);
  EXPECT_EQ(userErrorOf([&] { f.service->AckFinishedAllTasks(f.alice, session); }), 409);
  struct Step {
    std::function<void()> call;
    int32_t state;
  };
  const std::vector<Step> steps = {
      {[&] { f.service->SetCurrentState(f.alice, session, 2, L"Retrieving resources"); }, 2},
      {[&] { f.service->SetCurrentState(f.alice, session, 3, L"runServerSession"); }, 3},
      {[&] { f.service->AckStartedNewTask(f.alice, session, 60000); }, 4},
      {[&] { f.service->AckFinishedAllTasks(f.alice, session); }, 5},
      {[&] { f.service->SetCurrentState(f.alice, session, 6, L"runSession"); }, 6},
  };
  for (const Step& step : steps) {
    step.call();
    EXPECT_EQ(f.service->RetrieveSessionList(f.alice, {session.sessionID})[0].status, step.state);
  }
  EXPECT_EQ(userErrorOf([&] { f.service->EndSession(f.alice, session); }), 409);
  EXPECT_EQ(userErrorOf([&] { f.service->SetCurrentState(f.alice, session, 9, L""); }), 400);

  velmokyr::session::KYRRequestInfo request;
  request.procedure = L"solve";
  request.timeOut = 30;
  f.service->SetRequestInfo(f.alice, session, request);
  EXPECT_EQ(f.service->GetRequestInfo(f.alice, session).procedure, L"solve");
  EXPECT_EQ(f.service->GetRequestInfo(f.alice, session).timeOut, 30);

  const KYRSession other = f.service->NewSession(f.alice, project(L"demo", L"1.0"), {});
  f.service->InterruptSession(f.alice, other);
  EXPECT_EQ(f.service->CurrentState(f.alice, other), Sessions::kInterrupted);
  EXPECT_EQ(userErrorOf([&] { f.service->CurrentState(f.alice, known(L"s-none")); }), 404);
}

struct FindCase {
  const char* name;
  std::function<std::vector<KYRSessionListEntry>(SessionsFixture&)> call;
  std::vector<std::wstring> found;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindSessions : public ::testing::TestWithParam<FindCase> {};

// The fixture holds alice's running "s-known" (10 minutes old) and bob's finished "s-bobs" (1 minute old),
// with no access lists; each test adds alice's new "s1" of project other/2.
TEST_P(FindSessions, FindWhatTheCallerMaySee) {
  SessionsFixture f;
  ASSERT_EQ(f.service->NewSession(f.alice, project(L"other", L"2"), {}).sessionID, L"s1");
  EXPECT_EQ(ids(GetParam().call(f)), GetParam().found);
}

const int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSessions,
    ::testing::Values(
        FindCase{"byKnownId", [](SessionsFixture& f) { return f.service->RetrieveSessionList(f.alice, {L"s-known"}); },
                 {L"s-known"}},
        FindCase{"byUnknownId", [](SessionsFixture& f) { return f.service->RetrieveSessionList(f.alice, {L"s-x"}); },
                 {}},
        FindCase{"byOthersId", [](SessionsFixture& f) { return f.service->RetrieveSessionList(f.alice, {L"s-bobs"}); },
                 {}},
        FindCase{"ownerFindsOwn", [](SessionsFixture& f) { return f.service->RetrieveSessionList(f.bob, {L"s-bobs"}); },
                 {L"s-bobs"}},
        FindCase{"activeOfEveryone",
                 [](SessionsFixture& f) { return f.service->RetrieveActiveSessionList(f.alice, everyone(), project(L"", L"")); },
                 {L"s-known"}},
        FindCase{"byStatusNew",
                 [](SessionsFixture& f) {
                   return f.service->RetrieveSessionListByStatus(f.alice, f.alice.user, project(L"", L""), 0);
                 },
                 {L"s1"}},
        FindCase{"byDateOldestFirst",
                 [](SessionsFixture& f) {
                   return f.service->RetrieveSessionListByDate(f.alice, everyone(), project(L"", L""), kNow - 3600);
                 },
                 {L"s-known", L"s1"}},
        FindCase{"byDateRecent",
                 [](SessionsFixture& f) {
                   return f.service->RetrieveSessionListByDate(f.alice, everyone(), project(L"", L""), kNow - 300);
                 },
                 {L"s1"}},
        FindCase{"byProject",
                 [](SessionsFixture& f) {
                   return f.service->RetrieveSessionListByDate(f.bob, everyone(), project(L"other", L""), 0);
                 },
                 {L"s-bobs"}}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// Another user may act on a session only as its access list allows; its owner may clear it.
TEST(SessionServices, AccessListsDecideWhoActsOnASession) {
  SessionsFixture f;
  EXPECT_EQ(userErrorOf([&] { f.service->EndSession(f.bob, known(L"s-known")); }), 403);
  velmokyr::authentication::KYREntityAuthorization readOnly;
  readOnly.entity = 43;
  readOnly.authorization = 4;
  const KYRSession shared = f.service->NewSession(f.alice, project(L"demo", L"1.0"), {readOnly});
  EXPECT_EQ(f.service->CurrentState(f.bob, shared), Sessions::kNew);
  EXPECT_EQ(userErrorOf([&] { f.service->StartSession(f.bob, shared, 0, 0); }), 403);
  EXPECT_EQ(userErrorOf([&] { f.service->ClearSessionDatabase(f.bob, {shared.sessionID}); }), 403);

  const auto statistics = f.service->RetrieveSessionStatistics(f.alice, everyone(), project(L"", L""), 0, kNow + 60, 1, {});
  ASSERT_EQ(statistics.size(), 1u);  // alice's demo/1.0: the fixture's and the shared one
  EXPECT_EQ(statistics[0].submitted, 2);
  // Dates carry the time of day: the fixture's session was made ten minutes ago.
  const auto knownEntry = f.service->RetrieveSessionList(f.alice, {L"s-known"});
  ASSERT_EQ(knownEntry.size(), 1u);
  EXPECT_NEAR(clientDate(knownEntry[0].createTime), secondsNow() - 600, 5) << kyrstandin::toUtf8(knownEntry[0].createTime);

  EXPECT_EQ(f.service->ClearSessionDatabase(f.alice, {L"s-known", shared.sessionID, L"s-none"}), 2);
  EXPECT_TRUE(f.service->RetrieveSessionList(f.alice, {L"s-known"}).empty());
}

}  // namespace
