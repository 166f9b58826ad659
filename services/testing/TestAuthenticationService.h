/*
 * Answers authentication calls with values built from their arguments, so a test can compare the
 * reply with what it sent. The handlers from Login to Logout also record the current span-context
 * identifier, under a mutex that tests reading the records share. Served joins a listening server
 * core to a client core that resolves the service's URI, and stub() wraps the resolved remote
 * object for typed calls. Teardown runs from the client inwards: the remote object is released and
 * the client shut down before the service is withdrawn.
 */
#pragma once

// A served authentication service for the tests and the benchmark, and the two cores on 127.0.0.1 that
// serve and call it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteObject.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/authentication/Services.h"

namespace authtest {

using namespace velmokyr::authentication;

// The server side of the tests: answers from its arguments so that a test sees every argument arrive, and
// notes the trace each call ran under.
class TestAuthenticationService : public KYRAuthenticationServiceSkeleton {
public:
  // What getVersion() reports. It starts as the generated stub's own tag, and a test may overwrite
  // it to pose as another version. It is read without the mutex, so change it only while no call
  // is running.
  std::wstring version = KYRAuthenticationServiceStub::versionTag;

  // Guards traces and loggedOutDevice, which served calls write while a test may be reading them.
  // Hold it for reads too.
  std::mutex mutex;
  // Signalled by Logout alone. note() adds its trace without a signal, so waiting here for another
  // call's trace would not be woken by that call.
  std::condition_variable changed;
  std::vector<std::string> traces;  // the span-context identifier current in each served call, in order
  // The device of the latest Logout, empty until the first. Logout returns nothing, so this is
  // where its argument becomes visible.
  std::wstring loggedOutDevice;

  std::wstring getVersion() override { return version; }

  // Each argument comes back in the ticket, the password inside the hash: "pw" gives "hash:pw".
  // The remaining fields are fixed values a test can expect.
  KYRTicket Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                  const wchar_t* password) override {
    note();
    KYRTicket ticket;
    ticket.user.entity = 42;
    ticket.user.environment = environment;
    ticket.user.username = username;
    ticket.dnsName = dnsName;
    ticket.groups = {1, 2, 3};
    // 2199023255552, too large for 32 bits, so narrowing anywhere on the way would change it. The
    // shift needs the 64-bit one, because shifting a 32-bit int by 41 is undefined.
    ticket.expiration = int64_t{1} << 41;
    ticket.ticketHash = std::wstring(L"hash:") + password;
    ticket.mfa_required = true;
    return ticket;
  }
  // The ticket's hash picks the outcome: "stale" throws the library's UserException, "broken" a
  // plain standard exception, and other hashes return a copy whose sequence number is one higher,
  // 7 becoming 8. The trace is noted first, so failing calls leave one as well.
  KYRTicket RefreshTicket(const KYRTicket& ticket) override {
    note();
    if (ticket.ticketHash == L"stale") throw DORVI::UserException(200, "ticket no longer accepted", false);
    if (ticket.ticketHash == L"broken") throw std::runtime_error("store unavailable");
    KYRTicket renewed = ticket;
    renewed.sequenceNumber = ticket.sequenceNumber + 1;
    return renewed;
  }
  // Gives one entry per requested id, in the same order and with duplicates kept; an empty request
  // gives an empty list.
  std::vector<KYREntInfo> GetEntityInfo(const KYRTicket&, const std::vector<int32_t>& entities) override {
    note();
    std::vector<KYREntInfo> infos(entities.size());
    for (size_t k = 0; k < entities.size(); ++k) {
      infos[k].entity = entities[k];
      infos[k].name = L"entity " + std::to_wstring(entities[k]);
      // Varies the nested list's length: ids 3, 4 and 5 get 0, 1 and 2 authorizations. Casting
      // before the remainder keeps the size below 3 for negative ids too, where a signed remainder
      // of -1 would become a huge size.
      infos[k].environment.authorization.resize(static_cast<size_t>(entities[k]) % 3);
    }
    return infos;
  }
  // The first scope echoes the ticket's user, and the last holds a letter outside ASCII, so the
  // reply also exercises wide text.
  std::vector<std::wstring> GetAllAPIKeyScopes(const KYRTicket& ticket) override {
    note();
    return {ticket.user.username, L"publish", L"\u00fcber"};
  }
  bool IsMFAEnabled(const KYRTicket& ticket) override {
    note();
    return ticket.mfa_required;
  }
  // The length of the name serves as the result: "env" returns 3.
  int32_t RemoveEnvironment(const KYRTicket&, const wchar_t* environment) override {
    note();
    return static_cast<int32_t>(std::wstring(environment).size());
  }
  std::wstring GetQRCodeUri(const KYRTicket& ticket) override {
    note();
    return L"otpauth://" + ticket.user.username;
  }
  // Takes the lock itself instead of calling note(), which would lock the same non-recursive mutex
  // again. Trace and device are set under one lock, so a woken waiter finds both.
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
  // Must run inside the served call, since it reads the identifier current at that moment, and
  // without the mutex held.
  void note() {
    std::lock_guard<std::mutex> guard(mutex);
    traces.push_back(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier());
  }
};

inline Common::SmartPtr<DORVI::ICore> makeCore(bool binary, bool json) {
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
  // "binary" allows both encodings on the client, "rapidjson" allows neither, and other text, such
  // as "json", allows JSON only. Unknown names are not rejected.
  explicit Served(const std::string& encoding)
      : server(makeCore(true, true)),
        client(makeCore(encoding == "binary", encoding != "rapidjson")),
        service(new TestAuthenticationService()) {
    // Port 0 lets the system choose a free port, so the real address is known only from the
    // listening service afterwards.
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
    endServer();
  }
  // Ends the serving side (once), which ends the client's connection to it.
  void endServer() {
    if (serverEnded) return;
    // Set before the steps below, so that if one throws, the destructor does not run them a second
    // time.
    serverEnded = true;
    // Undoes the constructor's steps in reverse: the name, then the object, then the listener, and
    // the core last.
    server->getObjectRegistrar()->unregisterObject(KYRAuthenticationServiceStub::registryName);
    server->deactivate(service.get());
    listen->close();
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
  bool serverEnded = false;
};

}  // namespace authtest
