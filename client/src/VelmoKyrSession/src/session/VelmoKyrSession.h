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
#include "program/ScopedSpans.h"
#include "program/SessionSteps.h"
#include "program/StartupOptions.h"
#include "program/VelmoVersionInfo.h"
#include "session/TemporaryFolder.h"
#include "sync/ClientLibrarySync.h"
#include "sync/StarterSynchronizationCallback.h"
#include "velmo/VelmoSession.h"
#include "velmokyr/ServiceSingletons.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/publishing/Records.h"
#include "velmokyr/session/Records.h"
#include "widget/NodeJSService.h"

// The session host's central object: the remote-invocation core and the connection to the platform's
// services, the ticket of the session's user, what the information step fetches, and the session's local
// folders. Lives on the main thread; the ticket-refresh thread replaces the ticket under refreshMutex and
// every other reader copies it under that lock (currentTicket).
struct VelmoKyrSessionSettings {
  constexpr VelmoKyrSessionSettings() = default;
  constexpr explicit VelmoKyrSessionSettings(std::chrono::milliseconds pause) : finalPause(pause) {}
  // The pause after the hosted instance has been let go at the end, so that its threads can finish.
  std::chrono::milliseconds finalPause{std::chrono::seconds(1)};
  // How long the run modes wait for the hosted model's tasks.
  SynchronizationLimits synchronization;
  // The bounds of the widget server's waits.
  kyrsession::NodeJSBounds widgetServer;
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
  // Loads the client library from the project's library folder (or --overrideProjectDllPath, which then
  // replaces the worker set-up's projectDllPath) and registers a new synchronisation object in it.
  // ServiceException 1200 when the library cannot be loaded or lacks its export.
  void setupSynchronizer();
  // The application's main folder, computed on first use and kept.
  std::wstring mainFolder();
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
  const std::wstring& releaseFolder() const { return releaseFolder_; }
  const std::wstring& packageFile() const { return packageFile_; }
  const std::wstring& cubeListenHost() const { return cubeListenHost_; }
  const std::wstring& cubeListenPort() const { return cubeListenPort_; }
  const std::wstring& webUIListenUri() const { return webUIListenUri_; }
  kyrsession::NodeJSService& widgetServer() { return widgetServer_; }
  // The synchronisation object registered by setupSynchronizer (owned by the client library's holder), or
  // null before.
  StarterSynchronizationCallback* synchronizationCallback() const { return synchronizationCallback_; }
  DORVI::ICore& core() { return *core_; }
  // The session manager's singleton (null before connectToBackend), for the synchronisation object.
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessionManager() const {
    return Common::SmartPtr<velmokyr::session::IKYRSessionManagerService>(sessionManager_.get());
  }

  // Hands null to the client library when it holds a synchronisation object, so that it calls it no more;
  // the object itself stays until the session object goes.
  void dropSynchronizationCallback();

private:
  // The run's state report as the modes make it first.
  void reportReady(const wchar_t* mode);

  StartupOptions options_;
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
  std::wstring releaseFolder_;
  std::wstring modelFolder_;
  std::wstring mainFolder_;
  std::wstring packageFile_;
  TemporaryFolder tempFolder_;
  std::wstring cubeListenHost_;
  std::wstring cubeListenPort_;
  std::wstring webUIListenUri_;
  kyrsession::NodeJSService widgetServer_;
  // The ticket hand-over block the command line names; it goes with the session object.
  std::wstring ticketBlock_;
  StarterSynchronizationCallback* synchronizationCallback_ = nullptr;
  // The client library with the synchronisation object registered in it; handed back before either goes.
  std::unique_ptr<ClientLibrarySync> clientLibrary_;
  std::mutex refreshMutex_;
  velmokyr::authentication::KYRTicket ticket_;
};

// A span of one of the session's steps on the session's tracer, active until it is destroyed.
std::unique_ptr<tellum::ISpan> startStepSpan(std::string_view step);

// The ticket in a Base64 text of its "json" encoding, as --ticket carries it.
velmokyr::authentication::KYRTicket decodeTicketBase64Json(DORVI::ICore& core, const std::wstring& text);
