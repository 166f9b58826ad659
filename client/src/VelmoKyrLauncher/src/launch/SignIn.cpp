/*
 * Signs the user in at the server and stores the ticket for the launch that follows. Both
 * getTicket overloads go through run, which calls signIn, turns whatever it throws into a logged
 * and reported error, and then shuts the core down. signIn binds the authentication service
 * through the object register and takes the password or the domain way, depending on the user
 * name.
 */
#include "launch/SignIn.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "folders/LocalFolders.h"
#include "launch/LauncherCore.h"
#include "signin/DomainSignIn.h"
#include "velmokyr/authentication/Services.h"

namespace KYRConnector {

namespace {

using velmokyr::authentication::KYRTicket;

log4cxx::LoggerPtr signInLoader() { return log4cxx::Logger::getLogger("KYR.Loader"); }

KYRTicket signIn(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
                 const std::wstring& password, IMessenger& messenger,
                 const velmokyr::client::NegotiatorFactory* makeNegotiator) {
  const std::string endpointUtf8 = KYRCommon::wideStringToUtf8(endpoint);
  // The same reading of the endpoint as the server folder's: user information, port and path are no part
  // of the name the server knows itself by.
  const std::wstring host = KYRLauncher::serverHostOf(endpointUtf8);
  const std::string backendUri = endpointUtf8 + "/ws-proxy/backend/";
  // The language is chosen before the first text is looked up for the progress line below.
  MsgLib::selectLanguage(0);
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERAUTH, endpoint.c_str()));

  DORVI::ICore& core = KYRLauncher::launcherCore();
  Common::SmartPtr<DORVI::IObjectRegister> objects(core.getRemoteObjectRegister(backendUri.c_str(), ""));
  if (!objects) throw DORVI::RemoteNullPointerException("could not bind to remote ObjectRegister", false);
  auto authentication = KYRLauncher::narrowService<velmokyr::authentication::KYRAuthenticationServiceStub>(*objects);
  // Null means only that the register does not know the name; a service of another version has
  // already thrown in narrowService.
  if (!authentication) {
    throw ServiceException(KYRMSG_KYRP_STARTERERR, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(),
                           L"Cannot connect to authentication service");
  }
  KYRTicket ticket;
  if (!username.empty()) {
    ticket = authentication->Login(host.c_str(), environment.c_str(), username.c_str(), password.c_str());
  } else if (!endpoint.empty()) {
    // The domain service is looked up in the same register as the authentication service.
    const std::wstring backend = KYRCommon::utf8StringToWide(backendUri);
    // A null pointer selects the overload that brings its own negotiator.
    const bool signedIn = makeNegotiator != nullptr
                              ? velmokyr::client::getDomainTicket(core, backend, ticket, *makeNegotiator)
                              : velmokyr::client::getDomainTicket(core, backend, ticket);
    if (!signedIn) {
      throw ServiceException(KYRMSG_KYRP_STARTERAUTHFAILED,
                             MsgLib::message(KYRMSG_KYRP_STARTERAUTHFAILED, endpoint.c_str()).c_str(), nullptr);
    }
  }
  return ticket;
}

// The holder is set only after signIn has returned, so a failure at any step leaves the earlier
// ticket in it.
bool run(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
         const std::wstring& password, KYRLauncher::Ticket& holder, IMessenger& messenger,
         const velmokyr::client::NegotiatorFactory* makeNegotiator) {
  bool result = false;
  try {
    holder.set(signIn(endpoint, environment, username, password, messenger, makeNegotiator));
    result = true;
  } catch (const DORVI::Exception& e) {
    // ServiceException is caught here too, so its message reaches the user with the error code in
    // it.
    LOG4CXX_ERROR(signInLoader(), e.what());
    messenger.onError(e.whatW());
  } catch (...) {
    // Whatever is not a DORVI exception has no text to show here and is reported as "Application
    // startup error: Unknown".
    const std::wstring text = MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown";
    LOG4CXX_ERROR(signInLoader(), KYRCommon::wideStringToUtf8(text));
    messenger.onError(text);
  }
  try {
    // signIn's stubs and register are already released here. A failing shutdown must not change
    // the result, hence its own try block.
    KYRLauncher::shutdownLauncherCore(true);
  } catch (...) {
  }
  // Success sends no completion, because the launch that follows reports its own end.
  if (!result) messenger.onComplete(false);
  return result;
}

}  // namespace

bool getTicket(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
               const std::wstring& password, KYRLauncher::Ticket& holder, IMessenger& messenger) {
  return run(endpoint, environment, username, password, holder, messenger, nullptr);
}

bool getTicket(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
               const std::wstring& password, KYRLauncher::Ticket& holder, IMessenger& messenger,
               const velmokyr::client::NegotiatorFactory& makeNegotiator) {
  // The factory is passed by address and used only during this call, so a temporary is fine.
  return run(endpoint, environment, username, password, holder, messenger, &makeNegotiator);
}

}  // namespace KYRConnector
