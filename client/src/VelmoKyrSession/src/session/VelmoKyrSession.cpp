/*
 * Carries one session from its start-up options to a running model: it connects to the platform's
 * services, fetches the ticket and project details, downloads the release and the application, and
 * builds the command line the hosted instance opens. The steps fill members that later steps read,
 * so connectToBackend comes first, then retrieveInfo, then retrieveResources; startWidgetServer,
 * where used, precedes constructCommandLine. The ticket is shared with the refresh thread, so the
 * steps work on copies taken under the mutex. The destructor undoes the set-up, including the
 * ticket block and the temporary folder.
 */
#include "session/VelmoKyrSession.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/IConfig.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "KYRCommon/TicketSupport.h"
#include "application/ApplicationDownload.h"
#include "commandline/ModelCommandLine.h"
#include "commandline/TicketHandOver.h"
#include "guard/WorkerLock.h"
#include "net/URI.h"
#include "release/ModellingSystemRelease.h"
#include "release/StoredFileDownload.h"
#include "webui/WebUIResources.h"
#include "common/PathComponent.h"
#include "program/Loggers.h"
#include "program/ScopedSpans.h"
#include "session/VersionText.h"
#include "tellum/ITelemetryProvider.h"

namespace {

// The ticket's owner as the log names it; never its secret parts.
std::string ticketOwner(const velmokyr::authentication::KYRTicket& ticket) {
  return KYRCommon::wideStringToUtf8ForLog(ticket.dnsName) + "/" + KYRCommon::wideStringToUtf8ForLog(ticket.user.environment) + "/" + KYRCommon::wideStringToUtf8ForLog(ticket.user.username);
}

// Being [[noreturn]], it lets openProjectCommandLine use the instance right after its null check
// without another branch.
[[noreturn]] void notInThisBuild(const char* step) {
  throw std::logic_error(std::string("the session step '") + step + "' is not available");
}

kyrsession::VelmoVersion commandLineVersion(const VelmoVersionInfo& v) { return {v.major, v.minor, v.patch, v.revision}; }

// Every value other than the three named ones becomes Server, so a mode added to StartupMode needs
// its own case here.
kyrsession::StartupMode commandLineMode(StartupMode mode) {
  switch (mode) {
    case StartupMode::Verify: return kyrsession::StartupMode::Verify;
    case StartupMode::WebUI: return kyrsession::StartupMode::WebUI;
    case StartupMode::Rest: return kyrsession::StartupMode::Rest;
    default: return kyrsession::StartupMode::Server;
  }
}

// The package download through the storage service's file retriever.
class StorageFetcher : public kyrsession::PackageFetcher {
public:
  // The service is held by reference and must outlive the fetcher. The ticket is the fetcher's own
  // copy, so a refresh during a download does not alter it.
  StorageFetcher(velmokyr::storage::IKYRStorageService& storage, velmokyr::authentication::KYRTicket ticket)
      : storage_(storage), ticket_(std::move(ticket)) {}
  void fetch(const std::wstring& storedId, const std::filesystem::path& path) override {
    kyrsession::downloadStoredFile(storage_, ticket_, storedId, path);
  }

private:
  velmokyr::storage::IKYRStorageService& storage_;
  const velmokyr::authentication::KYRTicket ticket_;
};

}  // namespace

std::unique_ptr<tellum::ISpan> startStepSpan(std::string_view step) {
  // The tracer of the session's steps, taken once for the process.
  static const std::shared_ptr<tellum::ITracer> tracer =
      tellum::ITelemetryProvider::instance().getTracer("VelmoKyrSession", "1.0");
  return startScopedSpan(*tracer, step);
}

velmokyr::authentication::KYRTicket decodeTicketBase64Json(DORVI::ICore& core, const std::wstring& text) {
  std::vector<uint8_t> bytes;
  KYRCommon::base64Decode(KYRCommon::wideStringToLocal(text), bytes);
  // The decoded bytes carry no terminator; the added zero ends the JSON text as it would a C
  // string.
  bytes.push_back(0);
  velmokyr::authentication::KYRTicket ticket;
  core.loadRecord(&ticket, std::vector<unsigned char>(bytes.begin(), bytes.end()), "json");
  return ticket;
}

VelmoKyrSession::VelmoKyrSession(const StartupOptions& options, VelmoSession* instance, Settings settings)
    : options_(options), settings_(settings), instance_(instance), widgetServer_(settings.widgetServer) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  // The values are set before createInstance because the core is built from this config.
  config->setInvocationTimeout(60000);
  config->setReactorDeadSocketCheckInterval(0);
  config->setHeartbeatInvokeTimeout(10000);
  config->setHeartbeatPollDelay(15000);
  config->setSocketBufferSize(0x100000);
  core_ = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
  const std::string endpoint = KYRCommon::wideStringToLocal(options_.endpoint);
  provider_ = Common::SmartPtr<DORVI::IRemoteObjectProvider>(
      DORVI::IRemoteObjectProvider::createDefaultProvider(core_.get(), endpoint.c_str(), ""));
}

VelmoKyrSession::~VelmoKyrSession() {
  try {
    // The object is handed back to the client library before it is deleted, then the library goes.
    clientLibrary_.reset();
    // The service singletons were made on a provider that belongs to this core, so they are let go
    // before the core is shut down.
    accountInfo_ = nullptr;
    publishing_ = nullptr;
    sessionManager_ = nullptr;
    storage_ = nullptr;
    authentication_ = nullptr;
    if (core_) core_->shutdown(false);
    core_ = nullptr;
  } catch (const std::exception& e) {
    LOG4CXX_WARN(sessionLogger(), "error while ending the session's connection: " << e.what());
  } catch (...) {
    LOG4CXX_WARN(sessionLogger(), "unknown error while ending the session's connection");
  }
  // The block holds the ticket: it is not left behind for the life of the machine, as the program ends
  // without the library's exit handlers.
  if (!ticketBlock_.empty()) {
    // The block has a handler of its own, so a failure while closing the connection does not keep
    // the ticket from being released or the folder from being removed.
    try {
      KYRCommon::releaseTicketSharedMemory(ticketBlock_.c_str());
    } catch (...) {
      LOG4CXX_WARN(sessionLogger(), "unable to release the ticket hand-over block");
    }
  }
  // The path is empty when the run ended before retrieveResources created the folder; then nothing
  // is deleted.
  removeTemporaryFolder(tempFolder_.path);
  // Members are destroyed only after this body, so the explicit reset is what puts the release of
  // the instance ahead of the pause.
  instance_ = nullptr;
  if (settings_.finalPause.count() > 0) std::this_thread::sleep_for(settings_.finalPause);
}

void VelmoKyrSession::connectToBackend() {
  auto span = startStepSpan("connectToBackend");
  const char* cloud = std::getenv("RUNNING_IN_CLOUD");
  // Only presence of text counts: an unset or empty variable means on-premise, while any other
  // value, even "0", means cloud.
  cloud_ = cloud != nullptr && cloud[0] != '\0';
  LOG4CXX_INFO(sessionLogger(),
               std::string(cloud_ ? "running in cloud environment" : "running in on-premise environment"));
  publishing_ = new velmokyr::publishing::KYRPublishingServiceSingleton("KYRPublishingService", provider_.get());
  sessionManager_ =
      new velmokyr::session::KYRSessionManagerServiceSingleton("KYRSessionManagerService", provider_.get());
  storage_ = new velmokyr::storage::KYRStorageServiceSingleton("KYRStorageService", provider_.get());
  authentication_ =
      new velmokyr::authentication::KYRAuthenticationServiceSingleton("KYRAuthenticationService", provider_.get());
  accountInfo_ = new velmokyr::server::AccountInfoServiceSingleton("KYRAccountInfoService", provider_.get());
}

// A logon token wins when both a token and a ticket are given. The token path calls
// authentication_, so connectToBackend must have run.
void VelmoKyrSession::obtainTicket() {
  velmokyr::authentication::KYRTicket ticket;
  if (!options_.logonToken.empty()) {
    ticket = authentication_->GetTicketByToken(options_.dnsName.c_str(), options_.logonToken.c_str());
    LOG4CXX_INFO(sessionLogger(), "Retrieved ticket by token from cmd-line; " << ticketOwner(ticket));
  } else {
    ticket = decodeTicketBase64Json(*core_, options_.ticket);
    LOG4CXX_INFO(sessionLogger(), "Retrieved ticket directly from cmd-line; " << ticketOwner(ticket));
  }
  // The lock is taken only for the assignment, so the remote call or the decoding above never
  // holds up a thread that wants the ticket.
  std::lock_guard<std::mutex> hold(refreshMutex_);
  ticket_ = std::move(ticket);
}

velmokyr::authentication::KYRTicket VelmoKyrSession::currentTicket() {
  std::lock_guard<std::mutex> hold(refreshMutex_);
  return ticket_;
}

void VelmoKyrSession::retrieveInfo() {
  auto span = startStepSpan("retrieveInfo");
  obtainTicket();
  const velmokyr::authentication::KYRTicket ticket = currentTicket();
  const StartupMode mode = options_.startupMode;
  // These two modes take the project from the options and ask for no session, so session_ keeps
  // its default value. The other modes look up the session id and take both session and project
  // from the answer.
  if (mode == StartupMode::WebUI || mode == StartupMode::Rest) {
    project_.name = options_.projectName;
    project_.version = options_.projectVersion;
  } else {
    std::vector<velmokyr::session::KYRSessionListEntry> list;
    try {
      list = sessionManager_->RetrieveSessionList(ticket, {options_.sessionId});
    } catch (...) {
      LOG4CXX_ERROR(sessionLogger(),
                    "error while retrieving the session list for session id='" << KYRCommon::wideStringToUtf8ForLog(options_.sessionId) << "'");
      throw;
    }
    if (list.empty()) {
      const std::wstring text = MsgLib::message(1200);
      throw ServiceException(1200, text.c_str(), L"Cannot find any sessions");
    }
    // One id was asked for, so only the first entry is used.
    session_ = list.front().session;
    project_ = list.front().project.project;
  }
  const std::string model = "model.name='" + KYRCommon::wideStringToUtf8ForLog(project_.name) + "' model.version='" + KYRCommon::wideStringToUtf8ForLog(project_.version) + "'";
  LOG4CXX_DEBUG(sessionLogger(), "Collect model information");
  try {
    workerSetup_ = publishing_->GetRunDetails(ticket, project_);
  } catch (...) {
    LOG4CXX_ERROR(sessionLogger(), "error while getting run details for " << model);
    throw;
  }
  try {
    // The mode goes to the service as its number, so renumbering StartupMode would change which
    // limits are requested.
    const velmokyr::publishing::KYRSessionLimits limits =
        publishing_->GetLimits(ticket, project_, static_cast<int32_t>(mode));
    limits_.memory = limits.memory;
    limits_.cpu = limits.cpu;
  } catch (...) {
    LOG4CXX_ERROR(sessionLogger(), "error while getting limits for " << model);
    throw;
  }
  LOG4CXX_INFO(sessionLogger(), "Session limits: cpu=" << limits_.cpu << ", memory=" << limits_.memory << " MB");
  // This is the version after cloudVersionOverride, whereas retrieveResources hands on the release
  // name as the service gave it; the two need not agree.
  velmoVersion_ = cloudVersionOverride(parseVelmoVersion(workerSetup_.project.velmo.velmo.name));
  LOG4CXX_INFO(sessionLogger(), "Session is about to run with VELMO version " << velmoVersion_.text());
  clientSetup_ = publishing_->GetClientRunDetails(ticket, project_);
  platformVersion_ = publishing_->GetKyrVersion(ticket.dnsName.c_str());
  // The application's stored id names its folder under the workspace, which is later filled and cleared.
  const std::wstring& storedID = workerSetup_.project.storedID;
  if (!Common::isSafePathComponent(storedID))
    throw std::runtime_error("the application's stored id '" + KYRCommon::wideStringToUtf8ForLog(storedID) + "' is no plain folder name");
  // With workspace "/w" and stored id "123" this gives "/w/MODELS/123". The temporary folder is
  // later created in it.
  modelFolder_ = workerSetup_.workspace + L"/MODELS/" + storedID;
}

void VelmoKyrSession::createTemporaryFolder() {
  // The leading :: selects the free function; without it the name would find this member, which
  // takes no arguments.
  tempFolder_ = ::createTemporaryFolder(modelFolder_, options_.ioSessionId);
}

void VelmoKyrSession::retrieveResources() {
  auto span = startStepSpan("retrieveResources");
  // One copy of the ticket serves both downloads, even if the refresh thread replaces the original
  // meanwhile.
  const velmokyr::authentication::KYRTicket ticket = currentTicket();
  const std::filesystem::path workspace(workerSetup_.workspace);
  const KYRCommon::WorkerLockSettings locks = KYRCommon::WorkerLockSettings::forWorkspace(workspace);
  {
    // Each step has its own block so that its span ends before the next one begins.
    auto step = startStepSpan("retrieveVELMO");
    kyrsession::ReleaseContext release;
    release.workspace = workspace;
    release.velmo = workerSetup_.project.velmo;
    release.ticket = ticket;
    release.storage = storage_.get();
    release.locks = locks;
    // Answers false when there is no hosted instance. The lambda captures this, so it must not be
    // kept beyond the session object.
    release.loadEngine = [this](const std::string& folder) {
      return instance_ && instance_->loadVelmoDLL(folder.c_str());
    };
    releaseFolder_ = kyrsession::retrieveVELMO(release).wstring();
  }
  {
    auto step = startStepSpan("retrieveMODEL");
    kyrsession::ApplicationSetup application;
    application.modelFolder = modelFolder_;
    application.storedId = workerSetup_.project.storedID;
    application.velmoKyrLibrary = workerSetup_.velmoKyrLibrary;
    application.velmoVersion = workerSetup_.project.velmo.velmo.name;
    application.platformVersion = platformVersion_;
    application.locks = locks;
    StorageFetcher fetcher(*storage_, ticket);
    packageFile_ = kyrsession::retrieveMODEL(application, fetcher).wstring();
  }
  // Comes last, so a failed download leaves tempFolder_ empty and the destructor with no folder to
  // delete.
  createTemporaryFolder();
}

std::wstring VelmoKyrSession::mainFolder() {
  // The result is kept, so the first call has to come after retrieveInfo; a path built from blank
  // set-up fields would otherwise stay for the whole run.
  if (mainFolder_.empty()) mainFolder_ = kyrsession::mainFolder(workerSetup_.workspace, workerSetup_.project.storedID);
  return mainFolder_;
}

void VelmoKyrSession::patchWebUIResources() {
  auto span = startStepSpan("patchWebUIResources");
  // Without a patch id there is nothing to do, and neither the main folder nor the ticket is
  // touched.
  if (workerSetup_.webuiResourcePatchId.empty()) return;
  LOG4CXX_INFO(sessionLogger(), "Patching WebUI resources");
  kyrsession::WebUIPatchContext context;
  context.mainFolder = mainFolder();
  // The temporary folder exists only after retrieveResources, so patching has to follow it.
  context.tempFolder = tempFolder_.path;
  context.velmoVersion = velmoVersion_;
  context.patchId = workerSetup_.webuiResourcePatchId;
  context.serviceName = workerSetup_.project.velmo.velmo.serviceName;
  context.ticket = currentTicket();
  context.storage = storage_.get();
  context.locks = KYRCommon::WorkerLockSettings::forWorkspace(std::filesystem::path(workerSetup_.workspace));
  kyrsession::patchWebUIResources(context);
}

void VelmoKyrSession::startWidgetServer() {
  auto span = startStepSpan("startWidgetServer");
  LOG4CXX_TRACE(sessionLogger(), "starting widget server");
  kyrsession::checkWebUIRelease(velmoVersion_);
  cubeListenHost_ = L"127.0.0.1";
  cubeListenPort_ = std::to_wstring(
      kyrsession::getFreePort(KYRCommon::wideStringToLocal(cubeListenHost_), KYRCommon::wideStringToLocal(cubeListenPort_)));
  // Decides who listens on the address from the options. Without a widget server the model gets
  // that address itself; otherwise the widget server takes it and the model gets the loopback
  // address set further down.
  if (!kyrsession::needsWidgetServer(velmoVersion_)) {
    LOG4CXX_INFO(sessionLogger(), "Detected VELMO version without embedded webserver, not starting widget server / fakenode");
    webUIListenUri_ = options_.listenUri;
    return;
  }
  const std::filesystem::path release(releaseFolder_);
  // The override moves only the server's own scripts, its log configuration and its Bin folder;
  // the client files still come from the release.
  const std::filesystem::path widgetFolder =
      options_.widgetServerFolder.empty() ? release : std::filesystem::path(options_.widgetServerFolder);
  // The default is written into options_, so it outlasts this call.
  if (options_.projectId.empty()) options_.projectId = L"1";
  const net::URI listen = net::URI::FromString(KYRCommon::wideStringToLocal(options_.listenUri));
  const std::string host = listen.getHost();
  const std::wstring main = mainFolder();
  std::map<std::wstring, std::wstring> settings;
  // A listen address without a host becomes "*".
  settings[L"ws.host"] = host.empty() ? L"*" : KYRCommon::localStringToWide(host);
  settings[L"ws.port"] = std::to_wstring(listen.getPort());
  settings[L"ws.client.root"] = (release / "WebUI").wstring();
  settings[L"ws.client.app"] = L"boot/webapp.html";
  settings[L"ws.storage.path"] = (std::filesystem::path(main) / "WebUI").wstring();
  settings[L"ws.storage.temp"] = tempFolder_.path;
  settings[L"ws.mode"] = L"server";
  settings[L"ws.kyr.project.id"] = options_.projectId;
  settings[L"ws.kyr.project.name"] = options_.projectName;
  settings[L"ws.kyr.project.version"] = options_.projectVersion;
  // This is the ticket as it stands now; a later refresh replaces ticket_ but not this setting.
  settings[kyrsession::kWidgetTicketSetting] = KYRCommon::localStringToWide(KYRCommon::encodeTicketBase64Json(*core_, currentTicket()));
  settings[L"ws.kyr.token.refreshInterval"] = L"180";
  settings[L"ws.kyr.storage.uri"] = options_.endpoint;
  settings[L"ws.project.path"] = main;
  settings[L"cs.engine.uri"] = cubeListenHost_ + L":" + cubeListenPort_;
  settings[L"logconffilepath"] = (widgetFolder / "WebUIService" / "logia.json").wstring();
  webUIListenUri_ = L"tcp://127.0.0.1";
  std::error_code error;
  // The working directory belongs to the whole process, so relative paths used anywhere resolve
  // against the main folder from here on. If the change fails, the server is not started.
  std::filesystem::current_path(main, error);
  if (error) throw std::filesystem::filesystem_error("current_path(const path&)", main, error);
  widgetServer_.start((widgetFolder / "WebUIService" / "src" / "launch.js").wstring(), settings,
                      (widgetFolder / "Bin").wstring());
}

std::wstring VelmoKyrSession::constructCommandLine() {
  auto span = startStepSpan("constructCommandLine");
  const velmokyr::authentication::KYRTicket ticket = currentTicket();
  kyrsession::CommandLineInputs in;
  in.mode = commandLineMode(options_.startupMode);
  in.sessionId = options_.sessionId;
  in.projectName = options_.projectName;
  in.projectVersion = options_.projectVersion;
  in.listenUri = options_.listenUri;
  in.endpoint = options_.endpoint;
  in.sessionCallback = options_.sessionCallback;
  in.idleSessionTimeout = options_.idleSessionTimeout;
  // Environment and user name come from the ticket, not from the options.
  in.environment = ticket.user.environment;
  in.username = ticket.user.username;
  in.cloud = cloud_;
  in.velmoVersion = commandLineVersion(velmoVersion_);
  in.cpu = limits_.cpu;
  in.projectArguments = workerSetup_.projectArguments;
  in.velmoKyrLibrary = workerSetup_.velmoKyrLibrary;
  in.workerProjectName = workerSetup_.project.project.name;
  in.workerProjectVersion = workerSetup_.project.project.version;
  in.modelFolder = modelFolder_;
  in.packageFile = packageFile_;
  in.tempFolder = tempFolder_.path;
  in.cubeListenHost = cubeListenHost_;
  // The port text is empty when startWidgetServer has not run, and std::stoi would throw on it, so
  // 0 stands for "no port".
  in.cubeListenPort = cubeListenPort_.empty() ? 0 : std::stoi(cubeListenPort_);
  in.webUIListenUri = webUIListenUri_;
  const std::vector<std::wstring> arguments =
      kyrsession::constructCommandLine(in, [&] {
        // The ticket is stored only if the builder calls this function. The name goes into the
        // member first, so the destructor can release the block even if building the command line
        // fails afterwards.
        ticketBlock_ = kyrsession::storeTicketForModel(*core_, ticket);
        return ticketBlock_;
      });
  // The library folder gains its toolset folder for every later reader.
  workerSetup_.velmoKyrLibrary = in.velmoKyrLibrary;
  return kyrsession::commandLineText(arguments);
}

void VelmoKyrSession::openProjectCommandLine(const std::wstring& commandLine) {
  if (!instance_) notInThisBuild("openProjectCommandLine");
  instance_->OpenProjectCommandLine(commandLine.c_str());
}

// Takes nothing despite its name: it only tells whether an instance is still held.
bool VelmoKyrSession::takeInstance() { return static_cast<bool>(instance_); }
void VelmoKyrSession::closeProject() {
  if (instance_) instance_->CloseProject();
}
// Afterwards takeInstance answers false, closeProject does nothing and openProjectCommandLine
// throws.
void VelmoKyrSession::releaseInstance() { instance_ = nullptr; }

// True from connectToBackend until the destructor drops the services; setCurrentState and
// interruptSession use the pointer unchecked, so ask this first.
bool VelmoKyrSession::hasSessionManager() { return static_cast<bool>(sessionManager_); }

void VelmoKyrSession::setCurrentState(SessionState state, const std::wstring& message) {
  // currentTicket locks refreshMutex_ and frees it before the remote call. The mutex is not
  // recursive, so a caller already holding refreshMutex() would deadlock here; the same goes for
  // interruptSession.
  sessionManager_->SetCurrentState(currentTicket(), session_, static_cast<int32_t>(state), message.c_str());
}

void VelmoKyrSession::interruptSession() { sessionManager_->InterruptSession(currentTicket(), session_); }

// Reads ticket_ without locking, as does refreshTicket, so the caller holds refreshMutex() around
// both.
bool VelmoKyrSession::hasTicketHash() { return !ticket_.ticketHash.empty(); }

// If the service call throws, the assignment does not happen and the old ticket stays in place.
void VelmoKyrSession::refreshTicket() { ticket_ = authentication_->RefreshTicket(ticket_); }
