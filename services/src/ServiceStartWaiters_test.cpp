#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "testing/Eventually.h"
#include "velmokyr/ServiceStartWaiters.h"
#include "velmokyr/service/Services.h"

namespace {

using namespace velmokyr::service;
using velmokyr::authentication::KYRTicket;

// The server's starter. It answers while it serves the request, on its own dispatcher thread: by the
// service name (or service id) "start" with a URI, "refuse" with code 17, "zero" with code 0, and "never"
// not at all, keeping the callback for the test to use later.
class TestServiceStarter : public ServiceStarterServiceSkeleton {
public:
  void obtainServiceUri(const KYRTicket& ticket, const ExternalServiceRequest& request,
                        IObtainServiceUriCallback* callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastTicketUser = ticket.user.username;
      lastRequest = request;
      obtained = callback;
      nullCallback = callback == nullptr;
    }
    if (callback == nullptr) return;
    if (request.serviceName == L"start") callback->onSuccess(request, (L"tcp://svc:" + request.imagePort).c_str());
    if (request.serviceName == L"refuse") callback->onError(request, 17, L"no capacity");
    if (request.serviceName == L"zero") callback->onError(request, 0, L"failed somehow");
  }
  void launchContainer(const KYRTicket&, const LaunchContainerSpec& spec, const wchar_t* storedApp,
                       const Timeouts& timeouts, const wchar_t* performanceProfile,
                       ILaunchContainerCallback* callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastSpec = spec;
      lastStoredApp = storedApp;
      lastTimeouts = timeouts;
      lastProfile = performanceProfile;
      launched = callback;
      nullCallback = callback == nullptr;
    }
    if (callback == nullptr) return;
    const std::wstring id = spec.serviceId;
    if (id == L"start") callback->onSuccess(id.c_str(), L"http://container:8080");
    if (id == L"refuse") callback->onError(id.c_str(), 17, L"no capacity");
    if (id == L"zero") callback->onError(id.c_str(), 0, L"failed somehow");
  }

  std::mutex mutex;
  std::wstring lastTicketUser;
  ExternalServiceRequest lastRequest;
  LaunchContainerSpec lastSpec;
  std::wstring lastStoredApp;
  Timeouts lastTimeouts;
  std::wstring lastProfile;
  bool nullCallback = false;
  Common::SmartPtr<IObtainServiceUriCallback> obtained;
  Common::SmartPtr<ILaunchContainerCallback> launched;
};

// Notes what the callbacks carried back, which the waiters themselves do not use.
class NotingStartWaiter : public WaitForServiceToStart {
public:
  void onSuccess(const ExternalServiceRequest& request, const wchar_t* listenUri) override {
    note(request);
    WaitForServiceToStart::onSuccess(request, listenUri);
  }
  void onError(const ExternalServiceRequest& request, const int32_t& code, const wchar_t* message) override {
    note(request);
    WaitForServiceToStart::onError(request, code, message);
  }
  ExternalServiceRequest carried() {
    std::lock_guard<std::mutex> lock(mutex_);
    return carried_;
  }

private:
  void note(const ExternalServiceRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    carried_ = request;
  }
  std::mutex mutex_;
  ExternalServiceRequest carried_;
};

class NotingLaunchWaiter : public WaitForContainerToLaunch {
public:
  void onSuccess(const wchar_t* serviceId, const wchar_t* listenUri) override {
    note(serviceId);
    WaitForContainerToLaunch::onSuccess(serviceId, listenUri);
  }
  void onError(const wchar_t* serviceId, const int32_t& code, const wchar_t* message) override {
    note(serviceId);
    WaitForContainerToLaunch::onError(serviceId, code, message);
  }
  std::wstring carried() {
    std::lock_guard<std::mutex> lock(mutex_);
    return carried_;
  }

private:
  void note(const wchar_t* serviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    carried_ = serviceId;
  }
  std::mutex mutex_;
  std::wstring carried_;
};

// A starter served on 127.0.0.1 and a client core of one encoding that serves the callbacks.
struct StartRig {
  explicit StartRig(const std::string& encoding)
      : server(authtest::makeCore(true, true)),
        client(authtest::makeCore(encoding == "binary", encoding != "rapidjson")),
        service(new TestServiceStarter()) {
    listen = server->startListenService("tcp://127.0.0.1:0", "");
    server->activate(service.get(), __FILE__, __LINE__);
    remote = client->uri2object(listen->object2uri(service.get()).c_str(), "");
    stub = ServiceStarterServiceStub::create(remote.get());
  }
  ~StartRig() {
    {
      std::lock_guard<std::mutex> lock(service->mutex);
      service->obtained = nullptr;
      service->launched = nullptr;
    }
    stub = nullptr;
    remote = nullptr;
    client->shutdown(true);
    server->deactivate(service.get());
    listen->close();
    server->shutdown(true);
  }

  Common::SmartPtr<DORVI::ICore> server;
  Common::SmartPtr<DORVI::ICore> client;
  Common::SmartPtr<TestServiceStarter> service;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
  Common::SmartPtr<IServiceStarterService> stub;
};

// Once the wait is over the registry has let go of the waiter: the test's reference is the only one left
// (a dispatcher thread may still be returning from the callback, hence the bounded poll).
template <class Waiter>
bool released(const Common::SmartPtr<Waiter>& waiter) {
  return kyrtest::eventually([&] { return !waiter->isActivated() && waiter->getRefCount() == 1; });
}

ExternalServiceRequest request(const wchar_t* serviceName) {
  ExternalServiceRequest r;
  r.serviceName = serviceName;
  r.imageName = L"registry/img\u00e4";
  r.imageVersion = L"1.2";
  r.imagePort = L"7000";
  r.commandLine = L"run --fast";
  return r;
}

struct Answer {
  const wchar_t* name;
  const wchar_t* uri;  // null: the wait raises
  int code;
  const wchar_t* message;
};

const Answer kAnswers[] = {
    {L"start", L"tcp://svc:7000", 0, L""},
    {L"refuse", nullptr, 17, L"no capacity"},
    {L"zero", nullptr, 666, L"failed somehow"},
};

class ServiceStartWaiters : public ::testing::TestWithParam<std::string> {};

// The server answers on a dispatcher thread while the caller waits; the waiter wakes with the URI, or
// raises the server's code and message (a code of 0 as 666), and is no longer registered afterwards.
TEST_P(ServiceStartWaiters, ObtainServiceUriWakesTheWaiterWithTheAnswer) {
  StartRig starter(GetParam());
  for (const Answer& answer : kAnswers) {
    SCOPED_TRACE(std::string(answer.name, answer.name + wcslen(answer.name)));
    Common::SmartPtr<NotingStartWaiter> waiter(new NotingStartWaiter());
    starter.client->activate(waiter.get(), __FILE__, __LINE__);
    ASSERT_NE(waiter->objectId(), 0);
    KYRTicket ticket;
    ticket.user.username = L"alice";
    const auto began = std::chrono::steady_clock::now();
    starter.stub->obtainServiceUri(ticket, request(answer.name), waiter.get());
    if (answer.uri != nullptr) {
      EXPECT_EQ(waiter->wait(10), answer.uri);
    } else {
      try {
        waiter->wait(10);
        ADD_FAILURE() << "no error raised";
      } catch (const DORVI::UserException& e) {
        EXPECT_EQ(e.getErrorCode(), answer.code);
        EXPECT_STREQ(e.whatW(), answer.message);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(waiter->carried().imageName, L"registry/img\u00e4");
    EXPECT_EQ(waiter->carried().commandLine, L"run --fast");
    {
      std::lock_guard<std::mutex> lock(starter.service->mutex);
      EXPECT_EQ(starter.service->lastTicketUser, L"alice");
      EXPECT_EQ(starter.service->lastRequest.imageVersion, L"1.2");
    }
    EXPECT_TRUE(released(waiter));
  }
}

TEST_P(ServiceStartWaiters, LaunchContainerWakesTheWaiterWithTheAnswer) {
  StartRig starter(GetParam());
  for (const Answer& answer : kAnswers) {
    SCOPED_TRACE(std::string(answer.name, answer.name + wcslen(answer.name)));
    Common::SmartPtr<NotingLaunchWaiter> waiter(new NotingLaunchWaiter());
    starter.client->activate(waiter.get(), __FILE__, __LINE__);
    LaunchContainerSpec spec;
    spec.serviceId = answer.name;
    spec.image.name = L"img";
    spec.image.tag = L"v9";
    spec.appConfig.argv = {L"serve", L"--port=8080"};
    spec.appConfig.env.resize(1);
    spec.appConfig.env[0].name = L"MODE";
    spec.appConfig.env[0].value = L"\u00fcber";
    spec.appConfig.listenPort = 8080;
    Timeouts timeouts;
    timeouts.maxRuntime = 3600;
    timeouts.maxIdle = 60;
    starter.stub->launchContainer(KYRTicket(), spec, L"app.zip", timeouts, L"", waiter.get());
    if (answer.uri != nullptr) {
      EXPECT_EQ(waiter->wait(10), L"http://container:8080");
    } else {
      try {
        waiter->wait(10);
        ADD_FAILURE() << "no error raised";
      } catch (const DORVI::UserException& e) {
        EXPECT_EQ(e.getErrorCode(), answer.code);
        EXPECT_STREQ(e.whatW(), answer.message);
      }
    }
    EXPECT_EQ(waiter->carried(), answer.name);
    {
      std::lock_guard<std::mutex> lock(starter.service->mutex);
      EXPECT_EQ(starter.service->lastSpec.appConfig.argv, (std::vector<std::wstring>{L"serve", L"--port=8080"}));
      EXPECT_EQ(starter.service->lastSpec.appConfig.env.at(0).value, L"\u00fcber");
      EXPECT_EQ(starter.service->lastSpec.image.tag, L"v9");
      EXPECT_EQ(starter.service->lastStoredApp, L"app.zip");
      EXPECT_EQ(starter.service->lastProfile, L"");
      EXPECT_EQ(starter.service->lastTimeouts.maxRuntime, 3600);
      EXPECT_EQ(starter.service->lastTimeouts.maxIdle, 60);
    }
    EXPECT_TRUE(released(waiter));
  }
}

// A start that is never answered ends at the wait's bound with "timeout expired", and the callback is
// deactivated: the server's late answer no longer reaches an object.
TEST_P(ServiceStartWaiters, AnUnansweredStartEndsAtItsBoundAndLeavesNoCallbackBehind) {
  StartRig starter(GetParam());
  Common::SmartPtr<WaitForServiceToStart> waiter(new WaitForServiceToStart());
  starter.client->activate(waiter.get(), __FILE__, __LINE__);
  starter.stub->obtainServiceUri(KYRTicket(), request(L"never"), waiter.get());
  ASSERT_TRUE(kyrtest::eventually([&] {
    std::lock_guard<std::mutex> lock(starter.service->mutex);
    return starter.service->obtained.get() != nullptr;
  }));
  Common::SmartPtr<IObtainServiceUriCallback> late;
  {
    std::lock_guard<std::mutex> lock(starter.service->mutex);
    late = starter.service->obtained;
  }
  // While the start is pending the server reaches the callback.
  EXPECT_EQ(late->getVersion(), ObtainServiceUriCallbackStub::versionTag);
  late->heartbeat();

  const auto began = std::chrono::steady_clock::now();
  try {
    waiter->wait(1);
    ADD_FAILURE() << "no time-out";
  } catch (const DORVI::TimeOutException& e) {
    EXPECT_STREQ(e.what(), "timeout expired");
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(released(waiter));
  late->onSuccess(request(L"never"), L"tcp://late:1");
  EXPECT_THROW(late->heartbeat(), DORVI::RemoteException);
}

TEST_P(ServiceStartWaiters, AnUnansweredLaunchEndsAtItsBoundAndLeavesNoCallbackBehind) {
  StartRig starter(GetParam());
  Common::SmartPtr<WaitForContainerToLaunch> waiter(new WaitForContainerToLaunch());
  starter.client->activate(waiter.get(), __FILE__, __LINE__);
  LaunchContainerSpec spec;
  spec.serviceId = L"never";
  starter.stub->launchContainer(KYRTicket(), spec, L"", Timeouts(), L"", waiter.get());
  EXPECT_THROW(waiter->wait(1), DORVI::TimeOutException);
  EXPECT_TRUE(released(waiter));
  Common::SmartPtr<ILaunchContainerCallback> late;
  {
    std::lock_guard<std::mutex> lock(starter.service->mutex);
    late = starter.service->launched;
  }
  ASSERT_TRUE(late);
  EXPECT_THROW(late->getVersion(), DORVI::RemoteException);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ServiceStartWaiters, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// An answer that came before the wait is returned at once, even by a wait of no time; without one such a
// wait raises the time-out at once.
TEST(ServiceStartOutcome, AStoredAnswerIsReturnedAtOnceAndNoTimeMeansNoWait) {
  StartOutcome answered;
  answered.succeed(L"tcp://a:1");
  EXPECT_EQ(answered.wait(0), L"tcp://a:1");
  answered.fail(5, L"gone");  // a later answer replaces the stored one
  EXPECT_THROW(answered.wait(-3), DORVI::UserException);

  StartOutcome silent;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(silent.wait(0), DORVI::TimeOutException);
  EXPECT_THROW(silent.wait(-1), DORVI::TimeOutException);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
}

// The answer may come from another thread while the caller waits.
TEST(ServiceStartOutcome, AnAnswerFromAnotherThreadWakesTheWait) {
  StartOutcome outcome;
  std::thread answerer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    outcome.fail(0, L"x");
  });
  try {
    outcome.wait(10);
    ADD_FAILURE() << "no error raised";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 666);
  }
  answerer.join();
}

// A request whose callback is null travels with id 0 and arrives as none; a callback that was never
// activated cannot be sent.
TEST(ServiceStarterRequests, ANullCallbackTravelsAsNoneAndAnInactiveOneIsRefused) {
  StartRig starter("binary");
  starter.stub->obtainServiceUri(KYRTicket(), request(L"start"), nullptr);
  EXPECT_TRUE(kyrtest::eventually([&] {
    std::lock_guard<std::mutex> lock(starter.service->mutex);
    return starter.service->nullCallback && starter.service->lastRequest.serviceName == L"start";
  }));
  Common::SmartPtr<WaitForContainerToLaunch> inactive(new WaitForContainerToLaunch());
  EXPECT_THROW(starter.stub->launchContainer(KYRTicket(), LaunchContainerSpec(), L"", Timeouts(), L"", inactive.get()),
               DORVI::InvalidUseException);
}

}  // namespace
