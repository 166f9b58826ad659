#include "session/VelmoKyrSession.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/IConfig.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/PathComponent.h"
#include "program/Loggers.h"
#include "program/ScopedSpans.h"
#include "session/VersionText.h"
#include "tellum/ITelemetryProvider.h"

namespace {

std::string u8(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }

// The ticket's owner as the log names it; never its secret parts.
std::string ticketOwner(const velmokyr::authentication::KYRTicket& ticket) {
  return u8(ticket.dnsName) + "/" + u8(ticket.user.environment) + "/" + u8(ticket.user.username);
}

// The tracer of the session's steps, taken once for the process.
std::unique_ptr<tellum::ISpan> startStepSpan(std::string_view step) {
  static const std::shared_ptr<tellum::ITracer> tracer =
      tellum::ITelemetryProvider::instance().getTracer("VelmoKyrSession", "1.0");
  return startScopedSpan(*tracer, step);
}

[[noreturn]] void notInThisBuild(const char* step) {
  throw std::logic_error(std::string("the session step '") + step + "' is not available");
}

}  // namespace

velmokyr::authentication::KYRTicket decodeTicketBase64Json(DORVI::ICore& core, const std::wstring& text) {
  std::vector<uint8_t> bytes;
  KYRCommon::base64Decode(KYRCommon::wideStringToLocal(text), bytes);
  bytes.push_back(0);
  velmokyr::authentication::KYRTicket ticket;
  core.loadRecord(&ticket, std::vector<unsigned char>(bytes.begin(), bytes.end()), "json");
  return ticket;
}

VelmoKyrSession::VelmoKyrSession(const StartupOptions& options, VelmoSession* instance, Settings settings)
    : options_(options), settings_(settings), instance_(instance) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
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
  removeTemporaryFolder(tempFolder_.path);
  instance_ = nullptr;
  if (settings_.finalPause.count() > 0) std::this_thread::sleep_for(settings_.finalPause);
}

void VelmoKyrSession::connectToBackend() {
  auto span = startStepSpan("connectToBackend");
  const char* cloud = std::getenv("RUNNING_IN_CLOUD");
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

void VelmoKyrSession::obtainTicket() {
  velmokyr::authentication::KYRTicket ticket;
  if (!options_.logonToken.empty()) {
    ticket = authentication_->GetTicketByToken(options_.dnsName.c_str(), options_.logonToken.c_str());
    LOG4CXX_INFO(sessionLogger(), "Retrieved ticket by token from cmd-line; " << ticketOwner(ticket));
  } else {
    ticket = decodeTicketBase64Json(*core_, options_.ticket);
    LOG4CXX_INFO(sessionLogger(), "Retrieved ticket directly from cmd-line; " << ticketOwner(ticket));
  }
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
  if (mode == StartupMode::WebUI || mode == StartupMode::Rest) {
    project_.name = options_.projectName;
    project_.version = options_.projectVersion;
  } else {
    std::vector<velmokyr::session::KYRSessionListEntry> list;
    try {
      list = sessionManager_->RetrieveSessionList(ticket, {options_.sessionId});
    } catch (...) {
      LOG4CXX_ERROR(sessionLogger(),
                    "error while retrieving the session list for session id='" << u8(options_.sessionId) << "'");
      throw;
    }
    if (list.empty()) {
      const std::wstring text = MsgLib::message(1200);
      throw ServiceException(1200, text.c_str(), L"Cannot find any sessions");
    }
    session_ = list.front().session;
    project_ = list.front().project.project;
  }
  const std::string model = "model.name='" + u8(project_.name) + "' model.version='" + u8(project_.version) + "'";
  LOG4CXX_DEBUG(sessionLogger(), "Collect model information");
  try {
    workerSetup_ = publishing_->GetRunDetails(ticket, project_);
  } catch (...) {
    LOG4CXX_ERROR(sessionLogger(), "error while getting run details for " << model);
    throw;
  }
  try {
    const velmokyr::publishing::KYRSessionLimits limits =
        publishing_->GetLimits(ticket, project_, static_cast<int32_t>(mode));
    limits_.memory = limits.memory;
    limits_.cpu = limits.cpu;
  } catch (...) {
    LOG4CXX_ERROR(sessionLogger(), "error while getting limits for " << model);
    throw;
  }
  LOG4CXX_INFO(sessionLogger(), "Session limits: cpu=" << limits_.cpu << ", memory=" << limits_.memory << " MB");
  velmoVersion_ = cloudVersionOverride(parseVelmoVersion(workerSetup_.project.velmo.velmo.name));
  LOG4CXX_INFO(sessionLogger(), "Session is about to run with VELMO version " << velmoVersion_.text());
  clientSetup_ = publishing_->GetClientRunDetails(ticket, project_);
  platformVersion_ = publishing_->GetKyrVersion(ticket.dnsName.c_str());
  // The application's stored id names its folder under the workspace, which is later filled and cleared.
  const std::wstring& storedID = workerSetup_.project.storedID;
  if (!Common::isSafePathComponent(storedID))
    throw std::runtime_error("the application's stored id '" + u8(storedID) + "' is no plain folder name");
  modelFolder_ = workerSetup_.workspace + L"/MODELS/" + storedID;
}

void VelmoKyrSession::createTemporaryFolder() {
  tempFolder_ = ::createTemporaryFolder(modelFolder_, options_.ioSessionId);
}

void VelmoKyrSession::retrieveResources() {
  auto span = startStepSpan("retrieveResources");
  notInThisBuild("retrieveResources");
}
void VelmoKyrSession::patchWebUIResources() { notInThisBuild("patchWebUIResources"); }
void VelmoKyrSession::startWidgetServer() { notInThisBuild("startWidgetServer"); }
std::wstring VelmoKyrSession::constructCommandLine() { notInThisBuild("constructCommandLine"); }
void VelmoKyrSession::openProjectCommandLine(const std::wstring& commandLine) {
  if (!instance_) notInThisBuild("openProjectCommandLine");
  instance_->OpenProjectCommandLine(commandLine.c_str());
}
SessionFinishedState VelmoKyrSession::runServerSession() { notInThisBuild("runServerSession"); }
SessionFinishedState VelmoKyrSession::runVerifySession() { notInThisBuild("runVerifySession"); }
SessionFinishedState VelmoKyrSession::runWebUISession() { notInThisBuild("runWebUISession"); }
SessionFinishedState VelmoKyrSession::runRESTSession() { notInThisBuild("runRESTSession"); }

bool VelmoKyrSession::takeInstance() { return static_cast<bool>(instance_); }
void VelmoKyrSession::closeProject() {
  if (instance_) instance_->CloseProject();
}
void VelmoKyrSession::releaseInstance() { instance_ = nullptr; }

bool VelmoKyrSession::hasSessionManager() { return static_cast<bool>(sessionManager_); }

void VelmoKyrSession::setCurrentState(SessionState state, const std::wstring& message) {
  sessionManager_->SetCurrentState(currentTicket(), session_, static_cast<int32_t>(state), message.c_str());
}

void VelmoKyrSession::interruptSession() { sessionManager_->InterruptSession(currentTicket(), session_); }

bool VelmoKyrSession::hasTicketHash() { return !ticket_.ticketHash.empty(); }

void VelmoKyrSession::refreshTicket() { ticket_ = authentication_->RefreshTicket(ticket_); }
