/*
 * Checks that starting a service and launching a container are answered through callbacks and not
 * by the call itself. A waiter object, activated on the client's core, turns each callback into
 * one line of text in its Events, and the test waits for a number of lines and compares them.
 * Starts take their answers from the fixture options, one parameterised case for each kind of
 * outcome, while launches take theirs from a script set through the control interface during the
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StandInTestSupport.h"
#include "Text.h"

namespace {

using namespace standintest;
using velmokyr::service::ExternalServiceRequest;

// The client's waiters for a start and a launch: note each outcome as "success <uri>" or "error <code>
// <message>", with the request's service name or the launch's service id first.
class StartWaiter : public velmokyr::service::ObtainServiceUriCallbackSkeleton {
public:
  void onSuccess(const ExternalServiceRequest& request, const wchar_t* listenUri) override {
    events.add(kyrstandin::toUtf8(request.serviceName) + " success " + kyrstandin::toUtf8(listenUri));
  }
  void onError(const ExternalServiceRequest& request, const int32_t& code, const wchar_t* message) override {
    events.add(kyrstandin::toUtf8(request.serviceName) + " error " + std::to_string(code) + " " +
               kyrstandin::toUtf8(message));
  }
  Events events;
};

class LaunchWaiter : public velmokyr::service::LaunchContainerCallbackSkeleton {
public:
  void onSuccess(const wchar_t* serviceId, const wchar_t* listenUri) override {
    events.add(kyrstandin::toUtf8(serviceId) + " success " + kyrstandin::toUtf8(listenUri));
  }
  void onError(const wchar_t* serviceId, const int32_t& code, const wchar_t* message) override {
    events.add(kyrstandin::toUtf8(serviceId) + " error " + std::to_string(code) + " " + kyrstandin::toUtf8(message));
  }
  Events events;
};

struct StartCase {
  const char* name;
  const wchar_t* service;
  bool expired;
  const char* seen;  // "" when no outcome comes
};

// gtest finds this through argument-dependent lookup, so it has to stay in StartCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ServiceStarts : public ::testing::TestWithParam<StartCase> {};

// A start is answered through the caller's callback as the fixture scripts it: the service's URI, its error,
// or nothing at all; an unknown service and a refused ticket are errors.
TEST_P(ServiceStarts, AreAnsweredThroughTheCallback) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  KYRTicket ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  if (GetParam().expired) ticket.ticketHash = L"seeded-expired";
  Common::SmartPtr<StartWaiter> waiter(new StartWaiter());
  // Activated before the request, since the answer is a call back into this object.
  client.core->activate(waiter.get(), __FILE__, __LINE__);
  ExternalServiceRequest request;
  request.serviceName = GetParam().service;
  request.imageName = L"image";
  client.serviceStarter()->obtainServiceUri(ticket, request, waiter.get());
  const std::string seen = GetParam().seen;
  // The case without an answer has to sit out its whole wait, hence 300 ms; the others return as
  // soon as their line comes and get up to 5 s.
  const auto events = waiter->events.waitFor(1, std::chrono::milliseconds(seen.empty() ? 300 : 5000));
  EXPECT_EQ(events, seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{seen});
  client.core->deactivate(waiter.get());
}

// The case names become part of the test names, where gtest accepts only letters, digits and
// underscores. ticketRefused asks for solver, which the first case starts, so its error is due to
// the ticket.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStarts,
    ::testing::Values(StartCase{"started", L"solver", false, "solver success tcp://127.0.0.1:4711"},
                      StartCase{"failed", L"broken", false, "broken error 12 no capacity"},
                      StartCase{"neverAnswered", L"silent", false, ""},
                      StartCase{"unknown", L"nothing", false, "nothing error 404 no such service: nothing"},
                      StartCase{"ticketRefused", L"solver", true,
                                "solver error 200 the ticket is not valid (expired or unknown)"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A launch is answered by its service id, as the control interface scripts it; unscripted again, it is
// unknown.
TEST(ServiceStarter, LaunchesAreAnsweredAsTheControlScripts) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  const KYRTicket ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  Common::SmartPtr<LaunchWaiter> waiter(new LaunchWaiter());
  client.core->activate(waiter.get(), __FILE__, __LINE__);
  velmokyr::service::LaunchContainerSpec spec;
  spec.serviceId = L"svc-1";
  velmokyr::service::Timeouts timeouts;
  auto starter = client.serviceStarter();

  ASSERT_EQ(standIn.control({{"serviceStart", {{"service", "svc-1"}, {"listenUri", "tcp://127.0.0.1:5001"}}}})["ok"],
            true);
  starter->launchContainer(ticket, spec, L"app", timeouts, L"", waiter.get());
  EXPECT_EQ(waiter->events.waitFor(1), std::vector<std::string>{"svc-1 success tcp://127.0.0.1:5001"});
  // Without a listenUri the script for svc-1 is withdrawn, so the next launch meets an unknown
  // service.
  ASSERT_EQ(standIn.control({{"serviceStart", {{"service", "svc-1"}}}})["ok"], true);
  starter->launchContainer(ticket, spec, L"app", timeouts, L"", waiter.get());
  // The events pile up, so two are awaited and the last one is the answer to the second launch.
  EXPECT_EQ(waiter->events.waitFor(2).back(), "svc-1 error 404 no such service: svc-1");
  // A listenUri that is not a text is refused with ok false.
  EXPECT_EQ(standIn.control({{"serviceStart", {{"service", "svc-1"}, {"listenUri", 5}}}})["ok"], false);
  client.core->deactivate(waiter.get());
}

}  // namespace
