#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnection.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"

namespace {

using namespace velmokyr::authentication;

const char* const kCallerTrace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The server side of the tests: answers from its arguments so that a test sees every argument arrive, and
// notes the trace each call ran under.
class TestAuthenticationService : public KYRAuthenticationServiceSkeleton {
public:
  std::wstring version = KYRAuthenticationServiceStub::versionTag;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> traces;  // the span-context identifier current in each served call, in order
  std::wstring loggedOutDevice;

  std::wstring getVersion() override { return version; }

  KYRTicket Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                  const wchar_t* password) override {
    note();
    KYRTicket ticket;
    ticket.user.entity = 42;
    ticket.user.environment = environment;
    ticket.user.username = username;
    ticket.dnsName = dnsName;
    ticket.groups = {1, 2, 3};
    ticket.expiration = int64_t{1} << 41;
    ticket.ticketHash = std::wstring(L"hash:") + password;
    ticket.mfa_required = true;
    return ticket;
  }
  KYRTicket RefreshTicket(const KYRTicket& ticket) override {
    note();
    if (ticket.ticketHash == L"stale") throw DORVI::UserException(200, "ticket no longer accepted", false);
    if (ticket.ticketHash == L"broken") throw std::runtime_error("store unavailable");
    KYRTicket renewed = ticket;
    renewed.sequenceNumber = ticket.sequenceNumber + 1;
    return renewed;
  }
  std::vector<KYREntInfo> GetEntityInfo(const KYRTicket&, const std::vector<int32_t>& entities) override {
    note();
    std::vector<KYREntInfo> infos(entities.size());
    for (size_t k = 0; k < entities.size(); ++k) {
      infos[k].entity = entities[k];
      infos[k].name = L"entity " + std::to_wstring(entities[k]);
      infos[k].environment.authorization.resize(static_cast<size_t>(entities[k]) % 3);
    }
    return infos;
  }
  std::vector<std::wstring> GetAllAPIKeyScopes(const KYRTicket& ticket) override {
    note();
    return {ticket.user.username, L"publish", L"\u00fcber"};
  }
  bool IsMFAEnabled(const KYRTicket& ticket) override {
    note();
    return ticket.mfa_required;
  }
  int32_t RemoveEnvironment(const KYRTicket&, const wchar_t* environment) override {
    note();
    return static_cast<int32_t>(std::wstring(environment).size());
  }
  std::wstring GetQRCodeUri(const KYRTicket& ticket) override {
    note();
    return L"otpauth://" + ticket.user.username;
  }
  void Logout(const KYRTicket&, const wchar_t* deviceId) override {
    std::lock_guard<std::mutex> guard(mutex);
    traces.push_back(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier());
    loggedOutDevice = deviceId;
    changed.notify_all();
  }

  // Not used by these tests.
  KYREnvInfo AddEnvironment(const KYRTicket&, const wchar_t*, const wchar_t*,
                            const std::vector<KYREntityAuthorization>&) override { return {}; }
  KYREnvInfo UpdateEnvironment(const KYRTicket&, const KYREnvInfo& environment) override { return environment; }
  int32_t AssociateEnvironmentWithDomain(const KYRTicket&, const wchar_t*, const wchar_t*) override { return 0; }
  int32_t AssociateEnvironmentWithSaml(const KYRTicket&, const wchar_t*, const wchar_t*) override { return 0; }
  KYREntInfo AddGroup(const KYRTicket&, const wchar_t*, const wchar_t*, const wchar_t*) override { return {}; }
  int32_t RemoveGroup(const KYRTicket&, const KYRGroup&) override { return 0; }
  int32_t SetMaxUsersInGroup(const KYRTicket&, const KYRGroup&, const int32_t&) override { return 0; }
  KYREntInfo AddUser(const KYRTicket&, const KYRUser&, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return {};
  }
  int32_t UpdatePassword(const KYRTicket&, const KYRUser&, const wchar_t*) override { return 0; }
  KYREntInfo UpdateUserInfo(const KYRTicket&, const KYRUser&, const wchar_t*, const wchar_t*) override { return {}; }
  int32_t RemoveUser(const KYRTicket&, const KYRUser&) override { return 0; }
  int32_t AssociateUserGroup(const KYRTicket&, const KYRUser&, const KYRGroup&) override { return 0; }
  int32_t DisassociateUserGroup(const KYRTicket&, const KYRUser&, const KYRGroup&) override { return 0; }
  KYRTicket Impersonate(const KYRTicket&, const KYRUser&) override { return {}; }
  KYRTicket GetTicketByToken(const wchar_t*, const wchar_t*) override { return {}; }
  std::vector<KYREnvInfo> GetEnvironmentList(const wchar_t*) override { return {}; }
  KYREnvInfo GetEnvironment(const KYRTicket&, const wchar_t*) override { return {}; }
  KYRAPIKeyInfo AddAPIKey(const KYRTicket&, const wchar_t*, const wchar_t*, const std::vector<std::wstring>&) override {
    return {};
  }
  KYRAPIKeyInfo AddAppPublishingAPIKeyForAccount(const KYRTicket&, const wchar_t*, const wchar_t*,
                                                 const wchar_t*) override { return {}; }
  std::vector<KYRAPIKeyInfo> GetAPIKeyList(const KYRTicket&) override { return {}; }
  int32_t RemoveAPIKey(const KYRTicket&, const wchar_t*) override { return 0; }
  int32_t RemoveAppPublishingAPIKeyFromAccount(const KYRTicket&, const wchar_t*, const wchar_t*) override { return 0; }
  KYRTicket FillAPIKeyTicket(const KYRTicket&) override { return {}; }
  void DisableMFA(const KYRTicket&) override {}
  void EnableMFA(const KYRTicket&) override {}
  bool isMFAAuthenticated(const KYRTicket&, const wchar_t*) override { return false; }
  KYRTicket MFALogin(const KYRTicket&, const wchar_t*) override { return {}; }
  std::vector<KYREntInfo> GetEntityList(const KYRTicket&, const wchar_t*, const std::vector<std::wstring>&,
                                        const std::vector<std::wstring>&) override { return {}; }
  std::vector<AuthorizationResult> ApplyAuthorizations(const KYRTicket&, const std::vector<int32_t>&,
                                                       const std::vector<KYREntityAuthorization>&) override {
    return {};
  }

private:
  void note() {
    std::lock_guard<std::mutex> guard(mutex);
    traces.push_back(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier());
  }
};

Common::SmartPtr<DORVI::ICore> makeCore(bool binary, bool json) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(binary);
  config->setJSONAllowed(json);
  config->setInvocationTimeout(10000);
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

// A server core on 127.0.0.1 serving the test service under its registry name, and a client core that
// speaks one encoding: a client offers the encodings it has and the server takes the first it knows, so
// leaving binary and then json out of the client selects the others.
struct Served {
  explicit Served(const std::string& encoding)
      : server(makeCore(true, true)),
        client(makeCore(encoding == "binary", encoding != "rapidjson")),
        service(new TestAuthenticationService()) {
    listen = server->startListenService("tcp://127.0.0.1:0", "");
    server->activate(service.get(), __FILE__, __LINE__);
    server->getObjectRegistrar()->registerObject(KYRAuthenticationServiceStub::registryName, service.get());
    const std::string objectUri = listen->object2uri(service.get());
    coreUri = objectUri.substr(0, objectUri.find('?'));
    remote = client->uri2object(objectUri.c_str(), "");
  }
  ~Served() {
    remote = nullptr;
    client->shutdown(true);
    server->getObjectRegistrar()->unregisterObject(KYRAuthenticationServiceStub::registryName);
    server->deactivate(service.get());
    server->shutdown(true);
  }
  Common::SmartPtr<IKYRAuthenticationService> stub() {
    return Common::SmartPtr<IKYRAuthenticationService>(KYRAuthenticationServiceStub::create(remote.get()));
  }

  Common::SmartPtr<DORVI::ICore> server;
  Common::SmartPtr<DORVI::ICore> client;
  Common::SmartPtr<TestAuthenticationService> service;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
  std::string coreUri;
};

class AuthenticationService : public ::testing::TestWithParam<std::string> {};

TEST_P(AuthenticationService, EveryResultKindArrives) {
  Served served(GetParam());
  const std::string connection = served.remote->getConnection()->getDescription();
  ASSERT_NE(connection.find(", " + GetParam() + ","), std::string::npos) << connection;
  auto stub = served.stub();
  stub->heartbeat();
  EXPECT_EQ(stub->getVersion(), KYRAuthenticationServiceStub::versionTag);

  const KYRTicket ticket = stub->Login(L"kyr.example", L"env", L"\u00e4lice\U0001F600", L"");
  EXPECT_EQ(ticket.user.entity, 42);
  EXPECT_EQ(ticket.user.environment, L"env");
  EXPECT_EQ(ticket.user.username, L"\u00e4lice\U0001F600");
  EXPECT_EQ(ticket.dnsName, L"kyr.example");
  EXPECT_EQ(ticket.groups, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ticket.expiration, int64_t{1} << 41);
  EXPECT_EQ(ticket.ticketHash, L"hash:");  // the empty password travelled as an empty text
  EXPECT_TRUE(ticket.mfa_required);

  EXPECT_EQ(stub->RefreshTicket(ticket).sequenceNumber, 1);
  EXPECT_TRUE(stub->IsMFAEnabled(ticket));
  EXPECT_EQ(stub->RemoveEnvironment(ticket, L"four"), 4);
  EXPECT_EQ(stub->RemoveEnvironment(ticket, nullptr), 0);
  EXPECT_EQ(stub->GetQRCodeUri(ticket), L"otpauth://\u00e4lice\U0001F600");
  EXPECT_EQ(stub->GetAllAPIKeyScopes(ticket),
            (std::vector<std::wstring>{L"\u00e4lice\U0001F600", L"publish", L"\u00fcber"}));

  for (const std::vector<int32_t>& entities : {std::vector<int32_t>{}, std::vector<int32_t>{5, 7, 9}}) {
    const std::vector<KYREntInfo> infos = stub->GetEntityInfo(ticket, entities);
    ASSERT_EQ(infos.size(), entities.size());
    for (size_t k = 0; k < infos.size(); ++k) {
      EXPECT_EQ(infos[k].entity, entities[k]);
      EXPECT_EQ(infos[k].name, L"entity " + std::to_wstring(entities[k]));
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
    ADD_FAILURE() << e.what();
  } catch (const DORVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "store unavailable");
  }
}

TEST_P(AuthenticationService, OneWayLogoutArrivesAndCallsCarryTheCallersTrace) {
  Served served(GetParam());
  auto stub = served.stub();
  KYRTicket ticket;
  stub->IsMFAEnabled(ticket);
  {
    const auto token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(kCallerTrace);
    ASSERT_EQ(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier(), kCallerTrace);
    stub->IsMFAEnabled(ticket);
    stub->Logout(ticket, L"device-1");
  }
  std::unique_lock<std::mutex> lock(served.service->mutex);
  ASSERT_TRUE(served.service->changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return !served.service->loggedOutDevice.empty(); }));
  EXPECT_EQ(served.service->loggedOutDevice, L"device-1");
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
  const Case cases[] = {{tag, true}, {upper, false}, {tag.substr(1), false}, {L"", false}};
  for (const Case& c : cases) {
    served.service->version = c.served;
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
  EXPECT_FALSE(velmokyr::bindService<UnknownServiceStub>(*objects));

  struct CheckCase {
    std::function<std::wstring()> getVersion;
    const char* text;
  };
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
