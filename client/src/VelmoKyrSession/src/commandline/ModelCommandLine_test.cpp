/*
 * Pins down the argument vector, its one-text form, the ticket block and the main folder lookup. A
 * table of rows covers how mode, version, cloud and cpu select arguments, comparing the whole
 * vector so that order and absence count as much as presence. The ticket is a fixed name in the
 * command-line tests, supplied by a lambda, while one test writes and reads back a real shared
 * memory block. Tests that need folders work in temporary directories.
 */
#include "commandline/ModelCommandLine.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "commandline/TicketHandOver.h"
#include "testing/TempDir.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::wstring>;

// Takes the left side by value, so a chain of + grows a copy and leaves the shared constants such
// as kServerTail untouched.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One combination of the inputs that steer the choice of arguments; everything else is the same
// for each row and is set in the test body.
struct Row {
  const char* name;
  StartupMode mode;
  VelmoVersion version;
  bool cloud;
  int cpu;
  std::wstring webUIListenUri;
  std::wstring projectArguments;
  std::wstring sessionCallback;
  // What stands between the log folder and the project arguments, and after them up to the environment.
  Args middle;
  // Compared after the temporary folder argument, at the very end of the vector: session id,
  // session type and a callback if there is one.
  Args tail;
};

class CommandLineRows : public ::testing::TestWithParam<Row> {
protected:
  kyrtest::TempDir dir{"commandline"};
};

TEST_P(CommandLineRows, GiveTheArgumentsInOrder) {
  const Row& row = GetParam();
  CommandLineInputs in;
  in.mode = row.mode;
  in.velmoVersion = row.version;
  in.cloud = row.cloud;
  in.cpu = row.cpu;
  in.webUIListenUri = row.webUIListenUri;
  in.projectArguments = row.projectArguments;
  in.sessionCallback = row.sessionCallback;
  in.sessionId = L"s-1";
  // The quotes must come out unchanged, since an element of the vector needs no quoting.
  in.projectName = L"My \"App\"";
  in.projectVersion = L"2.0";
  in.listenUri = L"tcp://0.0.0.0:9000";
  in.endpoint = L"tcp://kyr.example:4000";
  in.environment = L"ROOT";
  in.username = L"alice";
  in.velmoKyrLibrary = L"/opt/kyr/lib";
  in.workerProjectName = L"demo";
  in.workerProjectVersion = L"1.0";
  in.modelFolder = L"/w/MODELS/42";
  in.packageFile = L"/w/MODELS/42/42.velmopack";
  // Not created here, so that the directory check at the end shows that building the command line
  // made it.
  const std::wstring temp = fs::path(dir.file("KYRTemp-1")).wstring();
  in.tempFolder = temp;
  in.cubeListenHost = L"127.0.0.1";
  in.cubeListenPort = 5000;
  // The expected vector is put together from fixed parts and the row. A leading "--no-solve" in
  // middle is only a marker: it is moved up behind the package file, and the rest of middle stays
  // behind the log folder. For the 23.1 row that leaves the listen URI and the session id there.
  const Args expected =
      Args{L"/w/MODELS/42/42.velmopack"} + (row.mode == StartupMode::WebUI && !row.middle.empty() &&
                                                    row.middle.front() == L"--no-solve"
                                                ? Args{L"--no-solve"}
                                                : Args{}) +
      Args{L"--as-server", L"--hidden", L"--end-user", L"--config-dir", temp, L"--velmo-root", L"/tmp",
           L"--unpack-folder", L"/w/MODELS/42", L"--log-dir", temp} +
      (row.middle.empty() || row.middle.front() != L"--no-solve" ? row.middle
                                                                  : Args(row.middle.begin() + 1, row.middle.end())) +
      (row.projectArguments.empty() ? Args{} : Args{row.projectArguments}) +
      (row.mode == StartupMode::WebUI && row.version.atLeast({24, 4, 0, 0})
           ? Args{L"webui_kyr_project_name", L"My \"App\"", L"webui_kyr_project_version", L"2.0",
                  L"webui_storage_temp", temp, L"webui_cubeListenHost", L"127.0.0.1", L"webui_cubeListenPort", L"5000"}
           : Args{}) +
      Args{L"_kyr-environment", L"ROOT", L"_kyr-username", L"alice", L"_kyr-dll-directory", L"/opt/kyr/lib/vc143",
           L"_kyr-modelname", L"demo", L"_kyr-modelversion", L"1.0", L"_kyr-endpoint", L"tcp://kyr.example:4000",
           L"_kyr-ticket", L"BLOCK", L"_kyr-tmpFolder", temp} +
      row.tail;
  EXPECT_EQ(expected, constructCommandLine(in, [] { return std::wstring(L"BLOCK"); })) << row.name;
  // The toolset folder must also show in the inputs, not just in the argument.
  EXPECT_EQ(L"/opt/kyr/lib/vc143", in.velmoKyrLibrary);
  EXPECT_TRUE(fs::is_directory(temp));
}

// Web UI sessions name their session id with a different key than the other modes, hence two
// tails.
const Args kServerTail{L"_kyr-session-id", L"s-1", L"_kyr-session-type", L"solver"};
const Args kWebUITail{L"_kyr-webui-session-id", L"s-1", L"_kyr-session-type", L"webui"};

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineRows,
    ::testing::Values(
        Row{"server on premise", StartupMode::Server, {4, 90, 0, 0}, false, 8, L"", L"-x 1", L"", {}, kServerTail},
        Row{"server, empty project arguments", StartupMode::Server, {4, 90, 0, 0}, false, 0, L"", L"", L"", {},
            kServerTail},
        Row{"verify with a callback", StartupMode::Verify, {4, 90, 0, 0}, false, 0, L"", L"", L"tcp://cb:1", {},
            {L"_kyr-session-id", L"s-1", L"_kyr-session-type", L"verify", L"--plexa::sessionCallback", L"tcp://cb:1"}},
        Row{"rest", StartupMode::Rest, {4, 90, 0, 0}, false, 0, L"", L"", L"", {},
            {L"_kyr-session-id", L"s-1", L"_kyr-session-type", L"rest"}},
        Row{"webui 23.1 on premise", StartupMode::WebUI, {23, 1, 0, 0}, false, 0, L"", L"", L"",
            {L"--no-solve", L"--webui-listen-uri", L"tcp://0.0.0.0:9000", L"--webui-session-id", L"s-1"},
            kWebUITail},
        Row{"webui 4.52.9.9 in the cloud still without solving", StartupMode::WebUI, {4, 52, 9, 9}, true, 0, L"", L"",
            L"", {L"--no-solve", L"--webui-listen-uri", L"tcp://0.0.0.0:9000", L"--webui-session-id", L"s-1"},
            kWebUITail},
        Row{"webui 4.53 in the cloud solves", StartupMode::WebUI, {4, 53, 0, 0}, true, 0, L"", L"", L"",
            {L"--webui-listen-uri", L"tcp://0.0.0.0:9000", L"--webui-session-id", L"s-1"}, kWebUITail},
        Row{"webui 24.4 without its own listen URI", StartupMode::WebUI, {24, 4, 0, 0}, false, 0, L"", L"", L"",
            {L"--no-solve", L"--webui::cubeListenHost", L"127.0.0.1", L"--webui::cubeListenPort", L"5000",
             L"--webui::startWidgetServer", L"0", L"--webui-listen-uri", L"tcp://127.0.0.1", L"--webui-session-id",
             L"s-1"},
            kWebUITail},
        Row{"webui 24.4 in the cloud with its listen URI and cpu", StartupMode::WebUI, {24, 4, 0, 0}, true, 4,
            L"tcp://10.0.0.1:7000", L"", L"",
            {L"--webui::cubeListenHost", L"127.0.0.1", L"--webui::cubeListenPort", L"5000", L"--webui-listen-uri",
             L"tcp://10.0.0.1:7000", L"--webui-session-id", L"s-1", L"--max-threads", L"4"},
            kWebUITail},
        Row{"cloud 4.64 with no cpu limit", StartupMode::Server, {4, 64, 0, 0}, true, 0, L"", L"", L"", {},
            kServerTail},
        Row{"cloud 4.64 with a cpu limit", StartupMode::Server, {4, 64, 0, 0}, true, 4, L"", L"", L"",
            {L"--max-threads", L"4"}, kServerTail},
        Row{"cloud 4.63.9.9 with a cpu limit", StartupMode::Server, {4, 63, 9, 9}, true, 4, L"", L"", L"", {},
            kServerTail},
        Row{"on premise 4.64 with a cpu limit", StartupMode::Server, {4, 64, 0, 0}, false, 4, L"", L"", L"", {},
            kServerTail}));

// The widget arguments of 24.4 name the temporary folder: checked apart, as the table's rows cannot know it.
TEST(CommandLine, WidgetArgumentsFollowTheProjectArguments) {
  kyrtest::TempDir dir("commandline");
  CommandLineInputs in;
  in.mode = StartupMode::WebUI;
  in.velmoVersion = {24, 4, 1, 2};
  // Holds a blank on purpose: it must stay one element and is then the landmark for the search
  // below.
  in.projectArguments = L"name value";
  in.projectName = L"App";
  in.projectVersion = L"2";
  in.tempFolder = fs::path(dir.file("t")).wstring();
  in.cubeListenHost = L"127.0.0.1";
  in.cubeListenPort = 5001;
  const Args args = constructCommandLine(in, [] { return std::wstring(L"B"); });
  const auto at = std::find(args.begin(), args.end(), L"name value");
  ASSERT_NE(args.end(), at);
  // Five names with their values make ten elements, from at + 1 up to but not including at + 11.
  // The vector goes on well past them with the _kyr- arguments, so the range stays inside it.
  const Args after(at + 1, at + 11);
  EXPECT_EQ((Args{L"webui_kyr_project_name", L"App", L"webui_kyr_project_version", L"2", L"webui_storage_temp",
                  in.tempFolder, L"webui_cubeListenHost", L"127.0.0.1", L"webui_cubeListenPort", L"5001"}),
            after);
}

TEST(CommandLine, ValuesThatWouldActAsOptionsOrBreakLinesAreRefused) {
  kyrtest::TempDir dir("commandline");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(CommandLineInputs&);
  };
  const Case cases[] = {
      {"user name as an option", [](CommandLineInputs& in) { in.username = L"--as-server"; }},
      {"environment with a line feed", [](CommandLineInputs& in) { in.environment = L"ROOT\n_kyr-endpoint"; }},
      {"end point as an option", [](CommandLineInputs& in) { in.endpoint = L"-evil"; }},
      {"project version with a control character", [](CommandLineInputs& in) { in.workerProjectVersion = L"1\x01"; }},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each case. The fields left empty pass the check, so only the value set by
    // the case can cause the refusal.
    CommandLineInputs in;
    in.tempFolder = fs::path(dir.file("t")).wstring();
    c.set(in);
    try {
      constructCommandLine(in, [] { return std::wstring(L"B"); });
      // Reached only if nothing was thrown; the name tells which case got through.
      ADD_FAILURE() << c.name;
    } catch (const ServiceException& e) {
      // The code tells a refused value from other service failures.
      EXPECT_EQ(1200, e.getErrorCode()) << c.name;
    }
  }
  // Quotes, blanks and backslashes are no danger in an element of their own: they stay as they are.
  CommandLineInputs in;
  in.tempFolder = fs::path(dir.file("t")).wstring();
  in.username = L"a \"b\" c\\";
  const Args args = constructCommandLine(in, [] { return std::wstring(L"B"); });
  const auto at = std::find(args.begin(), args.end(), L"_kyr-username");
  ASSERT_NE(args.end(), at);
  // The element after the key is the value, with its quotes, blanks and final backslash neither
  // escaped nor removed.
  EXPECT_EQ(L"a \"b\" c\\", *(at + 1));
}

// The one text the project opening takes splits back into the same arguments by the Windows rules.
TEST(CommandLine, TextKeepsEveryArgumentWhole) {
  // Each row pairs a vector with its exact text. A trailing backslash stays single in "C:\dir\",
  // which needs no quotes, but is doubled in "C:\my dir\", where the closing quote follows it. An
  // empty argument must appear as two quotes or it would vanish when the text is split.
  const struct {
    std::vector<std::wstring> arguments;
    std::wstring text;
  } rows[] = {
      {{L"/w/MODELS/7/7.velmopack", L"--as-server"}, L"/w/MODELS/7/7.velmopack --as-server"},
      {{L"a b", L""}, L"\"a b\" \"\""},
      {{L"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      {{L"C:\\dir\\", L"x"}, L"C:\\dir\\ x"},
      {{L"C:\\my dir\\"}, L"\"C:\\my dir\\\\\""},
      {{L"a\\\\\"b c"}, L"\"a\\\\\\\\\\\"b c\""},
      {{L"a\\b"}, L"a\\b"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, commandLineText(row.arguments));
}

// Goes through the real hand-over: the ticket is stored, the block is inspected as a file, read
// back through the shared loader and released.
TEST(CommandLine, TicketBlockHoldsTheBinaryTicketForItsOwnerOnly) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  velmokyr::authentication::KYRTicket ticket;
  ticket.user.environment = L"ROOT";
  ticket.user.username = L"alice";
  ticket.ticketHash = L"hash";
  ticket.groups = {1, 2};
  const std::wstring name = storeTicketForModel(*core, ticket);
  struct stat status {};
  // On Linux, POSIX shared memory shows up under /dev/shm, so stat can ask for its mode and size.
  // The name is narrowed character by character, which suffices for ASCII.
  ASSERT_EQ(0, ::stat(("/dev/shm/" + std::string(name.begin(), name.end())).c_str(), &status));
  // Masked to the permission bits, since st_mode also holds the file type. 0600 lets the owner
  // read and write and gives group and others nothing.
  EXPECT_EQ(0600u, status.st_mode & 0777u);
  EXPECT_EQ(static_cast<off_t>(KYRCommon::kTicketBlockSize), status.st_size);
  velmokyr::authentication::KYRTicket read;
  // The loader reports through its return text, and an empty one means success; the fields
  // compared next are then those of the stored ticket.
  EXPECT_EQ(L"", KYRCommon::loadTicketFromSharedMemory(*core, name.c_str(), read));
  EXPECT_EQ(L"alice", read.user.username);
  EXPECT_EQ(L"hash", read.ticketHash);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), read.groups);
  // The block is a named object that would outlast the test, so it is released by name before the
  // core shuts down.
  KYRCommon::releaseTicketSharedMemory(name.c_str());
  core->shutdown(true);
}

class MainFolderTest : public ::testing::Test {
protected:
  // Writes the header for stored id 42, replacing an earlier one, so a loop can call it for case
  // after case. Binary mode keeps the line endings exactly as the case gives them.
  void keptHeader(const std::string& text) {
    fs::create_directories(dir.file("MODELS/42"));
    std::ofstream(dir.file("MODELS/42/_VELMOpackInfo"), std::ios::binary) << text;
  }
  std::wstring workspace() { return fs::path(dir.path()).wstring(); }
  kyrtest::TempDir dir{"mainfolder"};
};

TEST_F(MainFolderTest, FirstMainFolderLineDecides) {
  const std::wstring model = fs::path(dir.file("MODELS/42")).wstring();
  // The cases cover both kinds of outcome. With two keys the first wins; a lone carriage return
  // ends a line just as a line feed does; a blank before the key disqualifies the line; and a
  // missing, empty or blank value gives the model folder itself. Blanks inside a name stay, so "
  // Main Project " gives "Main Project".
  const std::pair<const char*, std::wstring> cases[] = {
      {"Time: 1\r\nMainFolder:Model\r\nMainFolder:Other\r\n", model + L"/Model"},
      {"Time: 1\rMainFolder:Sub\\Model\r", model + L"/Sub/Model"},
      {" MainFolder:Model\n", model},
      {"Time: 1\n", model},
      {"MainFolder:\n", model},
      // Blanks around the value, as the package reader drops them.
      {"Version: 1\nMainFolder: Main Project \n", model + L"/Main Project"},
      {"MainFolder:   \n", model},
  };
  for (const auto& c : cases) {
    keptHeader(c.first);
    EXPECT_EQ(c.second, mainFolder(workspace(), L"42")) << c.first;
  }
}

TEST_F(MainFolderTest, MissingHeaderWorkspaceOrEscapingFolderFail) {
  EXPECT_THROW(mainFolder(L"", L"42"), std::runtime_error);
  try {
    // Must run before keptHeader() is first called: the fixture is new for each test, so no header
    // exists yet.
    mainFolder(workspace(), L"42");
    ADD_FAILURE() << "no kept header";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(3, e.getErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Could not find '" + dir.file("MODELS/42/_VELMOpackInfo") + "'"));
  }
  // An absolute path, a climb through parent folders and a drive letter, each of which would leave
  // the model folder.
  for (const char* header : {"MainFolder:/etc\n", "MainFolder:..\\..\\x\n", "MainFolder:C:\\x\n"}) {
    keptHeader(header);
    EXPECT_THROW(mainFolder(workspace(), L"42"), ServiceException) << header;
  }
}

}  // namespace
}  // namespace kyrsession
