/*
 * Builds the modelling system's argument vector, renders such a vector as one quoted text, and
 * finds the application's main folder from the kept package header. The vector grows strictly in
 * order through Line, which sends set-up values through checked() while fixed words and numbers go
 * in directly. Version, cloud and mode decide which groups of arguments appear. Building also has
 * side effects: it stores the ticket, may create the temporary folder and extends the library path
 * in the caller's inputs.
 */
#include "commandline/ModelCommandLine.h"

#include <system_error>
#include <tuple>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/TextConversion.h"
#include "package/PackageText.h"
#include "reference/KyrLibraryUpdate.h"

namespace kyrsession {

namespace fs = std::filesystem;

namespace {

log4cxx::LoggerPtr modelCommandLineLogger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return instance;
}

std::string log(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }

const VelmoVersion kNoSolveUntil{4, 53, 0, 0};
const VelmoVersion kMaxThreadsFrom{4, 64, 0, 0};
const VelmoVersion kWidgetOptionsFrom{24, 4, 0, 0};

// The toolset folder of the client library for models.
const wchar_t kToolsetFolder[] = L"vc143";

[[noreturn]] void refuse(const wchar_t* what, const std::wstring& value) {
  kyrtools::reference::throwStartupError(
      KYRMSG_KYRP_STARTERERR, std::wstring(L"refused ") + what + L" for the modelling system: '" + value + L"'");
}

// A value the modelling system reads as one argument's value.
const std::wstring& checked(const wchar_t* what, const std::wstring& value) {
  // Only the first character matters here, so "a-b" passes while "-b" is refused. An empty value
  // passes and later becomes an empty argument.
  if (!value.empty() && value.front() == L'-') refuse(what, value);
  for (wchar_t c : value) {
    if (c < 0x20 || c == 0x7f) refuse(what, value);
  }
  return value;
}

// Appends to a vector owned by the caller, which must outlive it. Use option() for words known in
// the code and value() or pair() for text from outside, since option() checks nothing.
class Line {
public:
  explicit Line(std::vector<std::wstring>& out) : out_(out) {}
  Line& option(const wchar_t* word) {
    out_.push_back(word);
    return *this;
  }
  Line& value(const wchar_t* what, const std::wstring& text) {
    out_.push_back(checked(what, text));
    return *this;
  }
  Line& pair(const wchar_t* word, const wchar_t* what, const std::wstring& text) { return option(word).value(what, text); }

private:
  std::vector<std::wstring>& out_;
};

const wchar_t* sessionType(StartupMode mode) {
  switch (mode) {
    case StartupMode::Server: return L"solver";
    case StartupMode::Verify: return L"verify";
    case StartupMode::WebUI: return L"webui";
    case StartupMode::Rest: return L"rest";
  }
  // Reached only by a number that is none of the enumerators.
  return L"";
}

}  // namespace

bool VelmoVersion::atLeast(const VelmoVersion& other) const {
  return std::tie(major, minor, patch, revision) >= std::tie(other.major, other.minor, other.patch, other.revision);
}

std::vector<std::wstring> constructCommandLine(CommandLineInputs& in, const TicketStore& storeTicket) {
  LOG4CXX_DEBUG(modelCommandLineLogger(), "Open model \"" << log(in.packageFile) << "\"");
  // The ticket is stored before any value is checked, so a failure to store it is what the caller
  // sees, even if a value would be refused too.
  const std::wstring ticketBlock = storeTicket();
  const bool webUI = in.mode == StartupMode::WebUI;
  const bool widgetOptions = webUI && in.velmoVersion.atLeast(kWidgetOptionsFrom);

  std::vector<std::wstring> args;
  Line line(args);
  line.value(L"package file", in.packageFile);
  if (webUI && !(in.cloud && in.velmoVersion.atLeast(kNoSolveUntil))) line.option(L"--no-solve");
  line.option(L"--as-server").option(L"--hidden").option(L"--end-user");
  {
    const fs::path temp(in.tempFolder);
    std::error_code error;
    const bool exists = fs::exists(temp, error);
    // An unanswered status question is raised, while a plain "not there" leads to creating the
    // folder.
    if (error) throw fs::filesystem_error("exists", temp, error);
    // Whether it could be made shows later, when the modelling system writes into it.
    if (!exists) fs::create_directory(temp, error);
  }
  line.pair(L"--config-dir", L"temporary folder", in.tempFolder);
  line.option(L"--velmo-root").option(L"/tmp");
  line.pair(L"--unpack-folder", L"model folder", in.modelFolder);
  line.pair(L"--log-dir", L"temporary folder", in.tempFolder);
  // From 24.4 a web UI gets the cube address and its own listen URI; without one, the widget
  // server is set to 0 and a loopback URI is passed. Older web UIs take the general listen URI
  // instead.
  if (widgetOptions) {
    line.pair(L"--webui::cubeListenHost", L"cube listen host", in.cubeListenHost);
    line.option(L"--webui::cubeListenPort").option(std::to_wstring(in.cubeListenPort).c_str());
    if (!in.webUIListenUri.empty()) {
      line.pair(L"--webui-listen-uri", L"web-UI listen URI", in.webUIListenUri);
    } else {
      line.option(L"--webui::startWidgetServer").option(L"0");
      line.option(L"--webui-listen-uri").option(L"tcp://127.0.0.1");
    }
  } else if (webUI) {
    line.pair(L"--webui-listen-uri", L"listen URI", in.listenUri);
  }
  if (webUI) line.pair(L"--webui-session-id", L"session id", in.sessionId);
  // A cpu of 0 means no limit, so the option is left out rather than passed as 0.
  if (in.cloud && in.velmoVersion.atLeast(kMaxThreadsFrom) && in.cpu > 0) {
    LOG4CXX_INFO(modelCommandLineLogger(), "Restricting number of parallel execution threads available to VELMO and solvers to "
                               << in.cpu);
    line.option(L"--max-threads").option(std::to_wstring(in.cpu).c_str());
  }
  // The worker set-up's own arguments stay one element: they cannot add arguments of their own.
  if (!in.projectArguments.empty()) args.push_back(in.projectArguments);
  // These names carry no dashes and stand after the worker's project arguments; the cube host and
  // port are repeated here from the options above.
  if (widgetOptions) {
    line.pair(L"webui_kyr_project_name", L"project name", in.projectName);
    line.pair(L"webui_kyr_project_version", L"project version", in.projectVersion);
    line.pair(L"webui_storage_temp", L"temporary folder", in.tempFolder);
    line.pair(L"webui_cubeListenHost", L"cube listen host", in.cubeListenHost);
    line.option(L"webui_cubeListenPort").option(std::to_wstring(in.cubeListenPort).c_str());
  }
  line.pair(L"_kyr-environment", L"environment", in.environment);
  line.pair(L"_kyr-username", L"user name", in.username);
  // Changes the caller's inputs: "/opt/kyr/lib" becomes "/opt/kyr/lib/vc143", and a second call
  // with the same inputs would append the folder again.
  in.velmoKyrLibrary += L"/";
  in.velmoKyrLibrary += kToolsetFolder;
  line.pair(L"_kyr-dll-directory", L"client library folder", in.velmoKyrLibrary);
  line.pair(L"_kyr-modelname", L"project name", in.workerProjectName);
  line.pair(L"_kyr-modelversion", L"project version", in.workerProjectVersion);
  line.pair(L"_kyr-endpoint", L"end point", in.endpoint);
  line.pair(L"_kyr-ticket", L"ticket block", ticketBlock);
  line.pair(L"_kyr-tmpFolder", L"temporary folder", in.tempFolder);
  line.pair(webUI ? L"_kyr-webui-session-id" : L"_kyr-session-id", L"session id", in.sessionId);
  line.option(L"_kyr-session-type").option(sessionType(in.mode));
  // The callback and the time-out vanish together with their option word when empty, unlike the
  // pairs above, which keep an empty value in place.
  if (!in.sessionCallback.empty()) line.pair(L"--plexa::sessionCallback", L"session callback", in.sessionCallback);
  if (!in.idleSessionTimeout.empty()) {
    line.pair(L"--plexa::serviceTimeOut", L"idle session time-out", in.idleSessionTimeout);
  }
  return args;
}

std::wstring commandLineText(const std::vector<std::wstring>& arguments) {
  std::wstring text;
  for (const std::wstring& argument : arguments) {
    // An empty first argument is written as two quotes, so text is empty only before the first
    // argument and no separator gets lost.
    if (!text.empty()) text += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
      text += argument;
      continue;
    }
    text += L'"';
    // Counts the current run of backslashes, which is written out once the next character shows
    // whether it must be doubled. Two backslashes before a quote give 2 * 2 + 1 = 5 and then the
    // quote; two before a letter stay two.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote would escape it: each is doubled, and the quote gets one of its own.
      text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      text += c;
    }
    // A run at the end stands before the closing quote, so it is doubled too: one trailing
    // backslash becomes two.
    text.append(2 * backslashes, L'\\');
    text += L'"';
  }
  return text;
}

std::wstring mainFolder(const std::wstring& workspace, const std::wstring& storedId) {
  if (workspace.empty()) throw std::runtime_error("workspace folder undefined");
  const fs::path folder = fs::path(workspace) / L"MODELS" / storedId;
  const fs::path header = folder / L"_VELMOpackInfo";
  std::error_code error;
  const bool exists = fs::exists(header, error);
  if (error) throw fs::filesystem_error("exists", header, error);
  if (!exists) {
    const std::string text = "Could not find '" + header.string() + "'";
    throw DORVI::UserException(3, text.c_str(), true);
  }
  fs::path result = folder;
  std::string bytes;
  if (kyrtools::package::readFileBytes(header.string(), bytes)) {
    kyrtools::package::LineReader reader(bytes);
    std::wstring line;
    while (reader.readLine(line)) {
      // The key is 11 characters long and must start the line; a shorter line simply compares
      // unequal.
      if (line.compare(0, 11, L"MainFolder:") != 0) continue;
      std::wstring rest = line.substr(11);
      if (!rest.empty() && rest.back() == L'\n') rest.pop_back();
      // The package reader takes the header's value without its surrounding blanks ("MainFolder: Main"
      // names "Main"); the main folder must be the folder the package was unpacked into.
      rest.erase(0, rest.find_first_not_of(L' '));
      // For a value of blanks only, the text is already empty here: npos + 1 wraps to 0, and
      // erasing from 0 is valid.
      rest.erase(rest.find_last_not_of(L' ') + 1);
      // The package names its folder: it may not lead outside the application's.
      if (!rest.empty()) {
        // An empty component list means the name is not accepted as a path inside the folder. The
        // test runs on the header's own spelling, so the message shows it unchanged.
        if (kyrtools::package::packagePathComponents(rest).empty()) refuse(L"main folder", rest);
        // With "/" as separator, "Sub\Model" becomes two nested folders instead of one odd name.
        for (wchar_t& c : rest) {
          if (c == L'\\') c = L'/';
        }
        result = folder / rest;
      }
      // The first matching line decides even when its value is empty; the result is then the model
      // folder itself.
      break;
    }
  }
  LOG4CXX_INFO(modelCommandLineLogger(), "Using MainFolder='" << result.string() << "'");
  return result.wstring();
}

}  // namespace kyrsession
