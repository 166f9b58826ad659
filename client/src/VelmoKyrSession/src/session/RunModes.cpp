// The run modes the road chooses from after the project is open (verify opens none): each reports the
// session as ready, does the mode's work in the hosted modelling system or around it, and says how the
// session ended.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "program/Loggers.h"
#include "session/VelmoKyrSession.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kWorkerInitialization = L"kyr::KYRWorkerInitialization";
constexpr int32_t kWorkerInitializationTimeout = 90000;
constexpr const wchar_t* kWorkerFinalization = L"kyr::KYRWorkerFinalization";
constexpr int32_t kWorkerFinalizationTimeout = 30000;
constexpr const wchar_t* kRestHandler = L"plexa::api::RESTServiceHandler";
constexpr int32_t kRestHandlerTimeout = 180000000;
// The handler's answer that asks for another run, and how many runs it gets at most.
constexpr int32_t kRestRunAgain = -3189;
// The first run counts too, so 4 means one run and at most three repeats.
constexpr int kRestMostRuns = 4;

constexpr const char* kClientLibraryFile = "VelmoKyrClient.dll";

// Callers rely on this never returning: setupSynchronizer() would otherwise go on with an empty
// `library` after its catch block.
[[noreturn]] void startupError(const std::wstring& detail) {
  const std::wstring text = MsgLib::message(1200);
  throw ServiceException(1200, text.c_str(), detail.c_str());
}

// A missing path is a plain false and sets no error. Other failures, such as a denied access, are
// thrown, so that they are not taken for an absent folder.
bool folderExists(const fs::path& path) {
  std::error_code error;
  const bool exists = fs::exists(path, error);
  if (error) throw fs::filesystem_error("exists", path, error);
  return exists;
}

}  // namespace

void VelmoKyrSession::reportReady(const wchar_t* mode) {
  LOG4CXX_INFO(sessionLogger(), "changing state to AS_READY");
  setCurrentState(SessionState::AsReady, mode);
}

// Does nothing when no library is held, as can be the case in a REST session, which does not set
// one up. The library itself stays loaded.
void VelmoKyrSession::dropSynchronizationCallback() {
  if (clientLibrary_) clientLibrary_->silenceCallback();
}

void VelmoKyrSession::setupSynchronizer() {
  // The ticket is passed as a function, so the callback can ask for the current one at each use.
  // It captures `this`, so the session must outlive the callback.
  auto callback = std::make_unique<StarterSynchronizationCallback>(
      sessionManager(), [this] { return currentTicket(); }, session_, settings_.synchronization);
  // The override is written into workerSetup_ itself, so later readers of the path get it as well.
  if (!options_.overrideProjectDllPath.empty()) workerSetup_.projectDllPath = options_.overrideProjectDllPath;
  const std::wstring folder = workerSetup_.projectDllPath;
  LOG4CXX_TRACE(sessionLogger(),
                "Loading '" << kClientLibraryFile << "' using alternate search path '" << KYRCommon::wideStringToUtf8ForLog(folder) << "'");
  // A library held from an earlier run goes first, with the object registered in it.
  synchronizationCallback_ = nullptr;
  clientLibrary_.reset();
  // Built in a local first: if loading or registering throws, both members stay empty and no
  // half-prepared library is kept.
  std::unique_ptr<ClientLibrarySync> library;
  try {
    library = std::make_unique<ClientLibrarySync>(KYRCommon::wideStringToLocal(folder) + "/" + kClientLibraryFile);
  } catch (const ClientLibraryError& e) {
    LOG4CXX_ERROR(sessionLogger(), e.what());
    if (e.missingExport()) startupError(L"KYRSession_SetSynchronizationCallback not found in VelmoKyrClient");
    startupError(L"Cannot load 'VelmoKyrClient.dll' using alternate search path '" + folder + L"'");
  }
  // Taken before the move, which empties `callback`. The pointer owns nothing and is good only
  // while clientLibrary_ holds the library, hence the order of the two resets above.
  StarterSynchronizationCallback* registered = callback.get();
  library->registerCallback(std::move(callback));
  clientLibrary_ = std::move(library);
  synchronizationCallback_ = registered;
}

SessionFinishedState VelmoKyrSession::runServerSession() {
  auto span = startStepSpan("runServerSession");
  // The callback has to be registered before the initialization procedure starts work in the
  // modelling system, since Wait() below depends on what reaches it.
  setupSynchronizer();
  reportReady(L"runServerSession");
  if (!instance_) throw std::logic_error("no hosted modelling system to run the session in");
  instance_->RunProcedure(kWorkerInitialization, kWorkerInitializationTimeout, true);
  const bool finished = synchronizationCallback_->Wait();
  // Silenced on both ways out, before finalization runs. After a time-out the finalization
  // procedure is skipped altogether.
  dropSynchronizationCallback();
  if (!finished) return SessionFinishedState::Timeout;
  instance_->RunProcedure(kWorkerFinalization, kWorkerFinalizationTimeout, true);
  return SessionFinishedState::Finished;
}

SessionFinishedState VelmoKyrSession::runVerifySession() {
  auto span = startStepSpan("runVerifySession");
  reportReady(L"runVerifySession");
  const fs::path main(mainFolder());
  // Either place is enough: with only WebUI directly under the main folder, the first check is
  // false, the second true, and the attribute becomes "true".
  const bool webUI = folderExists(main / "MainProject" / "WebUI") || folderExists(main / "WebUI");
  const std::wstring value = webUI ? L"true" : L"false";
  LOG4CXX_INFO(sessionLogger(), "setting 'isWebUI' to '" << KYRCommon::wideStringToUtf8ForLog(value) << "'");
  // A reference, so the added attribute stays in workerSetup_ after this call, and the update
  // sends the entry's whole attribute list, not just the new pair.
  velmokyr::publishing::KYRProjectEntry& entry = workerSetup_.project;
  velmokyr::server::KeyValuePair attribute;
  attribute.key = L"isWebUI";
  attribute.value = value;
  entry.attributes.push_back(attribute);
  LOG4CXX_INFO(sessionLogger(), "Updating project info with found attributes");
  publishing_->UpdateProjectInfo(currentTicket(), entry.project, entry.description.c_str(),
                                 entry.velmo.velmo.name.c_str(), entry.attributes, entry.authorization,
                                 entry.category.id.c_str());
  return SessionFinishedState::Finished;
}

// Unlike the server session, this one waits for no callback and runs no finalization: it ends when
// the handler's last run returns.
SessionFinishedState VelmoKyrSession::runRESTSession() {
  auto span = startStepSpan("runRESTSession");
  reportReady(L"runRESTSession");
  if (!instance_) throw std::logic_error("no hosted modelling system to run the session in");
  LOG4CXX_INFO(sessionLogger(), "Calling KYRT_LIBID_WORKER_INITIALIZATION");
  instance_->RunProcedure(kWorkerInitialization, kWorkerInitializationTimeout, true);
  int32_t result = 0;
  // Answers of -3189 and then 0 make two runs and end as Finished. Four answers of -3189 use up
  // the runs and leave `result` at -3189, which is reported as Errors.
  for (int run = 0; run < kRestMostRuns; ++run) {
    result = instance_->RunProcedure(kRestHandler, kRestHandlerTimeout, false);
    if (result != kRestRunAgain) break;
  }
  dropSynchronizationCallback();
  // Only a request for yet another run counts as an error here; any other answer, zero or not, is
  // Finished.
  return result == kRestRunAgain ? SessionFinishedState::Errors : SessionFinishedState::Finished;
}
