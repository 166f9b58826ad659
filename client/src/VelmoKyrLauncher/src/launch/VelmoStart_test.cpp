#include "launch/VelmoStart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "common/RefCnt.h"
#include "testing/TempDir.h"

namespace {

using namespace KYRLauncher;
namespace fs = std::filesystem;

// The blank in the program path and the double quote in the model name are there to show that
// values pass unchanged. `runtime` and `projectArguments` stay empty, so a test sees the default
// runtime and no additional argument unless it sets them.
StartArguments sample(const std::wstring& unpackFolder) {
  StartArguments a;
  a.program = L"/opt/velmo/rel 1";
  a.unpackFolder = unpackFolder;
  a.packFile = unpackFolder + L".VelmoPack";
  a.configFolder = L"/tmp/CFG";
  a.libraryFolder = L"/data/lib";
  a.modelName = L"de\"mo";
  a.modelVersion = L"1.0";
  a.backendUri = L"wss://kyr.example:8443/ws-proxy/backend/";
  a.environment = L"ROOT";
  a.username = L"alice";
  a.blockName = L"BLOCK";
  return a;
}

TEST(VelmoStartTest, TheArgumentVectorHasItsRowsInOrder) {
  kyrtest::TempDir dir("start");
  // The folder is only named here and not created, so the first vector has no "--logcfg" pair.
  const std::wstring unpack = fs::path(dir.file("app")).wstring();
  StartArguments a = sample(unpack);
  std::vector<std::wstring> args = buildArgumentList(a);
  ASSERT_EQ(args.size(), 28u);
  const std::vector<std::wstring> head{L"/opt/velmo/rel 1", L"--no-solve", L"--end-user", L"--config-dir", L"/tmp/CFG",
                                       L"--unpack-folder", unpack, unpack + L".VelmoPack", L"_kyr-modelname",
                                       L"de\"mo", L"_kyr-modelversion", L"1.0", L"_kyr-endpoint",
                                       L"wss://kyr.example:8443/ws-proxy/backend/", L"_kyr-language", L"0",
                                       L"_kyr-environment", L"ROOT", L"_kyr-username", L"alice", L"_kyr-ticket",
                                       L"BLOCK", L"_kyr-dll-directory", L"/data/lib/vc120", L"_kyr-tmpfolder"};
  // Stops before element 25, the temporary folder's name, which is new on each call and is checked
  // by length and prefix instead.
  EXPECT_EQ(std::vector<std::wstring>(args.begin(), args.begin() + 25), head);
  EXPECT_EQ(args[25].size(), 16u);
  EXPECT_EQ(args[25].compare(0, 8, L"KYRTemp-"), 0);
  EXPECT_EQ(args[26], L"_kyr-session-type");
  EXPECT_EQ(args[27], L"desktop");
  // 18 characters for the quoted program, 11 for each of the two options with their blanks, and 12
  // of the next option make 52. The cut falls inside "--config-dir", ahead of the values.
  EXPECT_EQ(commandLineForLog(args).substr(0, 52), L"\"/opt/velmo/rel 1\" --no-solve --end-user --config-di");

  // The logger configuration when the application has one, a runtime, and the application's arguments
  // as one element.
  fs::create_directories(unpack);
  std::ofstream(dir.file("app/LoggerConfig.xml")) << "<x/>";
  a.runtime = L"vc143";
  a.projectArguments = L"-a b \"c\"";
  args = buildArgumentList(a);
  // 28 plus the logger pair plus the one project argument. The pair goes in at index 2, so later
  // elements move by two: the library path from 23 to 25, the temporary folder from 25 to 27.
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[2], L"--logcfg");
  EXPECT_EQ(args[3], unpack + L"/LoggerConfig.xml");
  EXPECT_EQ(args[25], L"/data/lib/vc143");
  EXPECT_EQ(args.back(), L"-a b \"c\"");
  EXPECT_NE(buildArgumentList(a)[27], args[27]);  // a new temporary folder name every time

  // A runtime that climbs out of the library folder must be refused, not joined to the path.
  a.runtime = L"../x";
  EXPECT_THROW(buildArgumentList(a), std::runtime_error);
}

TEST(VelmoStartTest, TheEnvironmentCarriesOneVelmoVersion) {
  // The old entry is taken out of the middle, the others keep their order, and the new one comes
  // last.
  EXPECT_EQ(buildEnvironment({L"A=1", L"VELMOVERSION=3.1", L"B=2"}, L"4.98"),
            (std::vector<std::wstring>{L"A=1", L"B=2", L"VELMOVERSION=4.98"}));
  EXPECT_EQ(buildEnvironment({}, L"1.0"), std::vector<std::wstring>{L"VELMOVERSION=1.0"});
  // A name that merely begins with VELMOVERSION is a different variable and must survive.
  EXPECT_EQ(buildEnvironment({L"VELMOVERSIONX=1"}, L"1.0"),
            (std::vector<std::wstring>{L"VELMOVERSIONX=1", L"VELMOVERSION=1.0"}));
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } versions[] = {{L"4.98.0.7", L"4.98"}, {L"25.1.2", L"25.1"}, {L"4", L"4.0"}, {L"", L"0.0"}, {L"04.09", L"4.9"}};
  for (const auto& v : versions) EXPECT_EQ(velmoVersionText(v.in), v.out) << v.in;
}

// A core to encode tickets with, and a ticket.
struct Encoder {
  Encoder() {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    ticket.user.username = L"alice";
    ticket.user.environment = L"ROOT";
    ticket.dnsName = L"kyr.example";
  }
  // The destructor's body runs before the members are destroyed, so the core is shut down while
  // the pointer still holds it.
  ~Encoder() { core->shutdown(true); }
  Common::SmartPtr<DORVI::ICore> core;
  velmokyr::authentication::KYRTicket ticket;
};

std::string waitForRecord(const std::string& path) {
  // Gives up after about 5 s; a file that never appears then yields an empty text, and the
  // caller's search in it fails instead of hanging.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(VelmoStartTest, TheHandOverBlockIsOwnerOnlyAndATooLargeTicketIsRefused) {
  Encoder e;
  std::wstring name;
  {
    HandOverBlock block(storeTicketForStart(*e.core, e.ticket));
    // Copied out because the block object is gone by the time the name is checked again after the
    // scope.
    name = block.name();
    struct stat info{};
    // Linux shows POSIX shared memory objects as files under /dev/shm, so stat can read the
    // block's permissions there.
    ASSERT_EQ(::stat(("/dev/shm/" + KYRCommon::wideStringToUtf8(name)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists("/dev/shm/" + KYRCommon::wideStringToUtf8(name)));
  // The file check above covers the name in the system; this one asks KYRCommon whether this
  // process still holds the block.
  EXPECT_FALSE(KYRCommon::hasTicketSharedMemory(name.c_str()));

  // Past the block's 4096 bytes, and a text that has no encoding (a lone surrogate).
  velmokyr::authentication::KYRTicket large = e.ticket;
  // This ticket can be encoded but is too long, while the one below fails for its text. Both must
  // come out as the same 1516.
  for (int32_t i = 0; i < 2000; ++i) large.groups.push_back(i);
  velmokyr::authentication::KYRTicket unencodable = e.ticket;
  unencodable.dnsName = std::wstring(1, static_cast<wchar_t>(0xD800));
  for (const auto* ticket : {&large, &unencodable}) {
    try {
      storeTicketForStart(*e.core, *ticket);
      ADD_FAILURE() << "a ticket that does not fit the block was stored";
    } catch (const ServiceException& x) {
      EXPECT_EQ(x.getErrorCode(), 1516);
      EXPECT_STREQ(x.what(),
                   "Ticket share error/the ticket cannot be encoded into the hand-over block [error 1516].");
    }
  }
}

// Each row sets when the child takes the ticket, how long it stays afterwards and how long the
// launcher waits. In the last row two waits of 200 ms are over after about 0.4 s, well before the
// child's delay of 3000 ms, so the limit is reached while the child still runs.
TEST(VelmoStartTest, ThePickUpWaitHasItsOutcomes) {
  Encoder e;
  kyrtest::TempDir dir("start");
  const struct {
    const char* mode;
    int delayMs;
    int stayMs;
    int maxWaits;
    int sliceMs;
    const char* failure;  // null: success
  } cases[] = {
      {"take", 0, 2000, 50, 200, nullptr},   // taken while it runs
      {"take", 0, 0, 50, 200, nullptr},      // taken, then ended before the launcher looked
      {"take", 0, 6000, 1, 5000, nullptr},   // seen taken only after the last wait (slow under sanitizers)
      {"exit", 0, 0, 50, 200, "VELMO process: premature exit while starting up KYR Application"},
      {"take", 3000, 0, 2, 200, "Application does not appear to start timely."},
  };
  int n = 0;
  for (const auto& c : cases) {
    HandOverBlock block(storeTicketForStart(*e.core, e.ticket));
    // Every case gets its own record file; with a shared one waitForRecord would return at once
    // with the text of the case before.
    const std::string record = dir.file("record" + std::to_string(n++));
    // The list is written out instead of taken from processEnvironment(), so the child's variables
    // do not depend on the shell running the tests. The leading 1.1 entry has to be replaced by
    // 4.98.
    std::vector<std::wstring> environment = buildEnvironment(
        {L"VELMOVERSION=1.1", L"VELMO_RELEASE_MODE=" + KYRCommon::utf8StringToWide(c.mode),
         L"VELMO_RELEASE_DELAY_MS=" + std::to_wstring(c.delayMs), L"VELMO_RELEASE_STAY_MS=" + std::to_wstring(c.stayMs),
         L"VELMO_RELEASE_RECORD=" + KYRCommon::utf8StringToWide(record)},
        L"4.98");
    StartArguments a = sample(fs::path(dir.file("app")).wstring());
    a.program = KYRCommon::utf8StringToWide(VELMO_RELEASE_PROGRAM);
    // The child opens the block by this argument while startVelmoProcess watches the counter by
    // its first parameter; with two different names the pick-up would never be seen.
    a.blockName = block.name();
    PickUpWait wait;
    wait.maxWaits = c.maxWaits;
    wait.slice = std::chrono::milliseconds(c.sliceMs);
    try {
      startVelmoProcess(block.name(), a.program, buildArgumentList(a), environment, wait);
      // Reached only when the start returned, so a row that expects a failure is reported here.
      EXPECT_EQ(c.failure, nullptr) << c.mode << " " << c.delayMs;
      const std::string seen = waitForRecord(record);
      EXPECT_NE(seen.find("ticket-user alice\n"), std::string::npos) << seen;
      // Name and value must be neighbouring lines, which shows that they arrived as two separate
      // arguments in this order.
      EXPECT_NE(seen.find("arg _kyr-ticket\narg " + KYRCommon::wideStringToUtf8(block.name()) + "\n"), std::string::npos);
      EXPECT_NE(seen.find("arg de\"mo\n"), std::string::npos);
      EXPECT_NE(seen.find("env VELMOVERSION=4.98\n"), std::string::npos);
      EXPECT_EQ(seen.find("VELMOVERSION=1.1"), std::string::npos);
      // Taken: the name is gone at once, so nobody else can open the block.
      EXPECT_FALSE(fs::exists("/dev/shm/" + KYRCommon::wideStringToUtf8(block.name())));
    } catch (const std::runtime_error& x) {
      // For a row that should succeed this prints the unexpected error and ends the test.
      ASSERT_NE(c.failure, nullptr) << x.what();
      EXPECT_STREQ(x.what(), c.failure);
    }
  }
}

TEST(VelmoStartTest, AProgramThatCannotStartIsCode501) {
  try {
    // No block named "none" is needed: the start throws before the counter is looked at for the
    // first time.
    startVelmoProcess(L"none", L"/nonexistent/velmo", {L"/nonexistent/velmo"}, {}, PickUpWait());
    ADD_FAILURE() << "started";
  } catch (const DORVI::UserException& x) {
    EXPECT_EQ(x.getErrorCode(), 501);
    EXPECT_STREQ(x.what(), "No such file or directory");
  }
}

}  // namespace
