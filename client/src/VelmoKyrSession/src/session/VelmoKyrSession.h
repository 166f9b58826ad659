#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DORVI/ICore.h"
#include "DORVI/IRemoteObjectProvider.h"
#include "common/RefCnt.h"
#include "program/SessionSteps.h"
#include "program/StartupOptions.h"
#include "program/VelmoVersionInfo.h"
#include "session/TemporaryFolder.h"
#include "sync/ClientLibrarySync.h"
#include "velmo/VelmoSession.h"
#include "velmokyr/ServiceSingletons.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/publishing/Records.h"
#include "velmokyr/session/Records.h"

// The session host's central object: the remote-invocation core and the connection to the platform's
// services, the ticket of the session's user, what the information step fetches, and the session's local
// folders. Lives on the main thread; the ticket-refresh thread replaces the ticket under refreshMutex and
// every other reader copies it under that lock (currentTicket).
struct VelmoKyrSessionSettings {
  // The pause after the hosted instance has been let go at the end, so that its threads can finish.
  std::chrono::milliseconds finalPause{std::chrono::seconds(1)};
};

class VelmoKyrSession : public SessionSteps {
public:
  using Settings = VelmoKyrSessionSettings;

  // Builds the core and the object provider on --endpoint; contacts nobody.
  VelmoKyrSession(const StartupOptions& options, VelmoSession* instance, Settings settings = Settings());
  // The refresh thread must have been stopped. Never throws.
  ~VelmoKyrSession() override;

  // Decides cloud or on-premise and makes the five service singletons; contacts nobody.
  void connectToBackend() override;
  // The ticket from --logonToken (through the authentication service) or else from --ticket.
  void obtainTicket();
  // The ticket, then the session, project, run details, limits, versions and the model folder.
  void retrieveInfo() override;
  // Creates the session's temporary folder in the model folder.
  void createTemporaryFolder();

  void retrieveResources() override;
  void patchWebUIResources() override;
  void startWidgetServer() override;
  std::wstring constructCommandLine() override;
  void openProjectCommandLine(const std::wstring& commandLine) override;
  SessionFinishedState runServerSession() override;
  SessionFinishedState runVerifySession() override;
  SessionFinishedState runWebUISession() override;
  SessionFinishedState runRESTSession() override;
  bool takeInstance() override;
  void closeProject() override;
  void releaseInstance() override;

  bool hasSessionManager() override;
  void setCurrentState(SessionState state, const std::wstring& message) override;
  void interruptSession() override;
  std::mutex& refreshMutex() override { return refreshMutex_; }
  bool hasTicketHash() override;
  void refreshTicket() override;

  // Keeps the loaded client library with the synchronisation object registered in it; the destructor hands
  // the object back to the library before either goes.
  void keepClientLibrary(std::unique_ptr<ClientLibrarySync> library) { clientLibrary_ = std::move(library); }

  // A copy of the ticket taken under refreshMutex.
  velmokyr::authentication::KYRTicket currentTicket();

  bool cloud() const { return cloud_; }
  const velmokyr::session::KYRSession& session() const { return session_; }
  const velmokyr::publishing::KYRProject& project() const { return project_; }
  const velmokyr::publishing::KYRWorkerSetup& workerSetup() const { return workerSetup_; }
  const velmokyr::publishing::KYRSessionLimits& limits() const { return limits_; }
  const velmokyr::publishing::KYRClientSetup& clientSetup() const { return clientSetup_; }
  const velmokyr::publishing::KYRVersion& platformVersion() const { return platformVersion_; }
  const VelmoVersionInfo& velmoVersion() const { return velmoVersion_; }
  const std::wstring& modelFolder() const { return modelFolder_; }
  void setModelFolder(const std::wstring& folder) { modelFolder_ = folder; }
  const std::wstring& tempFolderName() const { return tempFolder_.name; }
  const std::wstring& tempFolder() const { return tempFolder_.path; }
  DORVI::ICore& core() { return *core_; }
  // The session manager's singleton (null before connectToBackend), for the synchronisation object.
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessionManager() const {
    return Common::SmartPtr<velmokyr::session::IKYRSessionManagerService>(sessionManager_.get());
  }

private:
  const StartupOptions options_;
  const Settings settings_;
  Common::SmartPtr<VelmoSession> instance_;
  Common::SmartPtr<DORVI::ICore> core_;
  bool cloud_ = false;
  Common::SmartPtr<DORVI::IRemoteObjectProvider> provider_;
  Common::SmartPtr<velmokyr::publishing::KYRPublishingServiceSingleton> publishing_;
  Common::SmartPtr<velmokyr::session::KYRSessionManagerServiceSingleton> sessionManager_;
  Common::SmartPtr<velmokyr::storage::KYRStorageServiceSingleton> storage_;
  Common::SmartPtr<velmokyr::authentication::KYRAuthenticationServiceSingleton> authentication_;
  Common::SmartPtr<velmokyr::server::AccountInfoServiceSingleton> accountInfo_;
  velmokyr::session::KYRSession session_;
  velmokyr::publishing::KYRVersion platformVersion_;
  velmokyr::publishing::KYRClientSetup clientSetup_;
  velmokyr::publishing::KYRProject project_;
  velmokyr::publishing::KYRWorkerSetup workerSetup_;
  velmokyr::publishing::KYRSessionLimits limits_;
  VelmoVersionInfo velmoVersion_{4, 0, 0, 0};
  std::wstring modelFolder_;
  TemporaryFolder tempFolder_;
  // The client library with the synchronisation object registered in it; handed back before either goes.
  std::unique_ptr<ClientLibrarySync> clientLibrary_;
  std::mutex refreshMutex_;
  velmokyr::authentication::KYRTicket ticket_;
};

// The ticket in a Base64 text of its "json" encoding, as --ticket carries it.
velmokyr::authentication::KYRTicket decodeTicketBase64Json(DORVI::ICore& core, const std::wstring& text);
