/*
 * Checks two small services through a served stub in each encoding. The metering half sends a
 * one-way report, which a recording service stores under a mutex until the test thread picks it
 * up, and also checks what the caller sees once the server has ended. The account half is an
 * ordinary call whose answer depends on the user name in the ticket, so its result can be compared
 * directly without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "ServedService.h"
#include "testing/Eventually.h"
#include "velmokyr/metering/Services.h"
#include "velmokyr/server/Records.h"
#include "velmokyr/server/Services.h"

namespace {

using velmokyr::authentication::KYRTicket;
using namespace velmokyr::metering;
using velmokyr::server::AccountInfoServiceSkeleton;
using velmokyr::server::AccountInfoServiceStub;
using velmokyr::server::KeyValuePair;

// Keeps the reports it receives so that the test can wait, boundedly, for the one-way call.
class TestMeteringService : public MeteringServiceSkeleton {
public:
  void onTelemetry(const KYRTicket& ticket, const SessionActivity& activity) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hash and report are added under one lock, so entry i of both lists comes from the same call.
    tickets_.push_back(ticket.ticketHash);
    reports_.push_back(activity);
    arrived_.notify_all();
  }
  // Waits up to five seconds and copies both lists under the same lock, so they match each other.
  // After a time-out the lists are shorter than count; tickets may be null when the caller does
  // not need the hashes.
  std::vector<SessionActivity> waitFor(size_t count, std::vector<std::wstring>* tickets = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return reports_.size() >= count; });
    if (tickets != nullptr) *tickets = tickets_;
    return reports_;
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::wstring> tickets_;
  std::vector<SessionActivity> reports_;
};

using ServedMetering = servicetest::ServedService<TestMeteringService, MeteringServiceStub>;

class MeteringService : public ::testing::TestWithParam<std::string> {};

// The report is one-way: it returns without a reply and arrives whole, its activities in order.
TEST_P(MeteringService, TheReportArrivesWithoutAReply) {
  ServedMetering served(GetParam());
  ASSERT_TRUE(served.stub);
  // This call waits for the server's answer, so the connection is known to work before the one-way
  // report, which could not tell the test of a failure by itself.
  served.stub->heartbeat();
  SessionActivity report;
  report.characteristics.id = L"session-9";
  report.characteristics.type = L"rest";
  // The non-ASCII letter shows whether wide text survives each encoding.
  report.characteristics.app = L"pl\u00e4n";
  report.characteristics.appVersion = L"2.1";
  report.activities.resize(3);
  for (size_t k = 0; k < report.activities.size(); ++k) {
    report.activities[k].name = L"solve " + std::to_wstring(k);
    report.activities[k].duration = static_cast<int64_t>(k) * 1000;
    // The value lies above the 32-bit range and differs per element: k = 2 gives 1099511627778. A
    // cut to 32 bits or a swap of elements would show.
    report.activities[k].peakMemory = (int64_t{1} << 40) + static_cast<int64_t>(k);
  }
  KYRTicket ticket;
  ticket.ticketHash = L"t-1";
  served.stub->onTelemetry(ticket, report);

  std::vector<std::wstring> tickets;
  const std::vector<SessionActivity> reports = served.service->waitFor(1, &tickets);
  // Stops here if nothing arrived, because the checks below index into the list.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(tickets, std::vector<std::wstring>{L"t-1"});
  EXPECT_EQ(reports[0].characteristics.app, L"pl\u00e4n");
  EXPECT_EQ(reports[0].characteristics.appVersion, L"2.1");
  ASSERT_EQ(reports[0].activities.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(reports[0].activities[k].name, L"solve " + std::to_wstring(k));
    EXPECT_EQ(reports[0].activities[k].duration, static_cast<int64_t>(k) * 1000);
    EXPECT_EQ(reports[0].activities[k].peakMemory, (int64_t{1} << 40) + static_cast<int64_t>(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, MeteringService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A report on an ended connection is not a time-out: the caller sees the lost connection.
TEST(MeteringServiceEdges, AReportOnAnEndedConnectionRaisesConnectionLost) {
  // A single encoding is used here, as the test looks at the connection and not at the data.
  ServedMetering served("binary");
  ASSERT_TRUE(served.stub);
  served.endServer();
  // Until the client has seen the end, a report still leaves as sent; none may pass silently after.
  EXPECT_TRUE(kyrtest::eventually([&] {
    // Returning false asks for another attempt, and only the lost-connection exception counts as
    // success. Any other exception leaves the lambda, so a time-out would not pass for a lost
    // connection.
    try {
      served.stub->onTelemetry(KYRTicket(), SessionActivity());
      return false;
    } catch (const DORVI::ConnectionLostException&) {
      return true;
    }
  }));
}

// Answers the ticket's user's characteristics, in an order that is not sorted.
class TestAccountInfoService : public AccountInfoServiceSkeleton {
public:
  // User "new" gets an empty list and everyone else gets four pairs, among them one with a
  // non-ASCII key and an empty value. The user name comes back as the account value, which shows
  // that the ticket's nested user arrived.
  std::vector<KeyValuePair> RetrieveAccountInfo(const KYRTicket& ticket) override {
    if (ticket.user.username == L"new") return {};
    return {KeyValuePairInit(L"zone", L"eu"), KeyValuePairInit(L"account", ticket.user.username.c_str()),
            KeyValuePairInit(L"max_sessions", L"12"), KeyValuePairInit(L"m\u00e4rkt", L"")};
  }
};

using ServedAccountInfo = servicetest::ServedService<TestAccountInfoService, AccountInfoServiceStub>;

class AccountInfoService : public ::testing::TestWithParam<std::string> {};

// The pairs come back in the order the server gave them; an empty answer is an empty list.
TEST_P(AccountInfoService, PairsComeBackInTheServersOrder) {
  ServedAccountInfo served(GetParam());
  ASSERT_TRUE(served.stub);
  served.stub->heartbeat();
  KYRTicket ticket;
  ticket.user.username = L"acme";
  const std::vector<KeyValuePair> pairs = served.stub->RetrieveAccountInfo(ticket);
  // Laying keys and values out alternately turns four pairs into eight strings, so one comparison
  // covers order, content and count.
  std::vector<std::wstring> flat;
  for (const KeyValuePair& pair : pairs) {
    flat.push_back(pair.key);
    flat.push_back(pair.value);
  }
  EXPECT_EQ(flat, (std::vector<std::wstring>{L"zone", L"eu", L"account", L"acme", L"max_sessions", L"12",
                                             L"m\u00e4rkt", L""}));
  ticket.user.username = L"new";
  EXPECT_TRUE(served.stub->RetrieveAccountInfo(ticket).empty());
}

INSTANTIATE_TEST_SUITE_P(Encodings, AccountInfoService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
