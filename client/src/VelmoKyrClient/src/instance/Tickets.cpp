// The instance's tickets: sign-in by the first road that applies, the copy every export takes, renewal at
// the server, and the hand-over block. No pass code or ticket ever reaches a log line or an exception text.

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "signin/DomainSignIn.h"
#include "common/Mask.h"
#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

namespace {

// Keeps the instance's own ticket and signs in when there is none or a refresh is asked for.
// getTicket hands out copies, the impersonated task's first, and signIn picks the road: domain,
// master credentials, pass code, then domain again as the last resort. The setters feed those
// roads, while RenewTicket refreshes existing tickets at the server. Tickets, pass code,
// credentials and negotiator factory share ticketMutex_, which is not recursive, so code holding
// it must not call back into methods that take it.
bool present(const DLLInstanceData::Ticket& ticket) { return !ticket.ticketHash.empty(); }

}  // namespace

void TicketRenewer::run() {
  if (instance_.initialized()) instance_.RenewTicket();
}

DLLInstanceData::Ticket DLLInstanceData::getTicket(bool refresh) {
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    if (!refresh && present(impersonationTicket_)) return impersonationTicket_;
    if (!refresh && present(ticket_)) return ticket_;
  }
  bool domain = false;
  // Runs without the mutex, since signIn locks it itself. A sign-in that throws leaves ticket_ as
  // it was. Two threads that both find no ticket may both sign in, and the later store stays.
  const Ticket obtained = signIn(domain);
  std::lock_guard<std::mutex> lock(ticketMutex_);
  ticket_ = obtained;
  if (domain) {
    // The domain decides who signed in: the model sees that user's environment and name.
    parameters_.userData.environment = obtained.user.environment;
    parameters_.userData.userName = obtained.user.username;
  }
  return ticket_;
}

DLLInstanceData::Ticket DLLInstanceData::signIn(bool& domain) {
  std::unique_ptr<MasterCredentials> master;
  std::wstring passCode;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    // An instance whose current ticket came from the domain goes back to the domain, even if
    // master credentials or a pass code are set. The inputs are copied here so that the remote
    // calls below run without the lock.
    domain = ticket_.useAD;
    if (masterCredentials_) master.reset(new MasterCredentials(*masterCredentials_));
    passCode = passCode_;
  }
  if (domain) {
    LOG4CXX_DEBUG(instanceLogger(), "Get domain ticket");
    return domainSignIn();
  }
  if (master) {
    LOG4CXX_DEBUG(instanceLogger(), "Get master ticket (" << KYRCommon::wideStringToUtf8(master->realm) << "/" << KYRCommon::wideStringToUtf8(master->user) << ")");
    Ticket masterTicket;
    try {
      // First of two steps: the master user signs in with its own realm and pass code, then
      // Impersonate turns that ticket into one for the model's environment and user. Failures of
      // either step surface as code 2004.
      masterTicket = getAuthenticationService()->Login(getDnsName().c_str(), master->realm.c_str(),
                                                       master->user.c_str(), master->passCode.c_str());
    } catch (const DORVI::Exception& e) {
      throw DLLException(e.whatW(), 2004);
    }
    LOG4CXX_DEBUG(instanceLogger(), "Get ticket (" << KYRCommon::wideStringToUtf8(environment()) << "/" << KYRCommon::wideStringToUtf8(userName()) << ") using masterTicket");
    try {
      User user;
      user.environment = environment();
      user.username = userName();
      return getAuthenticationService()->Impersonate(masterTicket, user);
    } catch (const DORVI::Exception& e) {
      LOG4CXX_ERROR(instanceLogger(), "Error obtaining user ticket / " << e.what());
      throw DLLException(e.whatW(), 2004);
    }
  }
  if (!passCode.empty()) {
    LOG4CXX_DEBUG(instanceLogger(), "Get ticket (" << KYRCommon::wideStringToUtf8(environment()) << "/" << KYRCommon::wideStringToUtf8(userName()) << ") using password");
    try {
      return getAuthenticationService()->Login(getDnsName().c_str(), environment().c_str(), userName().c_str(),
                                               passCode.c_str());
    } catch (const DORVI::Exception& e) {
      LOG4CXX_ERROR(instanceLogger(), "Error obtaining user ticket / " << e.what());
      throw DLLException(e.whatW(), 2004);
    }
  }
  LOG4CXX_DEBUG(instanceLogger(), "Trying to obtain AD ticket");
  // Tells getTicket to take the user's environment and name from the ticket obtained.
  domain = true;
  return domainSignIn();
}

DLLInstanceData::Ticket DLLInstanceData::domainSignIn() {
  const Common::SmartPtr<DORVI::ICore> core = getCore();
  const std::wstring uri = getServerUri();
  NegotiatorFactory make;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    // Copied so that the factory is used outside the lock; an empty one selects the overload that
    // takes no factory.
    make = negotiatorFactory_;
  }
  Ticket obtained;
  const bool signedIn = make ? getDomainTicket(*core, uri, obtained, make) : getDomainTicket(*core, uri, obtained);
  if (!signedIn) {
    LOG4CXX_ERROR(instanceLogger(), "Error obtaining AD ticket");
    throw DLLException(L"Error obtaining AD ticket", 2004);
  }
  return obtained;
}

void DLLInstanceData::setNegotiatorFactory(NegotiatorFactory make) {
  std::lock_guard<std::mutex> lock(ticketMutex_);
  negotiatorFactory_ = std::move(make);
}

void DLLInstanceData::RenewTicket() {
  try {
    Ticket current;
    {
      std::lock_guard<std::mutex> lock(ticketMutex_);
      current = ticket_;
    }
    if (present(current)) {
      // The remote call works on a copy without the lock, and ticket_ is assigned after it
      // returns, so a failed refresh keeps the old ticket. The handlers below log the failure and
      // do not pass it on.
      const Ticket renewed = getAuthenticationService()->RefreshTicket(current);
      std::lock_guard<std::mutex> lock(ticketMutex_);
      ticket_ = renewed;
    }
    bool impersonating;
    {
      std::lock_guard<std::mutex> lock(ticketMutex_);
      impersonating = present(impersonationTicket_);
    }
    if (impersonating) {
      // The binding first, then the ticket mutex across the refresh: a task that stops impersonating at the
      // same time cannot be undone by this store.
      const ServerLink::AuthenticationService authentication = getAuthenticationService();
      std::lock_guard<std::mutex> lock(ticketMutex_);
      // Asked again under the lock, because the task may have stopped since the first look, which
      // merely saves fetching the binding when nobody impersonates.
      if (present(impersonationTicket_)) impersonationTicket_ = authentication->RefreshTicket(impersonationTicket_);
    }
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "RenewTicket: " << KYRCommon::wideStringToUtf8(e.whatW()));
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "RenewTicket: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "RenewTicket: unknown exception");
  }
}

void DLLInstanceData::setPassCode(const wchar_t* text) {
  // Null keeps the present pass code, whereas an empty text clears it and makes signIn pass over
  // the password road.
  if (text == nullptr) return;
  const std::wstring code(text);
  LOG4CXX_TRACE(instanceLogger(), "setPassCode " << Common::kSecretMask);
  std::lock_guard<std::mutex> lock(ticketMutex_);
  passCode_ = code;
}

void DLLInstanceData::setTicketFromSharedMemory(const std::wstring& name) {
  const Common::SmartPtr<DORVI::ICore> core = getCore();
  Ticket handedOver;
  // Loaded before the lock and before either member changes, so an exception here leaves both as
  // they were. The block's text becomes the pass code, even when it is empty.
  const std::wstring text = KYRCommon::loadTicketFromSharedMemory(*core, name.c_str(), handedOver);
  std::lock_guard<std::mutex> lock(ticketMutex_);
  passCode_ = text;
  ticket_ = handedOver;
}

void DLLInstanceData::setMasterCredentials(const std::wstring& realm, const std::wstring& user,
                                           const std::wstring& passCode) {
  std::unique_ptr<MasterCredentials> made(new MasterCredentials{realm, user, passCode});
  std::lock_guard<std::mutex> lock(ticketMutex_);
  // Replaces earlier credentials but keeps ticket_, so they take effect at the next sign-in, for
  // example through getTicket(true).
  masterCredentials_ = std::move(made);
}

// Signs in first if there is no ticket yet; during an impersonation this is the task's user.
DLLInstanceData::User DLLInstanceData::getCurrentUser() { return getTicket(false).user; }

}  // namespace client
}  // namespace velmokyr
