// The host's synchronisation object against the stand-in KYR server, reached through the reconnecting
// session-manager singleton as the host reaches it; waits are scaled down through the object's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/IRemoteObjectProvider.h"
#include "StandInTestSupport.h"
#include "sync/StarterSynchronizationCallback.h"
#include "testing/LogCapture.h"
#include "velmokyr/ServiceSingletons.h"

namespace {

using namespace std::chrono_literals;
using velmokyr::authentication::KYRTicket;

const char kLogger[] = "KYR.StarterSynchronizationCallback";

// The stand-in, a client core and the session manager's singleton over one provider; alice's ticket as the
// road keeps it, replaced under its lock.
struct Host {
  Host() : client(standIn.uri(), 2000) {
    provider = DORVI::IRemoteObjectProvider::createDefaultProvider(client.core.get(), standIn.uri().c_str(), "");
    sessions = new velmokyr::session::KYRSessionManagerServiceSingleton("KYRSessionManagerService", provider.get());
    ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    session = sessions->RetrieveSessionList(ticket, {L"s-known"}).at(0).session;
  }
  ~Host() {
    sessions = nullptr;
    provider = nullptr;
  }
  StarterSynchronizationCallback::TicketProvider currentTicket() {
    return [this] {
      std::lock_guard<std::mutex> hold(refreshMutex);
      return ticket;
    };
  }
  std::unique_ptr<StarterSynchronizationCallback> callback(StarterSynchronizationCallback::Limits limits) {
    return std::make_unique<StarterSynchronizationCallback>(sessions, currentTicket(), session, limits);
  }
  // The states the stand-in was sent, in order, as "<state> <message> <ticket fingerprint>".
  std::vector<std::string> statesSent() {
    std::vector<std::string> sent;
    for (const nlohmann::json& entry : standIn.journal().entries())
      if (entry["method"] == "SetCurrentState")
        sent.push_back(std::to_string(entry["arguments"]["state"].get<int>()) + " " +
                       entry["arguments"]["message"].get<std::string>() + " " + entry["ticket"].get<std::string>());
    return sent;
  }
  static std::string fingerprint(const KYRTicket& t) { return kyrstandin::ticketFingerprint(t.ticketHash); }

  kyrstandin::StandIn standIn{standintest::fixtureOptions()};
  standintest::Client client;
  Common::SmartPtr<DORVI::IRemoteObjectProvider> provider;
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessions;
  std::mutex refreshMutex;
  KYRTicket ticket;
  velmokyr::session::KYRSession session;
};

// Limits scaled down: minutes become tenths of seconds.
constexpr StarterSynchronizationCallback::Limits kShort{600ms, 1200ms};

struct Timed {
  bool result;
  std::chrono::milliseconds took;
};
Timed timedWait(StarterSynchronizationCallback& callback) {
  const auto start = std::chrono::steady_clock::now();
  const bool result = callback.Wait();
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(StarterSynchronizationCallback, WaitEndsAsTheEventsAndLimitsSay) {
  // Events as the wait begins: a start with its time limit (none: -2), then the end after `finishAfter`
  // (never: -1). The wait's result and about how long it took; the upper bounds leave room for the remote
  // state changes on a loaded machine.
  struct Case {
    const char* name;
    int maxTaskTime;
    std::chrono::milliseconds finishAfter;
    bool result;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  const Case cases[] = {
      {"finished within its time", 120000, 300ms, true, 250ms, 2000ms},
      {"time passes first", 300, -1ms, false, 250ms, 2000ms},
      {"default time", 0, -1ms, false, 1100ms, 3000ms},
      {"default time, finished", 0, 200ms, true, 150ms, 1000ms},
      {"no limit", -1, 1500ms, true, 1400ms, 3000ms},
      {"a negative time waits not at all", -5, -1ms, false, 0ms, 1000ms},
      {"no event at all", -2, -1ms, false, 1700ms, 3500ms},
      {"an end without a start", -2, 100ms, true, 550ms, 1500ms},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto callback = host.callback(kShort);
    std::thread events([&] {
      if (c.maxTaskTime != -2) callback->StartedNewTask(c.maxTaskTime);
      if (c.finishAfter >= 0ms) {
        std::this_thread::sleep_for(c.finishAfter);
        callback->FinishedAllTasks();
      }
    });
    const Timed waited = timedWait(*callback);
    events.join();
    EXPECT_EQ(waited.result, c.result);
    EXPECT_GE(waited.took, c.least);
    EXPECT_LE(waited.took, c.most);
  }
}

TEST(StarterSynchronizationCallback, AnEndThatCameFirstReturnsAtOnceAfterTheStart) {
  Host host;
  auto callback = host.callback(kShort);
  callback->StartedNewTask(-5);
  callback->FinishedAllTasks();
  const Timed waited = timedWait(*callback);
  EXPECT_TRUE(waited.result);
  EXPECT_LT(waited.took, 100ms);
}

TEST(StarterSynchronizationCallback, StatesReachTheSessionManagerWithTheCurrentTicket) {
  kyrtest::LogCapture log;
  Host host;
  auto callback = host.callback(kShort);
  const KYRTicket first = host.ticket;
  callback->StartedNewTask(120000);
  // The road's refresh thread replaces the ticket: the next state goes with the new one.
  const KYRTicket renewed = host.client.authentication()->RefreshTicket(first);
  ASSERT_NE(renewed.ticketHash, first.ticketHash);
  {
    std::lock_guard<std::mutex> hold(host.refreshMutex);
    host.ticket = renewed;
  }
  callback->FinishedAllTasks();
  callback->FinishedAllTasks();
  EXPECT_TRUE(callback->Wait());
  EXPECT_EQ(host.statesSent(),
            (std::vector<std::string>{"4 StartedNewTask " + Host::fingerprint(first),
                                      "5 FinishedAllTasks " + Host::fingerprint(renewed),
                                      "5 FinishedAllTasks " + Host::fingerprint(renewed)}));
  EXPECT_TRUE(log.contains("changing state to RUNNING"));
  EXPECT_TRUE(log.contains("changing state to CLOSING"));
}

TEST(StarterSynchronizationCallback, EventsFromSeveralThreadsWhileTheTicketIsReplacedUseAWholeTicket) {
  Host host;
  auto callback = host.callback(kShort);
  const KYRTicket a = host.ticket;
  const KYRTicket b = host.client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    for (bool useA = false; !stop.load(); useA = !useA) {
      std::lock_guard<std::mutex> hold(host.refreshMutex);
      host.ticket = useA ? a : b;
    }
  });
  std::vector<std::thread> library;
  for (int i = 0; i < 4; ++i)
    library.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        if (i % 2 == 0) {
          callback->StartedNewTask(60000);
        } else {
          callback->FinishedAllTasks();
        }
      }
    });
  for (std::thread& t : library) t.join();
  EXPECT_TRUE(callback->Wait());
  stop = true;
  refresher.join();
  const std::vector<std::string> sent = host.statesSent();
  ASSERT_EQ(sent.size(), 20u);
  for (const std::string& line : sent) {
    const bool known = line.find(Host::fingerprint(a)) != std::string::npos ||
                       line.find(Host::fingerprint(b)) != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
}

TEST(StarterSynchronizationCallback, AFailedStartReachesItsCallerAndAFailedEndIsLoggedAndCounts) {
  kyrtest::LogCapture log;
  Host host;
  auto callback = host.callback(kShort);
  host.standIn.control({{"fault", {{"service", "KYRSessionManagerService"}, {"method", "SetCurrentState"},
                                   {"kind", "error"}, {"code", 200}, {"times", 2}}}});
  EXPECT_THROW(callback->StartedNewTask(100), DORVI::UserException);
  callback->FinishedAllTasks();
  EXPECT_EQ(log.count(kLogger, "ERROR"), 1u);
  bool logged = false;
  for (const kyrtest::LogEvent& e : log.events(kLogger, "ERROR"))
    logged = logged || e.message.rfind("caught DORVI exception: ", 0) == 0;
  EXPECT_TRUE(logged);
  // The start did not count: the wait gives the start its full time, then ends at once with the end.
  const Timed waited = timedWait(*callback);
  EXPECT_TRUE(waited.result);
  EXPECT_GE(waited.took, 550ms);
  EXPECT_LE(waited.took, 1500ms);
}

}  // namespace
