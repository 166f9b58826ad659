/*
 * Builds a folder tree in which one hosted session can run, and the command line and environment
 * to start it with. writeHostedSession first fixes every path in a HostedSessionFiles, then packs
 * the release and the application, lays out the library and widget folders, and writes the logging
 * configuration, the seed and the ticket. The seed can only come after the packing, since it names
 * the two archives. sessionArguments and sessionEnvironment write nothing; they turn the returned
 * HostedSessionFiles into what a process start takes, so they need a filled one.
 */
#include "HostedSessionFixture.h"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSupport.h"
#include "package/packer/PackWriter.h"
#include "platform/ChildProcess.h"
#include "velmokyr/authentication/Records.h"

// POSIX leaves this declaration to the program. It has to stay outside the namespace, where it
// would name a different variable.
extern char** environ;

namespace hostedtest {
namespace {

namespace fs = std::filesystem;

// Replaces the file if it exists and creates missing parent folders, so callers need not prepare
// them.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings a failed write to light while it can still be thrown; the stream's
  // destructor would swallow it. A file that could not be opened ends here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program to its end with its output discarded. The list must not be empty: its first entry
// is the program env looks up, and the name the error gives.
void run(const std::vector<std::string>& arguments, const fs::path& folder) {
  Platform::ProcessStart start;
  // 7zz takes its archive's members relative to the current folder: it runs through env in that folder.
  start.program = "/usr/bin/env";
  // The list starts with the program's own name, argv[0]; "-C" and the folder come before the
  // command that env then runs.
  start.arguments = {"env", "-C", folder.string()};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  start.output = Platform::ProcessStart::kNullDevice;
  const Platform::ProcessEnd end = Platform::waitOrKill(Platform::startProcess(start), std::chrono::seconds(60));
  if (!end.succeeded()) throw std::runtime_error("'" + arguments.front() + "' failed in " + folder.string());
}

// The release as the publisher packs it: the stand-in engine and its event hub under "Bin".
fs::path writeRelease(const fs::path& work, const fs::path& archives, const HostedSessionOptions& options) {
  const fs::path source = work / "release";
  fs::create_directories(source / "Bin");
  const fs::path engines = fs::path(KYR_STANDIN_ENGINES) / "v314";
  for (const char* file : {"libvelmo3.dll", "SignalHub.dll"})
    fs::copy_file(engines / file, source / "Bin" / file, fs::copy_options::overwrite_existing);
  const fs::path archive = archives / ("velmo-" + options.velmoVersion + ".7z");
  // "7zz a" adds to an archive that already exists, so one left from an earlier run would keep its
  // old members.
  fs::remove(archive);
  // "Bin" is given relative to the source folder, so members are stored as "Bin/libvelmo3.dll".
  // The archive path must be absolute, because env has changed folder by then.
  run({"7zz", "a", "-bd", "-m0=LZMA2", archive.string(), "Bin"}, source);
  return archive;
}

// The packed application: its project refers to the client library, which the session host points at
// the platform's library folder when it unpacks it.
fs::path writeApplication(const fs::path& work, const fs::path& archives, const HostedSessionOptions& options) {
  const fs::path source = work / "application";
  writeFile(source / "MainProject" / (options.projectName + ".velmo"),
            "<project name=\"" + options.projectName + "\">\r\n<ref path=\"..\\VelmoKYRLibrary\\\"/>\r\n</project>\r\n");
  // This page is all that sets a web UI package apart from a plain one.
  if (options.webUI) writeFile(source / "MainProject" / "WebUI" / "index.html", "<html></html>\n");
  kyrtools::package::PackOptions pack;
  // ProjectFile is relative to MainFolder and must match the file written above: project "Demo"
  // gives "MainProject/Demo.velmo".
  pack.header = {{"Version", "1"}, {"Time", "1"}, {"ProjectFile", options.projectName + ".velmo"},
                 {"MainFolder", "MainProject"}, {"ProjectID", options.projectName}};
  const fs::path package = archives / (options.projectName + "-" + options.projectVersion + ".velmopack");
  kyrtools::package::writePackage(source.string(), package.string(), pack);
  return package;
}

// The widget server of releases that still need one, as --widgetServerFolder names it.
void writeWidgetServer(const fs::path& folder) {
  fs::create_directories(folder / "Bin");
  // create_symlink fails on an existing name. Removing a link leaves its target alone.
  fs::remove(folder / "Bin" / "node");
  fs::create_symlink("/usr/bin/node", folder / "Bin" / "node");
  fs::create_directories(folder / "WebUIService" / "src");
  fs::copy_file(KYR_WIDGET_STANDIN, folder / "WebUIService" / "src" / "launch.js", fs::copy_options::overwrite_existing);
  writeFile(folder / "WebUIService" / "logia.json", "{}\n");
}

// Everything the session host logs, in one file.
void writeLoggingConfiguration(const fs::path& data, const fs::path& log) {
  // The file is appended to, so several runs in one world share it; a reader who wants a single
  // run deletes it first.
  writeFile(data / "Config" / "VelmoKyrSessionLog.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
            "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
            "    <param name=\"File\" value=\"" + log.string() + "\"/>\n"
            "    <param name=\"Append\" value=\"true\"/>\n"
            "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
            "      <param name=\"ConversionPattern\" value=\"%d %-5p %c [%X{sessionId}] %m%n\"/>\n"
            "    </layout>\n"
            "  </appender>\n"
            "  <root><priority value=\"debug\"/><appender-ref ref=\"file\"/></root>\n"
            "</log4j:configuration>\n");
}

// Goes into both the ticket and the seed's ticket list, so that the two name the same ticket.
constexpr const char* kTicketHash = "hosted-session-ticket";

// alice's ticket as the platform hands it to the session host.
std::string ticketText() {
  velmokyr::authentication::KYRTicket ticket;
  ticket.user.entity = 42;
  ticket.user.environment = L"ROOT";
  ticket.user.username = L"alice";
  ticket.dnsName = L"kyr.example";
  ticket.groups = {10};
  // Valid for one hour from now, the same 3600 seconds the seed gives it. A world kept longer
  // needs a new ticket.
  ticket.expiration = static_cast<int64_t>(std::time(nullptr)) + 3600;
  ticket.ticketHash = KYRCommon::utf8StringToWide(kTicketHash);
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  // The core exists only for this encoding, which must be done before the shutdown.
  const std::string text = KYRCommon::encodeTicketBase64Json(*core, ticket);
  core->shutdown(false);
  return text;
}

// Extends the base seed: ticket and session are added to those already there, while releases and
// applications are replaced by the single ones packed here.
nlohmann::json seedFor(const HostedSessionFiles& files, const fs::path& release, const fs::path& package) {
  const HostedSessionOptions& o = files.options;
  std::ifstream base(KYR_STANDIN_SEED);
  nlohmann::json seed = nlohmann::json::parse(base);
  seed["maxRenewals"] = 100;
  seed["tickets"].push_back(
      {{"hash", kTicketHash}, {"environment", "ROOT"}, {"username", "alice"}, {"expiresInSeconds", 3600}, {"renewals", 100}});
  // The owner repeats the entity, environment and user name set in ticketText; change them
  // together.
  seed["sessions"].push_back({{"id", o.sessionId},
                              {"owner", {{"entity", 42}, {"environment", "ROOT"}, {"username", "alice"}}},
                              {"project", {{"name", o.projectName}, {"version", o.projectVersion}}},
                              {"status", 1},
                              {"createdSecondsAgo", 1}});
  // Only file names are stored, such as "velmo-25.1.2.0.7z"; the server is told their folder
  // separately, with --archives.
  seed["velmoReleases"] = nlohmann::json::array(
      {{{"name", o.velmoVersion}, {"serviceName", o.serviceName}, {"archive", release.filename().string()}}});
  seed["applications"] = nlohmann::json::array({{{"name", o.projectName},
                                                 {"version", o.projectVersion},
                                                 {"velmo", o.velmoVersion},
                                                 {"archive", package.filename().string()}}});
  seed["worker"] = {{"workspace", files.workspace.string()},
                    {"velmoKyrLibrary", files.clientLibraryFolder.string()},
                    {"projectDllPath", files.projectLibraryFolder.string()}};
  return seed;
}

}  // namespace

HostedSessionFiles writeHostedSession(const fs::path& root, const HostedSessionOptions& options) {
  HostedSessionFiles files;
  files.options = options;
  // Made absolute because the paths are used by processes running in other folders.
  files.root = fs::absolute(root);
  files.workspace = files.root / "workspace";
  files.archives = files.root / "published";
  files.seed = files.root / "seed.json";
  files.clientLibraryFolder = files.root / "client-library";
  // The platform's folder gains the toolset folder on the modelling system's command line.
  files.projectLibraryFolder = files.clientLibraryFolder / "vc143";
  files.modelLibrary = files.projectLibraryFolder / "VelmoKyrClient.dll";
  files.widgetServerFolder = files.root / "widget-server";
  files.dataFolder = files.root / "data";
  files.logFile = files.dataFolder / "session.log";
  fs::create_directories(files.workspace);
  fs::create_directories(files.archives);
  fs::create_directories(files.projectLibraryFolder);
  const fs::path work = files.root / "sources";
  const fs::path release = writeRelease(work, files.archives, options);
  const fs::path package = writeApplication(work, files.archives, options);
  // The sources are needed only until both archives are packed.
  fs::remove_all(work);
  // Lets the function run again on the same root, as the link below needs a free name.
  fs::remove(files.modelLibrary);
  fs::create_symlink(HOSTED_MODEL_LIBRARY, files.modelLibrary);
  writeWidgetServer(files.widgetServerFolder);
  writeLoggingConfiguration(files.dataFolder, files.logFile);
  writeFile(files.seed, seedFor(files, release, package).dump(2) + "\n");
  files.ticket = ticketText();
  return files;
}

// The program comes first as argv[0]. Callers may append further options to the result.
std::vector<std::string> sessionArguments(const HostedSessionFiles& files, const std::string& program,
                                          const std::string& endpoint, const std::string& mode) {
  return {program,       "--endpoint",  endpoint, "--sessionId", files.options.sessionId,
          "--projectName", files.options.projectName, "--projectVersion", files.options.projectVersion,
          "--startupMode", mode};
}

// Built in three steps: inherited variables without those the fixture controls, then the fixture's
// own unless overridden, then the caller's.
std::vector<std::string> sessionEnvironment(const HostedSessionFiles& files, const std::vector<std::string>& extra) {
  const std::vector<std::string> ours = {"VELMOKYR_DATADIR=" + files.dataFolder.string(),
                                         "VELMOKYR_TICKET=" + files.ticket,
                                         "VELMO_STANDIN_MODEL=" + files.modelLibrary.string(), "LC_ALL=C.UTF-8"};
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    // Inherited HOSTED_MODEL_ settings are dropped so that the calling shell cannot script the
    // model; a test passes them through extra.
    bool replaced = name == "RUNNING_IN_CLOUD" || name.rfind("HOSTED_MODEL_", 0) == 0;
    // Comparing with the "=" included matches whole names: "LC_ALL=" fits "LC_ALL=C.UTF-8", while
    // a variable called "LC" does not.
    for (const std::string& mine : ours) replaced = replaced || mine.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) environment.push_back(text);
  }
  // What the caller adds wins over the fixture's own settings.
  for (const std::string& mine : ours) {
    const std::string prefix = mine.substr(0, mine.find('=') + 1);
    bool overridden = false;
    // A caller's "VELMO_STANDIN_MODEL=..." therefore leaves out the fixture's entry instead of
    // standing beside it.
    for (const std::string& added : extra) overridden = overridden || added.compare(0, prefix.size(), prefix) == 0;
    if (!overridden) environment.push_back(mine);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::string standInProgram() { return KYR_STANDIN_PROGRAM; }
std::string sessionProgram() { return VELMOKYR_SESSION_PROGRAM; }

}  // namespace hostedtest
