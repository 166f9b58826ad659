#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ServedService.h"
#include "velmokyr/session/Services.h"

namespace {

using namespace velmokyr::session;
using velmokyr::authentication::KYRTicket;

SessionUsage usage(const std::wstring& id, int64_t startedAt) {
  SessionUsage entry;
  entry.sessionId = id;
  entry.sessionType = L"server";
  entry.username = L"alice";
  entry.appName = L"m\u00f6del";
  entry.startedAt = startedAt;
  entry.peakMemory = int64_t{3} << 32;
  entry.duration = 61;
  return entry;
}

// Pages by continuation token: "p2" gives a page without entries that still goes on, "p3" the last page.
// A period that begins at 0 fits on one page.
class TestSessionsUsageService : public SessionsUsageServiceSkeleton {
public:
  SessionUsageResult Retrieve(const KYRTicket& ticket, const int64_t& beginDate, const int64_t& endDate) override {
    note(L"Retrieve " + ticket.user.username + L" " + std::to_wstring(beginDate) + L" " + std::to_wstring(endDate));
    SessionUsageResult page;
    page.sessionUsage = {usage(L"s1", beginDate), usage(L"s2", beginDate + 1)};
    if (beginDate != 0) page.continuationToken = L"p2";
    return page;
  }
  SessionUsageResult ContinueRetrieve(const KYRTicket& ticket, const wchar_t* continuationToken) override {
    const std::wstring token = continuationToken;
    note(L"ContinueRetrieve " + ticket.user.username + L" " + token);
    SessionUsageResult page;
    if (token == L"p2") page.continuationToken = L"p3";
    if (token == L"p3") page.sessionUsage = {usage(L"s3", 3)};
    return page;
  }

  std::vector<std::wstring> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

private:
  void note(const std::wstring& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::wstring> calls_;
};

using ServedSessionsUsage = servicetest::ServedService<TestSessionsUsageService, SessionsUsageServiceStub>;

// The caller's paging: the first page, then the next by its token until a page comes with none. The test
// stops at a few pages, where a server repeating itself would otherwise keep it going.
std::vector<SessionUsage> collect(ISessionsUsageService& service, const KYRTicket& ticket, int64_t begin,
                                  int64_t end) {
  SessionUsageResult page = service.Retrieve(ticket, begin, end);
  std::vector<SessionUsage> all = page.sessionUsage;
  for (int pages = 1; !page.continuationToken.empty() && pages < 10; ++pages) {
    page = service.ContinueRetrieve(ticket, page.continuationToken.c_str());
    all.insert(all.end(), page.sessionUsage.begin(), page.sessionUsage.end());
  }
  return all;
}

class SessionsUsageService : public ::testing::TestWithParam<std::string> {};

// Pages follow their tokens until the empty one; a page without entries adds nothing but goes on, and the
// entries keep the order received, with their 64-bit figures.
TEST_P(SessionsUsageService, PagesFollowTheirTokensUntilAnEmptyOne) {
  ServedSessionsUsage served(GetParam());
  ASSERT_TRUE(served.stub);
  served.stub->heartbeat();
  KYRTicket ticket;
  ticket.user.username = L"alice";
  const int64_t begin = int64_t{1} << 32;  // past the 32-bit range, kept whole
  const std::vector<SessionUsage> all = collect(*served.stub, ticket, begin, begin + 86400);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].sessionId, L"s1");
  EXPECT_EQ(all[0].startedAt, begin);
  EXPECT_EQ(all[1].sessionId, L"s2");
  EXPECT_EQ(all[1].startedAt, begin + 1);
  EXPECT_EQ(all[2].sessionId, L"s3");
  EXPECT_EQ(all[2].peakMemory, int64_t{3} << 32);
  EXPECT_EQ(all[2].appName, L"m\u00f6del");
  EXPECT_EQ(all[2].duration, 61);
  EXPECT_EQ(served.service->calls(),
            (std::vector<std::wstring>{L"Retrieve alice 4294967296 4295053696", L"ContinueRetrieve alice p2",
                                       L"ContinueRetrieve alice p3"}));
}

// A first page without a token ends the listing after one call.
TEST_P(SessionsUsageService, AFirstPageWithoutATokenIsTheWholeListing) {
  ServedSessionsUsage served(GetParam());
  EXPECT_EQ(collect(*served.stub, KYRTicket(), 0, 0).size(), 2u);
  EXPECT_EQ(served.service->calls(), std::vector<std::wstring>{L"Retrieve  0 0"});
}

INSTANTIATE_TEST_SUITE_P(Encodings, SessionsUsageService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
