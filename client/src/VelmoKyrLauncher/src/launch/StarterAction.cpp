/*
 * Launches the modelling system for one model of a KYR server. runSteps prepares the local
 * folders, reads the run details from the publishing service, brings the program, the application
 * and the client library up to date, and updates the library references in the unpacked
 * application. It then puts the ticket into a hand-over block, shuts the core down and starts the
 * program, which picks the ticket up by the block's name. runStarterAction wraps these steps: it
 * owns the block, reports an exception as an error and closes with onComplete.
 */
#include "launch/StarterAction.h"

#include <log4cxx/logger.h>

#include <filesystem>
#include <memory>

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "download/FetchSteps.h"
#include "transfer/FileTransfer.h"
#include "folders/LocalFolders.h"
#include "launch/LauncherCore.h"
#include "reference/KyrLibraryUpdate.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/publishing/Services.h"
#include "velmokyr/storage/Services.h"

namespace KYRLauncher {

namespace {

namespace fs = std::filesystem;
using velmokyr::authentication::KYRTicket;

log4cxx::LoggerPtr starterActionLoader() { return log4cxx::Logger::getLogger("KYR.Loader"); }

// Byte progress of the storage downloads, as a percentage.
class StarterProgressNotifier final : public velmokyr::client::ProgressNotifier {
public:
  // The messenger is held by reference and must outlive the notifier; the same holds for
  // ProgressLines below.
  explicit StarterProgressNotifier(KYRConnector::IMessenger& messenger) : messenger_(messenger) {}
  void setProgress(int percent) override { messenger_.progress(percent); }

private:
  KYRConnector::IMessenger& messenger_;
};

// Progress texts of the reference update, one line each.
class ProgressLines final : public kyrtools::reference::ProgressFn {
public:
  explicit ProgressLines(KYRConnector::IMessenger& messenger) : messenger_(messenger) {}
  void operator()(const wchar_t* text) override { messenger_.onProgress(text); }

private:
  KYRConnector::IMessenger& messenger_;
};

// Used when narrowService returns null, that is, when the register does not know the service.
[[noreturn]] void noService(const wchar_t* detail) {
  throw ServiceException(KYRMSG_KYRP_STARTERERR, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(), detail);
}

// The order of the steps matters: each one uses paths, versions or connections from those before
// it. `block` is an output the caller owns, so after an exception the caller can still release it.
void runSteps(const std::wstring& modelName, const std::wstring& modelVersion, const std::wstring& endpoint,
              const Ticket& holder, KYRConnector::IMessenger& messenger, const StarterSettings& settings,
              std::unique_ptr<HandOverBlock>& block) {
  MsgLib::selectLanguage(0);
  const std::string endpointUtf8 = KYRCommon::wideStringToUtf8(endpoint);
  velmokyr::publishing::KYRProject project;
  project.name = modelName;
  project.version = modelVersion;
  const LocalFolders folders = getLocalFolders(project.name, project.version, messenger, endpointUtf8);
  KYRTicket ticket;
  // The steps work on this copy of the ticket.
  holder.get(ticket);

  DORVI::ICore& core = launcherCore();
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERAUTH, KYRCommon::utf8StringToWide(endpointUtf8).c_str()));
  const std::string backendUri = endpointUtf8 + "/ws-proxy/backend/";
  Common::SmartPtr<DORVI::IObjectRegister> objects(core.getRemoteObjectRegister(backendUri.c_str(), ""));
  const std::wstring user = ticket.user.username + L"@" + ticket.user.environment;
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERAUTHSUCCESS, user.c_str()));

  auto publishing = narrowService<velmokyr::publishing::KYRPublishingServiceStub>(*objects);
  if (!publishing) noService(L"Cannot connect to publishing service");
  // This answer is only logged; the library update asks for the version again and works with its
  // own answer.
  const velmokyr::publishing::KYRVersion backend = publishing->GetKyrVersion(ticket.dnsName.c_str());
  LOG4CXX_INFO(starterActionLoader(), "Connected with backend version " << backend.majorVersion << "." << backend.minorVersion
                                                           << "." << backend.patch << "." << backend.revision);
  const velmokyr::publishing::KYRClientSetup setup = publishing->GetClientRunDetails(ticket, project);
  const std::wstring versionText = velmoVersionText(setup.velmoVersion);

  const std::wstring unpackFolder =
      folders.projectFolder + L"/" + requireSafeComponent(setup.projectFileID, "stored application id");
  try {
    std::error_code error;
    fs::create_directory(fs::path(unpackFolder), error);
  } catch (const std::exception&) {
    throw ServiceException(KYRMSG_KYRP_STARTERFOLDER, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(),
                           MsgLib::message(KYRMSG_KYRP_STARTERFOLDER, baseFolder().c_str()).c_str());
  }
  auto storage = narrowService<velmokyr::storage::KYRStorageServiceStub>(*objects);
  if (!storage) noService(L"Cannot connect to storage service");

  StarterProgressNotifier notifier(messenger);
  // The lambda refers to `storage`, `ticket` and `notifier` in this function, so it must not be
  // called once `storage` is set to null below.
  const StorageFetch fromStorage = [&](const std::wstring& id, const std::wstring& path) {
    velmokyr::client::GenericReceiveFile(*storage, ticket, id, path, &notifier);
  };
  const WebFetch fromWeb = [&](const std::wstring& url, const std::wstring& path) {
    downloadFromWeb(url, path, [&](int percent) { messenger.progress(percent); }, settings.web);
  };
  // One check serves twice: the release step receives it, and it runs again on the program just
  // before the start.
  const ReleaseCheck check = [&](const std::wstring& path) { VerifyEmbeddedSignature(path, settings.signature); };
  const std::wstring program = releaseStep(folders, setup.velmoVersionID, messenger, fromStorage, fromWeb, check);
  const std::wstring packFile = applicationStep(folders, setup.projectFileID, messenger, fromStorage);

  velmokyr::publishing::KYRVersion version;
  LibraryUpdateSettings librarySettings;
  librarySettings.lockFolder = folders.serverFolder + L"/.locks";
  librarySettings.lockWait = settings.libraryLockWait;
  // This call fills `version`, which the reference update below needs, so the two cannot change
  // places.
  updateLocalLibSrc(
      folders.libraryFolder, [&] { return publishing->GetKyrVersion(ticket.dnsName.c_str()); }, fromStorage, version,
      messenger, librarySettings);

  ProgressLines lines(messenger);
  try {
    kyrtools::reference::updateKyrLibrary(packFile, unpackFolder, folders.libraryFolder, versionText, version, lines);
  } catch (...) {
    // The next launch fetches and unpacks the application anew.
    std::error_code error;
    // Errors of the clean-up are dropped, so that the rethrown exception is the one reported.
    fs::remove(fs::path(packFile), error);
    fs::remove_all(fs::path(unpackFolder), error);
    throw;
  }

  // Storing the ticket takes the core, so it has to come before the shutdown below.
  block = std::make_unique<HandOverBlock>(storeTicketForStart(core, ticket));
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERSET));

  StartArguments arguments;
  arguments.program = program;
  arguments.unpackFolder = unpackFolder;
  arguments.packFile = packFile;
  arguments.configFolder = folders.configFolder;
  arguments.libraryFolder = folders.libraryFolder;
  arguments.modelName = modelName;
  arguments.modelVersion = modelVersion;
  arguments.backendUri = KYRCommon::utf8StringToWide(backendUri);
  arguments.environment = ticket.user.environment;
  arguments.username = ticket.user.username;
  // Only the block's name goes into the arguments here; the ticket itself stays in the block.
  arguments.blockName = block->name();
  arguments.runtime = setup.runtime;
  arguments.projectArguments = setup.projectArguments;
  const std::vector<std::wstring> argv = buildArgumentList(arguments);
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERRUN));
  const std::vector<std::wstring> environment = buildEnvironment(processEnvironment(), versionText);

  // The stubs and the register came from the core and are released before it is shut down.
  storage = nullptr;
  publishing = nullptr;
  objects = nullptr;
  // `core` must not be used after this line. With the slot emptied, the shutdown in
  // runStarterAction finds nothing to do if a later step fails.
  shutdownLauncherCore(true);
  // The check right before the start: the file may have changed since the release step.
  check(program);
  // The call also waits for the new process to pick up the ticket, within settings.pickUp, so the
  // block has to stay alive until it returns.
  startVelmoProcess(block->name(), program, argv, environment, settings.pickUp);
  LOG4CXX_INFO(starterActionLoader(), " Finished waiting for VELMO to pick up the ticket");
  block.reset();
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERSUCCESS));
}

}  // namespace

// The return value is whatever the messenger's onComplete gives for success or failure. Each
// handler logs the error, releases the block and only then shows the text to the user.
int runStarterAction(const std::wstring& modelName, const std::wstring& modelVersion, const std::wstring& endpoint,
                     const Ticket& ticket, KYRConnector::IMessenger& messenger, const StarterSettings& settings) {
  // Declared outside the try block, so that the handlers can release it before they report.
  std::unique_ptr<HandOverBlock> block;
  try {
    runSteps(modelName, modelVersion, endpoint, ticket, messenger, settings, block);
    return messenger.onComplete(true);
  } catch (const DORVI::Exception& e) {
    // A DORVI exception brings its own wide text; other standard exceptions have only narrow text,
    // which is converted below.
    LOG4CXX_ERROR(starterActionLoader(), e.what());
    block.reset();
    messenger.onError(e.whatW());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(starterActionLoader(), e.what());
    block.reset();
    messenger.onError(KYRCommon::localCharsToWide(e.what()));
  } catch (...) {
    const std::wstring text = MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown";
    LOG4CXX_ERROR(starterActionLoader(), KYRCommon::wideStringToUtf8(text));
    block.reset();
    messenger.onError(text);
  }
  // A failed launch leaves no core running behind it either.
  try {
    // Does its work when the launch failed before the core was shut down in runSteps; otherwise
    // the slot is already empty. An exception here must not keep onComplete from being called.
    shutdownLauncherCore(true);
  } catch (...) {
  }
  return messenger.onComplete(false);
}

}  // namespace KYRLauncher
