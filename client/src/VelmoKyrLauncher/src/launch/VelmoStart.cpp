/*
 * Builds what the modelling system is started with, stores the ticket for it and watches the
 * start. A caller first stores the ticket with storeTicketForStart, keeps the returned name in a
 * HandOverBlock, and passes that same name both to buildArgumentList and to startVelmoProcess. The
 * program finds the block through its arguments; the launcher learns of the pick-up from the
 * block's read counter. The block must therefore live until startVelmoProcess has returned or
 * thrown.
 */
#include "launch/VelmoStart.h"

#include <log4cxx/logger.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "folders/LocalFolders.h"
#include "platform/ChildProcess.h"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name a different variable, one that is defined nowhere.
extern char** environ;

namespace KYRLauncher {

namespace {

log4cxx::LoggerPtr velmoStartLoader() { return log4cxx::Logger::getLogger("KYR.Loader"); }

std::string utf8(const std::wstring& text) { return KYRCommon::wideStringToUtf8(text); }

// Rows whose value the Windows command line quoted; the log shows them the same way.
const wchar_t* const kQuotedOptions[] = {L"--logcfg",          L"--config-dir",    L"--unpack-folder",
                                         L"_kyr-modelname",    L"_kyr-modelversion", L"_kyr-environment",
                                         L"_kyr-username",     L"_kyr-dll-directory"};

// The match is on the whole option text, and the answer applies to the element after the option,
// not to the option itself.
bool quotedAfter(const std::wstring& option) {
  for (const wchar_t* q : kQuotedOptions) {
    if (option == q) return true;
  }
  return false;
}

}  // namespace

std::vector<std::wstring> buildArgumentList(const StartArguments& a) {
  // The runtime becomes the last part of the library path, so a text such as "../x" is refused
  // here, before anything else is built. Only the empty text skips the check, as its replacement
  // is fixed.
  const std::wstring runtime = a.runtime.empty() ? L"vc120" : requireSafeComponent(a.runtime, "runtime");
  std::wstring guid;
  KYRCommon::newGuidString(guid);
  std::vector<std::wstring> args{a.program, L"--no-solve"};
  const std::wstring loggerConfig = a.unpackFolder + L"/LoggerConfig.xml";
  std::error_code error;
  // The overload with an error code does not throw: a folder that cannot be looked into counts as
  // one without a logger configuration.
  if (std::filesystem::exists(std::filesystem::path(loggerConfig), error)) {
    args.insert(args.end(), {L"--logcfg", loggerConfig});
  }
  // The packed application has no option name of its own and must directly follow the unpack
  // folder's value; commandLineForLog recognises it by that place. For a GUID beginning
  // "1a2b3c4d-" the temporary folder is "KYRTemp-1a2b3c4d", new on each call.
  args.insert(args.end(), {L"--end-user",
                           L"--config-dir", a.configFolder,
                           L"--unpack-folder", a.unpackFolder,
                           a.packFile,
                           L"_kyr-modelname", a.modelName,
                           L"_kyr-modelversion", a.modelVersion,
                           L"_kyr-endpoint", a.backendUri,
                           L"_kyr-language", L"0",
                           L"_kyr-environment", a.environment,
                           L"_kyr-username", a.username,
                           L"_kyr-ticket", a.blockName,
                           L"_kyr-dll-directory", a.libraryFolder + L"/" + runtime,
                           L"_kyr-tmpfolder", L"KYRTemp-" + guid.substr(0, 8),
                           L"_kyr-session-type", L"desktop"});
  // Pushed unconditionally, an empty text would still reach the program as an argument of its own.
  if (!a.projectArguments.empty()) args.push_back(a.projectArguments);
  return args;
}

std::wstring commandLineForLog(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  // With "--unpack-folder" at index 5, element 6 is quoted through the option before it and
  // element 7, the packed application, through the option two before it. The tests for i == 0 and
  // i >= 2 come first so that no index falls below zero. Quotes inside a value are not escaped,
  // since the line is only logged and the program receives the vector.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += L' ';
    // The program, the packed application and the values of the quoted rows.
    const bool quoted = i == 0 || quotedAfter(arguments[i - 1]) || (i >= 2 && arguments[i - 2] == L"--unpack-folder");
    line += quoted ? L"\"" + arguments[i] + L"\"" : arguments[i];
  }
  return line;
}

std::vector<std::wstring> buildEnvironment(const std::vector<std::wstring>& inherited, const std::wstring& versionText) {
  std::vector<std::wstring> out;
  // The 13 characters include the "=", so VELMOVERSIONX=1 is kept. Entries shorter than that
  // simply compare unequal.
  for (const std::wstring& entry : inherited) {
    // An inherited VELMOVERSION would be the one the modelling system reads (the first of a name wins).
    if (entry.compare(0, 13, L"VELMOVERSION=") == 0) continue;
    out.push_back(entry);
  }
  out.push_back(L"VELMOVERSION=" + versionText);
  return out;
}

std::vector<std::wstring> processEnvironment() {
  std::vector<std::wstring> out;
  // The array ends with a null pointer, and `environ` itself can be null once the environment has
  // been cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.push_back(KYRCommon::localCharsToWide(*entry));
  }
  return out;
}

std::wstring velmoVersionText(const std::wstring& velmoVersion) {
  std::wstring spaced = velmoVersion;
  for (wchar_t& c : spaced) {
    if (c == L'.') c = L' ';
  }
  std::wistringstream in(spaced);
  long numbers[2] = {0, 0};
  for (long& n : numbers) {
    // For "4" the second read fails and the 0 from the initialisation stands, giving 4.0; the
    // empty text gives 0.0.
    if (!(in >> n)) break;
  }
  return std::to_wstring(numbers[0]) + L"." + std::to_wstring(numbers[1]);
}

std::wstring storeTicketForStart(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket) {
  std::vector<unsigned char> encoded;
  bool fits = false;
  try {
    // A trial encoding: only its size is used and the bytes are dropped. An exception, an empty
    // result and one above the limit all lead to the same error 1516, while a size equal to the
    // limit still passes.
    core.storeRecord(&ticket, encoded, "binary");
    fits = !encoded.empty() && encoded.size() <= KYRCommon::kTicketFieldSize;
  } catch (const std::exception&) {
    fits = false;
  }
  if (!fits) {
    throw ServiceException(1516, L"Ticket share error", L"the ticket cannot be encoded into the hand-over block");
  }
  return KYRCommon::storeTicketInSharedMemory(core, &ticket, L"");
}

HandOverBlock::~HandOverBlock() {
  // Asking first means a block that is already gone, or an empty name, is passed over. After a
  // successful pick-up there is still something to release, because the launcher goes on reading
  // the counter when the name has left /dev/shm.
  if (!name_.empty() && KYRCommon::hasTicketSharedMemory(name_.c_str())) {
    KYRCommon::releaseTicketSharedMemory(name_.c_str());
  }
}

pid_t startVelmoProcess(const std::wstring& blockName, const std::wstring& program,
                        const std::vector<std::wstring>& arguments, const std::vector<std::wstring>& environment,
                        const PickUpWait& wait) {
  Platform::ProcessStart start;
  start.program = utf8(program);
  for (const auto& a : arguments) start.arguments.push_back(utf8(a));
  // Set even when no entries follow, so an empty environment is passed on as an empty list and not
  // as an unset one.
  start.environment.emplace();
  std::string names;
  for (const auto& e : environment) {
    start.environment->push_back(utf8(e));
    if (!names.empty()) names += ' ';
    // The log gets the names without their values. An entry without "=" is logged whole, because
    // find returns npos.
    names += utf8(e.substr(0, e.find(L'=')));
  }
  start.ownProcessGroup = true;
  LOG4CXX_INFO(velmoStartLoader(), "Starting velmo using CreateProces: " << utf8(commandLineForLog(arguments)));
  LOG4CXX_INFO(velmoStartLoader(), "                 with environment: " << names);

  pid_t pid = -1;
  try {
    pid = Platform::startProcess(start);
  } catch (const std::system_error& e) {
    // The system's own text goes into the exception, for example "No such file or directory" for a
    // missing program.
    throw DORVI::UserException(501, e.code().message().c_str(), true);
  }
  LOG4CXX_INFO(velmoStartLoader(), " process spawned, waiting a maximum of " << wait.maxWaits
                                                                    << " seconds for VELMO to pick up the KYR ticket");
  const auto taken = [&] { return KYRCommon::getTicketSharedMemoryReadCount(blockName.c_str()) > 0; };
  // Looks first, then checks the limit, then waits. With maxWaits 2 there are three looks and two
  // waits; with 0 there is one look and no wait at all.
  for (int n = 0;; ++n) {
    // A ticket taken by the time of the last look counts, however late.
    if (taken()) {
      Platform::reapWhenEnded(pid);
      return pid;
    }
    if (n >= wait.maxWaits) {
      // The program is not stopped on a timeout; it is handed over for reaping, so that it does
      // not stay behind as a zombie when it ends later.
      Platform::reapWhenEnded(pid);
      throw std::runtime_error("Application does not appear to start timely.");
    }
    LOG4CXX_INFO(velmoStartLoader(), " waiting for a second to have the VELMO child process pick up the KYR ticket; waited "
                               << n << " second(s) so far");
    std::optional<int> ended;
    try {
      // An empty result means the slice passed with the program still running, and the loop looks
      // again.
      ended = Platform::waitForEnd(pid, wait.slice);
    } catch (const std::system_error&) {
      throw std::runtime_error("VELMO process: WAIT_FAILED");
    }
    if (ended) {
      // The program may take the ticket after the look at the top of the loop and end within the
      // same slice. Without this second look such a start would be reported as a premature exit.
      if (taken()) return pid;
      throw std::runtime_error("VELMO process: premature exit while starting up KYR Application");
    }
  }
}

}  // namespace KYRLauncher
