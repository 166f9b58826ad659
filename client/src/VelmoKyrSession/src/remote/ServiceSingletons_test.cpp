// The reconnecting service singletons against the stand-in KYR server with its faults: one lookup for the
// first call, a second attempt on a new stub only where the first could not have changed anything at the
// server, and callers on eight threads that all get through once a restarted server is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IRemoteObjectProvider.h"
#include "StandInTestSupport.h"
#include "velmokyr/ServiceSingletons.h"

namespace {

using namespace std::chrono_literals;
using velmokyr::authentication::KYRTicket;

constexpr int kInvocationTimeoutMs = 400;
// For tests where no answer is meant to come late: room enough for a loaded machine.
constexpr int kRoomyTimeoutMs = 10000;
const std::string kStorage = "KYRStorageService";

// Counts the lookups by name that the singletons make through it; the next `lostLookups` fail as on a
// connection that has ended.
class CountingProvider : public DORVI::IRemoteObjectProvider {
public:
  explicit CountingProvider(DORVI::IRemoteObjectProvider* inner) : inner_(inner) {}
  DORVI::IRemoteObject* getRemoteObject(const char* name) override {
    ++lookups;
    if (lostLookups > 0) {
      --lostLookups;
      throw DORVI::ConnectionLostException("Connection to remote object has been terminated", false);
    }
    return inner_->getRemoteObject(name);
  }
  std::atomic<int> lookups{0};
  std::atomic<int> lostLookups{0};

private:
  Common::SmartPtr<DORVI::IRemoteObjectProvider> inner_;
};

// Calls are journalled when they end, so a late one shows only once its delay is over: waits (boundedly)
// until no call is under way.
int journaled(kyrstandin::StandIn& standIn, const std::string& service, const std::string& method) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (standIn.control({{"underWay", true}})["underWay"] != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto entries = standIn.journal().entries();
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
    return entry["service"] == service && entry["method"] == method;
  }));
}

// The stand-in with its fixture, a client core with a short invocation time-out (unless told otherwise) and
// the five singletons over one provider, made as the session host makes them.
struct OverStandIn {
  explicit OverStandIn(int invocationTimeoutMs = kInvocationTimeoutMs) : client(standIn.uri(), invocationTimeoutMs) {
    provider = new CountingProvider(
        DORVI::IRemoteObjectProvider::createDefaultProvider(client.core.get(), standIn.uri().c_str(), ""));
    publishing = new velmokyr::publishing::KYRPublishingServiceSingleton("KYRPublishingService", provider.get());
    sessions = new velmokyr::session::KYRSessionManagerServiceSingleton("KYRSessionManagerService", provider.get());
    storage = new velmokyr::storage::KYRStorageServiceSingleton(kStorage.c_str(), provider.get());
    authentication =
        new velmokyr::authentication::KYRAuthenticationServiceSingleton("KYRAuthenticationService", provider.get());
    account = new velmokyr::server::AccountInfoServiceSingleton("KYRAccountInfoService", provider.get());
  }
  ~OverStandIn() {
    publishing = nullptr;
    sessions = nullptr;
    storage = nullptr;
    authentication = nullptr;
    account = nullptr;
    provider = nullptr;
  }
  KYRTicket signIn() { return authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse"); }
  std::vector<std::wstring> listBuckets(const KYRTicket& ticket) { return storage->ListBuckets(ticket, {}, 100, 0); }
  std::wstring createBucket(const KYRTicket& ticket, const wchar_t* name) {
    return storage->CreateBucket(ticket, {}, name, {});
  }
  void fault(const std::string& method, const std::string& kind, int times, int delayMs = 0) {
    ASSERT_EQ(standIn.control({{"fault",
                                {{"service", kStorage}, {"method", method}, {"kind", kind}, {"times", times},
                                 {"delayMs", delayMs}}}})["ok"],
              true);
  }

  kyrstandin::StandIn standIn{standintest::fixtureOptions()};
  standintest::Client client;
  Common::SmartPtr<CountingProvider> provider;
  Common::SmartPtr<velmokyr::publishing::IKYRPublishingService> publishing;
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessions;
  Common::SmartPtr<velmokyr::storage::IKYRStorageService> storage;
  Common::SmartPtr<velmokyr::authentication::IKYRAuthenticationService> authentication;
  Common::SmartPtr<velmokyr::server::IAccountInfoService> account;
};

TEST(ServiceSingletons, MadeWithoutACallAndLookedUpOnceForAllCalls) {
  OverStandIn t(kRoomyTimeoutMs);
  EXPECT_EQ(t.provider->lookups, 0);
  EXPECT_TRUE(t.standIn.journal().entries().empty());
  const KYRTicket alice = t.signIn();
  EXPECT_EQ(t.provider->lookups, 1);
  t.listBuckets(alice);
  t.listBuckets(alice);
  EXPECT_EQ(t.storage->getVersion(), velmokyr::storage::KYRStorageServiceStub::versionTag);
  EXPECT_FALSE(t.account->RetrieveAccountInfo(alice).empty());
  EXPECT_EQ(t.provider->lookups, 3);  // authentication, storage, account information: once each
  EXPECT_NE(t.storage->objectId(), 0);
  EXPECT_EQ(journaled(t.standIn, kStorage, "ListBuckets"), 2);
}

// Which failures of a first attempt make a second one on a new stub. A call whose answer was lost (the
// connection cut after the server ran it) or came too late is sent again only when it changes nothing there.
TEST(ServiceSingletons, SecondAttemptOnlyWhereTheFirstChangedNothing) {
  const struct {
    const char* method;
    const char* kind;
    int times;
    int calls;    // journalled calls of the method
    int lookups;  // of the storage service
    const char* outcome;  // "" the result, else the exception's class
  } cases[] = {
      {"ListBuckets", "drop", 1, 2, 2, ""},
      {"ListBuckets", "late", 1, 2, 2, ""},
      {"ListBuckets", "late", 2, 2, 2, "TimeOutException"},
      {"ListBuckets", "error", 1, 1, 1, "UserException"},
      {"CreateBucket", "drop", 1, 1, 1, "ConnectionLostException"},
      {"CreateBucket", "late", 1, 1, 1, "TimeOutException"},
      {"CreateBucket", "error", 1, 1, 1, "UserException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.kind + " x" + std::to_string(c.times));
    OverStandIn t;
    const KYRTicket alice = t.signIn();
    t.listBuckets(alice);
    const int before = journaled(t.standIn, kStorage, c.method);
    const int lookupsBefore = t.provider->lookups;
    t.fault(c.method, c.kind, c.times, 3 * kInvocationTimeoutMs);
    std::string outcome;
    try {
      if (std::string(c.method) == "ListBuckets") {
        t.listBuckets(alice);
      } else {
        t.createBucket(alice, L"made-once");
      }
    } catch (const DORVI::TimeOutException&) {
      outcome = "TimeOutException";
    } catch (const DORVI::ConnectionLostException&) {
      outcome = "ConnectionLostException";
    } catch (const DORVI::UserException&) {
      outcome = "UserException";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(journaled(t.standIn, kStorage, c.method) - before, c.calls);
    EXPECT_EQ(t.provider->lookups - lookupsBefore, c.lookups - 1);
    // Whatever happened, the next call gets through: on the stub it has, or on a new one when the
    // connection it had is gone (a request that never left may always be sent again).
    EXPECT_NO_THROW(t.listBuckets(alice));
  }
}

// A lookup that finds the connection lost is made once more at once, for any method; when that fails too
// the caller gets its exception and the next call looks the service up again.
TEST(ServiceSingletons, LostLookupIsMadeOnceMore) {
  OverStandIn t(kRoomyTimeoutMs);
  const KYRTicket alice = t.signIn();
  const int before = t.provider->lookups;
  t.provider->lostLookups = 1;
  EXPECT_FALSE(t.createBucket(alice, L"first").empty());
  EXPECT_EQ(t.provider->lookups - before, 2);
  t.provider->lostLookups = 2;
  EXPECT_THROW(t.sessions->getVersion(), DORVI::ConnectionLostException);
  EXPECT_EQ(t.provider->lookups - before, 4);
  EXPECT_EQ(t.sessions->getVersion(), velmokyr::session::KYRSessionManagerServiceStub::versionTag);
  EXPECT_EQ(t.provider->lookups - before, 5);
}

TEST(ServiceSingletons, UnknownRegistryNameFailsEachTwoWayCallAfterOneLookup) {
  OverStandIn t(kRoomyTimeoutMs);
  const KYRTicket alice = t.signIn();
  ASSERT_TRUE(t.standIn.setRegistered(kStorage, false));
  const int before = t.provider->lookups;
  try {
    t.listBuckets(alice);
    FAIL() << "the call went through";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_EQ(std::string(e.what()), "unable to retrieve '" + kStorage + "' at remote '" + t.standIn.uri() + "'");
  }
  EXPECT_EQ(t.provider->lookups - before, 1);
  EXPECT_EQ(t.storage->objectId(), 0);
  EXPECT_FALSE(t.storage->isSameObject(t.storage.get()));
  // A one-way call returns normally.
  ASSERT_TRUE(t.standIn.setRegistered("KYRPublishingService", false));
  t.publishing->PublishVelmoVersion(alice, nullptr, nullptr);
  ASSERT_TRUE(t.standIn.setRegistered(kStorage, true));
  EXPECT_NO_THROW(t.listBuckets(alice));
}

TEST(ServiceSingletons, OneWayCallReturnsWhileTheServerIsDownAndRenewsNothing) {
  OverStandIn t(kRoomyTimeoutMs);
  const KYRTicket alice = t.signIn();
  const int before = t.provider->lookups;
  t.standIn.stop();
  t.authentication->Logout(alice, L"device");
  EXPECT_EQ(t.provider->lookups, before);
}

// Eight threads call while the server restarts: calls may fail while it is away, and every thread gets
// through once it is back, each renewing the stub it found dead.
TEST(ServiceSingletons, EightThreadsGetThroughOnceARestartedServerIsBack) {
  OverStandIn t;
  const KYRTicket alice = t.signIn();
  t.listBuckets(alice);
  std::atomic<bool> back{false}, stop{false};
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      bool done = false;
      while (!stop) {
        const bool afterRestart = back;
        try {
          t.listBuckets(alice);
          t.sessions->getVersion();
          if (afterRestart && !done) {
            done = true;
            ++through;
          }
        } catch (const std::exception&) {
          if (afterRestart) std::this_thread::sleep_for(10ms);
        }
        if (done) break;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  t.standIn.restart(300ms);
  back = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (through < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(through, 8);
}

}  // namespace
