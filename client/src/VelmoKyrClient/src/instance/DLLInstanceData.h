#pragma once

// The one process-wide state of the client library: start-up parameters and arguments, the
// remote-invocation core, the link to the server (register, service bindings, heartbeat), the user's
// tickets and the last error. Every export reaches the server and the tickets through it.
//
// Ownership: reference counted. The process-wide pointer holds one reference; exports and the library's
// threads take their own for the length of a call (getInstance). releaseInstance clears the pointer first,
// so no thread finds an instance that is being torn down.
//
// Locks, always taken in this order: the instance mutex, the binding mutex (recursive, the link's; also
// guards the core and connectionUri), the ticket mutex (tickets, pass code, DNS name, master credentials).
// Nothing takes an earlier one while holding a later one: every service binding and the core are obtained
// before the ticket mutex is taken.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DORVI/ICore.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/ThreadHelpers.h"
#include "KYRCommon/WorkThread.h"
#include "auth/TokenExchange.h"
#include "common/RefCnt.h"
#include "link/ServerLink.h"
#include "link/TicketSource.h"
#include "signin/Negotiator.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/client/Records.h"
#include "velmokyr/metering/Records.h"
#include "velmokyr/session/Records.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;
// The messaging code stands on the instance: the instance holds the message connection's state and the
// message processor, which the messaging code makes, serves and ends (messaging/InstanceMessaging.cpp).
class IConnection;
class MessagingState;
class MessageProcessor;
struct MessagingStateEnd {
  void operator()(MessagingState* state) const;
};
struct MessageProcessorEnd {
  void operator()(MessageProcessor* processor) const;
};

// Renews the tickets on the process-wide worker thread every 600 s while the library is initialised.
// Holds its instance by address: the instance removes the task from the worker before anything of it is
// torn down, and removal waits for a run under way, so a run never outlives the instance.
class TicketRenewer : public WorkTask {
public:
  explicit TicketRenewer(DLLInstanceData& instance) : instance_(instance) {}
  void run() override;
  int getDelay() override { return kDelaySeconds; }
  std::string getName() override { return "TicketRenewer"; }

  static constexpr int kDelaySeconds = 600;

private:
  DLLInstanceData& instance_;
};

// The sign-in data of an on-behalf-of start.
struct MasterCredentials {
  std::wstring realm;
  std::wstring user;
  std::wstring passCode;
};

class DLLInstanceData : public virtual Common::IRefCnt, public TicketSource, private ServerLinkHost {
public:
  using Ticket = velmokyr::authentication::KYRTicket;
  using User = velmokyr::authentication::KYRUser;

  // The instance; DLLException 2000 "KYR not initialized" when there is none.
  static Common::SmartPtr<DLLInstanceData> getInstance();
  // The instance, or null when there is none (for the library's own threads, which then do nothing).
  static Common::SmartPtr<DLLInstanceData> findInstance();
  // The instance, made when there is none.
  static Common::SmartPtr<DLLInstanceData> getOrCreateInstance();
  // An instance exists and is initialised.
  static bool isInitialized();
  // Clears the process-wide pointer, then drops its reference; the instance is torn down on this thread
  // unless a caller still holds one, in which case the last holder tears it down.
  static void releaseInstance();

  DLLInstanceData();
  ~DLLInstanceData() override;

  void setInitialized() { initialized_ = true; }
  bool initialized() const { return initialized_; }

  // Start-up parameters and arguments: written on the model's thread during KYR_Initialize, read after.
  KYRClientParameters& parameters() { return parameters_; }
  void setArgument(const std::wstring& name, const std::wstring& value) { arguments_[name] = value; }
  bool findArgument(const std::wstring& name, std::wstring& value) const;
  // 1 for a web-UI session, 0 for a hosted session, 2 otherwise; and the session id (or empty).
  int getSessionKind() const;
  std::wstring getSessionId() const;
  // For activity reports: DORVI::UserException 666 when the model name or version argument is missing.
  velmokyr::metering::SessionCharacteristics getSessionCharacteristics() const;

  // Known sessions by id, under the instance mutex. rememberSession keeps a copy (replacing one of the same
  // id). findSession returns the stored copy, asking the session manager first when there is none (retry
  // rule of callWithTicket); the copy lives as long as the instance. DLLException 2014 (message 1413) when
  // the server knows no such session or answers with another one; a connection lost twice is raised as
  // such rather than reported as a missing session.
  void rememberSession(const velmokyr::session::KYRSession& session);
  const velmokyr::session::KYRSession* findSession(const std::wstring& id);

  // The remote-invocation core, made with the library's settings when there is none.
  Common::SmartPtr<DORVI::ICore> getCore();
  void createCore();
  // A caller-made core (null: none) and the URI it reaches the server with (null or empty: the end point of
  // the parameters, and the core is treated as the library's own).
  void setConnection(DORVI::ICore* core, const wchar_t* uri);
  // Ends the message connection (when finalizing, telling the server) and, when finalizing with the
  // library's own core, shuts the core down.
  void shutdownConnection(bool finalizing);

  // The link to the server; the getters of the bound services.
  ServerLink& link() { return *link_; }
  ServerLink::AuthenticationService getAuthenticationService() { return link_->getAuthenticationService(); }
  ServerLink::SessionManagerService getSessionManagerService() { return link_->getSessionManagerService(); }
  ServerLink::MessagingService getMessagingService() { return link_->getMessagingService(); }
  ServerLink::ConfigurationService getConfigurationService() { return link_->getConfigurationService(); }
  ServerLink::StorageService getStorageService() { return link_->getStorageService(); }
  ServerLink::PublishingService getPublishingService() { return link_->getPublishingService(); }
  ServerLink::MeteringService getMeteringService() { return link_->getMeteringService(); }
  ServerLink::ServiceStarterService getServiceStarterService() { return link_->getServiceStarterService(); }
  ServerLink::SessionsUsageService getSessionsUsageService() { return link_->getSessionsUsageService(); }
  ServerLink::AccountInfoService getAccountInfoService() { return link_->getAccountInfoService(); }
  Common::SmartPtr<DORVI::IObjectRegister> getObjectRegister() { return link_->getObjectRegister(); }
  void resetConnection() override { link_->resetConnection(); }
  std::wstring getServerUri() { return link_->getServerUri(); }
  std::wstring getEndPointHostName() { return link_->getEndPointHostName(); }
  // The message connection (see MessagingState): whether one is held, made on first need.
  bool IsConnected();
  void ensureConnected();
  std::shared_ptr<IConnection> getConnection();
  std::wstring getConnectionId();
  void terminateConnection(bool skipServer);
  MessagingState& messaging() { return *messaging_; }
  // The process's message processor over the incoming queue: started once the library is initialised,
  // stopped (its call-back procedure released) when it is finalised or interrupted and before the instance
  // goes. A processor that cannot start is logged: the library then works without received requests.
  MessageProcessor& messageProcessor() { return *processor_; }
  void startMessageProcessing();
  void stopMessageProcessing();

  // The DNS name the sign-in names: the ticket's, else the server's host name; cached once found.
  std::wstring getDnsName();

  // Tickets (see Tickets.cpp). getTicket hands out a copy: the impersonation ticket first unless refresh
  // is asked for; otherwise the user's, obtained first when absent or when refresh is true. Remote calls
  // run without the ticket mutex. Raises DLLException 2004 when a sign-in is refused.
  Ticket getTicket(bool refresh) override;
  // Refreshes both tickets at the server; logs and swallows every failure.
  void RenewTicket();
  void setPassCode(const wchar_t* text);
  // Reads the ticket hand-over block of that name: its ticket (none when it held none) and its text, which
  // becomes the pass code. ServiceException 1516 when there is no such block.
  void setTicketFromSharedMemory(const std::wstring& name);
  void setMasterCredentials(const std::wstring& realm, const std::wstring& user, const std::wstring& passCode);
  User getCurrentUser();
  // The negotiator the domain sign-in uses (empty: the GSS-API one); for tests.
  void setNegotiatorFactory(NegotiatorFactory make);
  // Environment and user name as the model gave them at start-up.
  const std::wstring& environment() const { return parameters_.userData.environment; }
  const std::wstring& userName() const { return parameters_.userData.userName; }

  // The authentication server's bearer tokens (auth/ServiceAccess.cpp). getOBOAuthorizationHeader: the
  // account-wide authorization value ("Bearer <token>"), kept until 5 s before the token's expiry and only
  // for the ticket it was obtained with. getServiceAccess: the address of one web service of the session and
  // the value to send to it. DLLException 2000 for a service that is not one, 2006 for a refused exchange;
  // network and TLS failures as the network library raises them.
  std::string getOBOAuthorizationHeader();
  ServiceAccess getServiceAccess(const std::wstring& service);
  // Where the authentication server listens on the DNS name: "https" (port 443) unless a test names another.
  void setAuthServerPort(const std::string& port);

  // Whether the library runs in the platform's cloud: RUNNING_IN_CLOUD set and not empty, read once.
  bool isRunningInCloud();
  // Impersonated tasks (auth/ImpersonatedTasks.cpp): the credential ("Bearer <JWT>" or an API key) becomes
  // the impersonation ticket that getTicket hands out first. Every failure is logged and gives false, and
  // leaves no impersonation ticket.
  bool StartImpersonatingTask(const std::wstring& credential);
  bool StopImpersonatingTask();
  // The file whose content is the key of the tasks' bearer tokens (default kTaskSecretFile).
  void setTaskSecretFile(const std::string& path);

  void setLastError(int code, const std::wstring& text) { lastError_.setLastError(code, text); }

  // Makes the case file system and registers it with the modelling system (see cases/); the instance keeps
  // it and removes and destroys it when it goes. Nothing is kept when the modelling system lacks the entry
  // point. The registered object (wide or narrow file system), or null.
  void installCaseFileSystem();
  void* caseFileSystem() const { return caseFileSystem_.get(); }
  void getLastError(int& code, std::wstring& text) const { lastError_.get(code, text); }

private:
  // ServerLinkHost: called with the binding mutex held.
  Common::SmartPtr<DORVI::ICore> obtainCore() override;
  std::wstring connectionUri() override;
  std::wstring endPoint() override;

  // Made, ended and closed by the messaging code; the queue is closed so that its waiters are let go.
  static MessagingState* makeMessaging(DLLInstanceData& instance, ServerLink& link);
  static MessageProcessor* makeMessageProcessor(MessagingState& messaging);
  void closeMessaging(bool finalizing);

  // `domain` tells whether the ticket came from a domain sign-in.
  Ticket signIn(bool& domain);
  Ticket domainSignIn();
  Common::SmartPtr<DORVI::ICore> coreLocked();

  std::shared_ptr<void> caseFileSystem_;

  static std::mutex pointerMutex_;
  static Common::SmartPtr<DLLInstanceData> instance_;

  std::atomic<bool> initialized_{false};
  KYRClientParameters parameters_;
  std::map<std::wstring, std::wstring> arguments_;

  // Guarded by the binding mutex.
  Common::SmartPtr<DORVI::ICore> core_;
  bool ownCore_ = false;  // core_ was made by this instance
  std::wstring connectionUri_;
  std::unique_ptr<ServerLink> link_;
  // Made after the link and gone before it: it is the link's message connection hook.
  std::unique_ptr<MessagingState, MessagingStateEnd> messaging_;

  // Guarded by ticketMutex_.
  std::mutex ticketMutex_;
  Ticket ticket_;
  Ticket impersonationTicket_;
  std::unique_ptr<MasterCredentials> masterCredentials_;
  std::wstring passCode_;
  std::wstring dnsName_;
  NegotiatorFactory negotiatorFactory_;

  // The on-behalf-of header cache: the body, when it stops being handed out, and the ticket it belongs to.
  std::mutex oboMutex_;
  std::string oboHeader_;
  std::chrono::system_clock::time_point oboExpiry_;
  std::wstring oboTicketHash_;
  std::string authServerPort_ = "https";  // guarded by oboMutex_
  // -1 not yet known, 0 on premises, 1 cloud.
  std::atomic<int> cloudFlag_{-1};
  std::string taskSecretFile_;  // guarded by ticketMutex_; empty: kTaskSecretFile

  LastError lastError_;
  // Guards sessions_; held across findSession's remote call. Taken before the binding and ticket mutexes.
  HBXThread::MutexControl instanceMutex_;
  std::map<std::wstring, std::unique_ptr<velmokyr::session::KYRSession>> sessions_;
  std::unique_ptr<TicketRenewer> ticketRenewer_;
  // Made after the messaging state, whose incoming queue it shares; stopped before anything goes.
  std::unique_ptr<MessageProcessor, MessageProcessorEnd> processor_;
};

}  // namespace client
}  // namespace velmokyr
