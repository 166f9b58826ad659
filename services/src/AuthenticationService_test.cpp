/*
 * Calls the authentication service through its stub, for most tests once per wire encoding, and
 * checks that results, failures, one-way calls and trace identifiers survive the trip. Each test
 * builds its own Served, takes a stub, the raw remote object or the object register from it, and
 * compares the answer with what was sent. What the service noted about its calls is read under the
 * service's mutex, since a one-way call may still be arriving when the caller looks. The binding
 * tests look services up by name and compare version tags.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnection.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteRequest.h"
#include "tellum/SpanContextPropagator.h"
#include "TestAuthenticationService.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"
#include "CallerTrace.h"

namespace {

using namespace velmokyr::authentication;
using authtest::Served;
using authtest::TestAuthenticationService;

using servicetest::kCallerTrace;

// The parameter is the name of the encoding, handed to Served when a test starts.
class AuthenticationService : public ::testing::TestWithParam<std::string> {};
// Takes the same parameter, for a request built by hand and for a connection that ends under a
// stub.
class AuthenticationServiceEdges : public ::testing::TestWithParam<std::string> {};

TEST_P(AuthenticationService, EveryResultKindArrives) {
  Served served(GetParam());
  const std::string connection = served.remote->getConnection()->getDescription();
  // Stops the test when the connection does not name the requested encoding between commas;
  // otherwise a run over another encoding could pass unnoticed.
  ASSERT_NE(connection.find(", " + GetParam() + ","), std::string::npos) << connection;
  auto stub = served.stub();
  stub->heartbeat();
  EXPECT_EQ(stub->getVersion(), KYRAuthenticationServiceStub::versionTag);

  // The user name mixes a letter outside ASCII with a character above U+FFFF, which needs two
  // units where wchar_t has 16 bits, so a conversion that handles only simple characters shows up.
  const KYRTicket ticket = stub->Login(L"kyr.example", L"env", L"\u00e4lice\U0001F600", L"");
  EXPECT_EQ(ticket.user.entity, 42);
  EXPECT_EQ(ticket.user.environment, L"env");
  EXPECT_EQ(ticket.user.username, L"\u00e4lice\U0001F600");
  EXPECT_EQ(ticket.dnsName, L"kyr.example");
  EXPECT_EQ(ticket.groups, (std::vector<int32_t>{1, 2, 3}));
  // 2^41 has no bits set in its lower 32, so an expiration cut to 32 bits would arrive as 0.
  EXPECT_EQ(ticket.expiration, int64_t{1} << 41);
  EXPECT_EQ(ticket.ticketHash, L"hash:");  // the empty password travelled as an empty text
  EXPECT_TRUE(ticket.mfa_required);

  EXPECT_EQ(stub->RefreshTicket(ticket).sequenceNumber, 1);
  EXPECT_TRUE(stub->IsMFAEnabled(ticket));
  // The expected number follows the length of the text: 4 for "four", and 0 for a null pointer,
  // which must not make the call fail.
  EXPECT_EQ(stub->RemoveEnvironment(ticket, L"four"), 4);
  EXPECT_EQ(stub->RemoveEnvironment(ticket, nullptr), 0);
  EXPECT_EQ(stub->GetQRCodeUri(ticket), L"otpauth://\u00e4lice\U0001F600");
  EXPECT_EQ(stub->GetAllAPIKeyScopes(ticket),
            (std::vector<std::wstring>{L"\u00e4lice\U0001F600", L"publish", L"\u00fcber"}));

  // The empty list comes first: it has to arrive as a list of no elements and bring back an empty
  // result.
  for (const std::vector<int32_t>& entities : {std::vector<int32_t>{}, std::vector<int32_t>{5, 7, 9}}) {
    const std::vector<KYREntInfo> infos = stub->GetEntityInfo(ticket, entities);
    ASSERT_EQ(infos.size(), entities.size());
    for (size_t k = 0; k < infos.size(); ++k) {
      EXPECT_EQ(infos[k].entity, entities[k]);
      EXPECT_EQ(infos[k].name, L"entity " + std::to_wstring(entities[k]));
      // The nested lists differ in length: 5 % 3 = 2, 7 % 3 = 1 and 9 % 3 = 0, so an empty list
      // inside a record is covered as well.
      EXPECT_EQ(infos[k].environment.authorization.size(), static_cast<size_t>(entities[k]) % 3);
    }
  }
}

TEST_P(AuthenticationService, ServerFailuresArriveAsTheirExceptions) {
  Served served(GetParam());
  auto stub = served.stub();
  KYRTicket ticket;
  ticket.ticketHash = L"stale";
  try {
    stub->RefreshTicket(ticket);
    // Reached only when the call returns normally. ADD_FAILURE records the failure without
    // throwing, so no handler below takes it for the expected exception.
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 200);
    EXPECT_STREQ(e.what(), "ticket no longer accepted");
  }
  ticket.ticketHash = L"broken";
  try {
    stub->RefreshTicket(ticket);
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::RemoteNullPointerException& e) {
    // This kind is caught ahead of RemoteException, so that a failure arriving as the wrong type
    // is reported with its text instead of passing the check below.
    ADD_FAILURE() << e.what();
  } catch (const DORVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "store unavailable");
  }
}

TEST_P(AuthenticationService, OneWayLogoutArrivesAndCallsCarryTheCallersTrace) {
  Served served(GetParam());
  auto stub = served.stub();
  KYRTicket ticket;
  // Made before a trace is activated, so the service must note an empty identifier for it.
  stub->IsMFAEnabled(ticket);
  {
    // The token keeps the caller's trace active for the two calls in this block.
    const auto token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(kCallerTrace);
    ASSERT_EQ(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier(), kCallerTrace);
    stub->IsMFAEnabled(ticket);
    stub->Logout(ticket, L"device-1");
  }
  // Logout returns without waiting for the server, so its effect is awaited here for up to ten
  // seconds. The condition is tested under the lock, so a logout that arrived before the wait is
  // not missed.
  std::unique_lock<std::mutex> lock(served.service->mutex);
  ASSERT_TRUE(served.service->changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return !served.service->loggedOutDevice.empty(); }));
  EXPECT_EQ(served.service->loggedOutDevice, L"device-1");
  // One entry for each call in order: the one before the trace, then the two-way and the one-way
  // call inside it.
  EXPECT_EQ(served.service->traces, (std::vector<std::string>{"", kCallerTrace, kCallerTrace}));
}

TEST_P(AuthenticationService, BindingByNameChecksTheVersionTag) {
  Served served(GetParam());
  Common::SmartPtr<DORVI::IObjectRegister> objects(served.client->getRemoteObjectRegister(served.coreUri.c_str(), ""));
  ASSERT_TRUE(objects);
  auto bound = velmokyr::bindService<KYRAuthenticationServiceStub>(*objects);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->IsMFAEnabled(KYRTicket()) == false);

  struct Case {
    std::wstring served;
    bool binds;
  };
  const std::wstring tag = KYRAuthenticationServiceStub::versionTag;
  std::wstring upper = tag;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  // Only the exact tag binds. The comparison heeds case, and a tag without its first character or
  // an empty one is refused.
  const Case cases[] = {{tag, true}, {upper, false}, {tag.substr(1), false}, {L"", false}};
  for (const Case& c : cases) {
    served.service->version = c.served;
    // Both ways out are checked: a return must belong to the binding case, an exception to a
    // refused one, and its message quotes both versions.
    try {
      velmokyr::bindService<KYRAuthenticationServiceStub>(*objects);
      EXPECT_TRUE(c.binds);
    } catch (const DORVI::VersionMismatchException& e) {
      EXPECT_FALSE(c.binds);
      EXPECT_EQ(std::wstring(e.whatW()), L"Remote version ('" + c.served +
                                             L"') for object 'KYRAuthenticationService' does not match the "
                                             L"expected version '" + tag + L"'");
    }
  }
}

// The encoding becomes the suffix of the test name. Such a suffix may hold only letters, digits
// and underscores, which these values keep to.
INSTANTIATE_TEST_SUITE_P(Encodings, AuthenticationService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A stub type for a name the server does not know.
struct UnknownServiceStub {
  using Interface = IKYRAuthenticationService;
  static constexpr const char* registryName = "NoSuchService";
  static constexpr const wchar_t* versionTag = L"0";
  static IKYRAuthenticationService* create(DORVI::IRemoteObject* remote) {
    return KYRAuthenticationServiceStub::create(remote);
  }
};

TEST(ServiceBinding, AnUnknownNameGivesNoStubAndAFailedVersionCallNamesItsCause) {
  Served served("binary");
  Common::SmartPtr<DORVI::IObjectRegister> objects(served.client->getRemoteObjectRegister(served.coreUri.c_str(), ""));
  // An unknown name gives a null pointer, not an exception, so callers have to test the result.
  EXPECT_FALSE(velmokyr::bindService<UnknownServiceStub>(*objects));

  struct CheckCase {
    std::function<std::wstring()> getVersion;
    const char* text;
  };
  // These functions throw in place of a remote getVersion, which reaches both failure branches of
  // checkVersion without a server. Only the time-out is named by its type.
  const CheckCase cases[] = {
      {[]() -> std::wstring { throw DORVI::TimeOutException("invocation request timed out", false); },
       "Unable to determine version for object 'S', due to TimeOutException 'invocation request timed out'"},
      {[]() -> std::wstring { throw DORVI::RemoteException("object no longer exists", false); },
       "Unable to determine version for object 'S', due to exception 'object no longer exists'"},
  };
  for (const CheckCase& c : cases) {
    try {
      velmokyr::checkVersion("S", L"t", c.getVersion);
      ADD_FAILURE() << c.text;
    } catch (const DORVI::VersionMismatchException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace

namespace {

using authtest::Served;
using velmokyr::authentication::KYRTicket;

// A caller that sends no trace group (an older or foreign client) is served all the same, with no trace.
TEST_P(AuthenticationServiceEdges, ARequestWithoutTheTraceGroupIsServed) {
  Served served(GetParam());
  // Number and name must both match the service's method, because the json encodings dispatch on
  // the name.
  static const DORVI::MethodInfo method{32, "IsMFAEnabled"};
  static const char* arguments[] = {"ticket", ""};
  static const char* result[] = {"returnValue", ""};
  struct Handler : DORVI::ICompletionHandler {
    // Starts as false, so that true can come only from the answer.
    bool value = false;
    void onResult(DORVI::IPacketExtractor& e) override {
      e.beginRecord(result);
      e.extractBool(0, value);
      e.endRecord();
    }
  } handler;
  KYRTicket ticket;
  ticket.mfa_required = true;
  {
    // A trace is active while the request is made, yet nothing here writes it into the request;
    // the empty identifier checked below shows that it does not travel by itself.
    const auto token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(kCallerTrace);
    Common::SmartPtr<DORVI::IRemoteRequest> request(served.remote->createRequest(method, &handler, 0));
    DORVI::IPacketInserter& i = request->getPacketInserter();
    i.beginRecord(arguments);
    i.insertRecord(0, ticket);
    i.endRecord();
    request->execute();
  }
  // Relies on execute having handed the answer to the handler before it returned.
  EXPECT_TRUE(handler.value);
  std::lock_guard<std::mutex> guard(served.service->mutex);
  EXPECT_EQ(served.service->traces, std::vector<std::string>{""});
}

TEST_P(AuthenticationServiceEdges, ACallOnAnEndedConnectionRaisesConnectionLost) {
  Served served(GetParam());
  auto stub = served.stub();
  EXPECT_FALSE(stub->IsMFAEnabled(KYRTicket()));
  served.endServer();
  DORVI::IConnection* connection = served.remote->getConnection();
  // The client notices the end of the connection at some later moment, so it is polled every 5 ms,
  // for ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connection->isConnected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(connection->isConnected());
  EXPECT_THROW(stub->IsMFAEnabled(KYRTicket()), DORVI::ConnectionLostException);
  // A one-way call reports the lost connection too, although it waits for no answer.
  EXPECT_THROW(stub->Logout(KYRTicket(), L"d"), DORVI::ConnectionLostException);
}

INSTANTIATE_TEST_SUITE_P(Encodings, AuthenticationServiceEdges, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
