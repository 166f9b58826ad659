#include "application/ApplicationDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "StandInLink.h"
#include "StandInProcess.h"
#include "package/packer/PackWriter.h"
#include "platform/ChildProcess.h"
#include "testing/TempDir.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;

using packagetest::readFile;
using packagetest::writeFile;

// Calls of one method in the stand-in's journal.
int callsOf(velmohost::StandInProcess& server, const std::string& method) {
  int calls = 0;
  for (const auto& entry : server.journal()) {
    // The empty default lets an entry without a method count as no match instead of throwing.
    if (entry.value("method", "") == method) ++calls;
  }
  return calls;
}

class ApplicationDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The reference has Windows separators and a relative path; unpacking must turn it into the
    // library path set below, which the tests compare byte for byte.
    writeFile(dir.file("app/Main/Model.velmo"), "<ref path=\"..\\VelmoKYRLibrary\\\"/>\r\n");
    // Asks for a level and for a file appender. Only the level may take effect, and the log path
    // lies in the test's folder so that its absence can be checked.
    writeFile(dir.file("app/LoggerConfig.xml"),
              "<?xml version=\"1.0\"?>\n"
              "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
              "  <appender name=\"stolen\" class=\"org.apache.log4j.FileAppender\">\n"
              "    <param name=\"File\" value=\"" + dir.file("stolen.log") + "\"/>\n"
              "    <layout class=\"org.apache.log4j.SimpleLayout\"/>\n"
              "  </appender>\n"
              "  <logger name=\"KYR.AppChosen\"><level value=\"DEBUG\"/><appender-ref ref=\"stolen\"/></logger>\n"
              "</log4j:configuration>\n");
    kyrtools::package::PackOptions options;
    options.header = {{"Time", "1"}, {"ProjectFile", "Model.velmo"}, {"MainFolder", "Main"}};
    kyrtools::package::writePackage(dir.file("app"), dir.file("app.velmopack"), options);
    velmokyr::client::TransferTarget target;
    target.objPath = {L"private"};
    target.objLabel = L"app";
    // The server chooses the storage id, so the upload has to come before the setup is filled in.
    storedId = velmokyr::client::GenericSendFile(*link.core, *link.storage, link.ticket, L"app.velmopack",
                                                 KYRCommon::utf8StringToWide(dir.file("app.velmopack")), target);
    setup.modelFolder = dir.file("workspace/MODELS/app");
    setup.storedId = storedId;
    setup.velmoKyrLibrary = L"/opt/kyr/library";
    setup.velmoVersion = L"24.4.1.2";
    // Only two of the version's parts are set; the others show as zeros, so 4.2 gives the marker
    // KYRVersion-4.2.0.0.
    setup.platformVersion.majorVersion = 4;
    setup.platformVersion.minorVersion = 2;
    setup.locks.globalFolder = dir.file("workspace/.locks");
  }

  // The order of these members matters: the link is built from the server's address, and
  // destruction in reverse ends the link before the server and removes the folder last.
  kyrtest::TempDir dir{"application"};
  velmohost::StandInProcess server{KYR_STANDIN_PROGRAM, KYR_STANDIN_SEED};
  kyrsessiontest::StandInLink link{server.uri()};
  std::wstring storedId;
  ApplicationSetup setup;
};

TEST_F(ApplicationDownloadTest, DownloadsOnceAndUnpacksOncePerPlatformVersion) {
  kyrsessiontest::StorageFetcher fetcher(link);
  const fs::path package = retrieveMODEL(setup, fetcher);
  EXPECT_EQ(setup.modelFolder / (storedId + L".velmopack"), package);
  EXPECT_EQ(readFile(dir.file("app.velmopack")), readFile(package));
  EXPECT_EQ("<ref path=\"/opt/kyr/library\"/>\r\n", readFile(setup.modelFolder / "Main/Model.velmo"));
  // The download marker is named after the id and also holds it, as UTF-8.
  EXPECT_EQ(KYRCommon::wideStringToUtf8(storedId), readFile(setup.modelFolder / storedId));
  EXPECT_TRUE(fs::exists(setup.modelFolder / "KYRVersion-4.2.0.0"));
  EXPECT_EQ(1, fetcher.fetches);

  // A second session of the application does neither again.
  writeFile(setup.modelFolder / "Main/Model.velmo", "kept");
  // Both markers exist now, so neither step runs; a second unpacking would have replaced the
  // "kept" text.
  retrieveMODEL(setup, fetcher);
  EXPECT_EQ(1, fetcher.fetches);
  EXPECT_EQ("kept", readFile(setup.modelFolder / "Main/Model.velmo"));

  // A new platform version unpacks and updates the package already there.
  setup.platformVersion.minorVersion = 3;
  // The download marker depends on the id alone and the unpack marker on the version, so moving
  // from 4.2 to 4.3 repeats only the unpacking.
  retrieveMODEL(setup, fetcher);
  EXPECT_EQ(1, fetcher.fetches);
  EXPECT_EQ(1, callsOf(server, "GetObjectVersion"));
  EXPECT_TRUE(fs::exists(setup.modelFolder / "KYRVersion-4.3.0.0"));
  EXPECT_EQ("4.3.0.0", readFile(setup.modelFolder / "KYRVersion"));
}

TEST_F(ApplicationDownloadTest, ApplicationLoggerConfigurationSetsLevelsOnly) {
  kyrsessiontest::StorageFetcher fetcher(link);
  retrieveMODEL(setup, fetcher);
  EXPECT_EQ(log4cxx::Level::getDebug(), log4cxx::Logger::getLogger("KYR.AppChosen")->getLevel());
  // An error passes the DEBUG level, so an attached file appender would have written stolen.log.
  LOG4CXX_ERROR(log4cxx::Logger::getLogger("KYR.AppChosen"), "a line for the appender it asked for");
  EXPECT_FALSE(fs::exists(dir.file("stolen.log")));
}

TEST_F(ApplicationDownloadTest, TwoProcessesStartedTogetherDownloadOnce) {
  // The first download is held up, so that the second process meets it under way.
  server.control({{"fault",
                   {{"service", "KYRStorageService"}, {"method", "GetObjectVersion"}, {"kind", "late"},
                    {"delayMs", 500}, {"times", 1}}}});
  std::vector<pid_t> peers;
  std::vector<int> outputs;
  for (int i = 0; i < 2; ++i) {
    int pipe[2];
    ASSERT_EQ(0, ::pipe2(pipe, O_CLOEXEC));
    Platform::ProcessStart start;
    start.program = APPLICATION_PEER;
    // Both peers get the same model folder and lock folder; without the shared lock folder they
    // would not exclude each other.
    start.arguments = {"application_peer", server.uri(), KYRCommon::wideStringToUtf8(storedId),
                       setup.modelFolder.string(), setup.locks.globalFolder.string(), "/opt/kyr/library"};
    start.output = pipe[1];
    start.error = pipe[1];
    // The parent closes its copy of the write end right after the start; if it stayed open, the
    // read loop below would never reach end of file.
    peers.push_back(Platform::startProcess(start));
    ::close(pipe[1]);
    outputs.push_back(pipe[0]);
  }
  std::string printed;
  for (size_t i = 0; i < peers.size(); ++i) {
    // Output is read only after the peer has ended, so it must fit in the pipe's buffer; a peer
    // that filled it would block until the time limit.
    const Platform::ProcessEnd end = Platform::waitOrKill(peers[i], std::chrono::seconds(60));
    EXPECT_TRUE(end.succeeded()) << i;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(outputs[i], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
    ::close(outputs[i]);
  }
  EXPECT_EQ(1, callsOf(server, "GetObjectVersion"));
  const auto count = [&](const std::string& line) {
    size_t found = 0;
    for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++found;
    return found;
  };
  // Which peer gets the lock first is open, so the outputs are joined and searched for one of each
  // count. The newline in the pattern keeps "FETCHES 1" from matching a count such as 10.
  EXPECT_EQ(1u, count("FETCHES 1\n")) << printed;
  EXPECT_EQ(1u, count("FETCHES 0\n")) << printed;
  EXPECT_EQ("<ref path=\"/opt/kyr/library\"/>\r\n", readFile(setup.modelFolder / "Main/Model.velmo"));
}

TEST_F(ApplicationDownloadTest, FailedDownloadLeavesNoMarkerAndTheNextSessionRetries) {
  server.control({{"fault",
                   {{"service", "KYRStorageService"}, {"method", "GetObjectVersion"}, {"kind", "error"},
                    {"code", 500}, {"times", 1}}}});
  kyrsessiontest::StorageFetcher fetcher(link);
  // The error leaves the fetcher before the marker is written, which is what lets a later call try
  // again.
  EXPECT_THROW(retrieveMODEL(setup, fetcher), DORVI::Exception);
  EXPECT_FALSE(fs::exists(setup.modelFolder / storedId));

  // A fetch that reports success but leaves nothing is no download either.
  struct Silent : PackageFetcher {
    void fetch(const std::wstring&, const fs::path&) override {}
  } silent;
  // The package check after the fetch finds no file and raises 1200. A try block is used because
  // the code matters as well as the type.
  try {
    retrieveMODEL(setup, silent);
    ADD_FAILURE() << "no package, no failure";
  } catch (const ServiceException& e) {
    EXPECT_EQ(1200, e.getErrorCode());
  }
  EXPECT_FALSE(fs::exists(setup.modelFolder / storedId));

  retrieveMODEL(setup, fetcher);
  // Two, not three: the failed attempt and this one went through this fetcher, while the silent
  // one has no counter and never reached the server.
  EXPECT_EQ(2, fetcher.fetches);
  EXPECT_TRUE(fs::exists(setup.modelFolder / storedId));
  EXPECT_EQ(2, callsOf(server, "GetObjectVersion"));
}

TEST_F(ApplicationDownloadTest, FolderThatCannotBeMadeAndUnsafeIdsAreRefused) {
  kyrsessiontest::StorageFetcher fetcher(link);
  // A regular file where a parent folder is needed makes the creation fail whatever rights the
  // test runs with, even as root.
  writeFile(dir.file("workspace/MODELS/file"), "a file");
  setup.modelFolder = dir.file("workspace/MODELS/file/app");
  try {
    retrieveMODEL(setup, fetcher);
    ADD_FAILURE() << "a folder under a file";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(1, e.getErrorCode());
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("Could not create MODELS destination folder '" + setup.modelFolder.string() + "'"))
        << e.what();
  }
  setup.modelFolder = dir.file("workspace/MODELS/app");
  // The id is checked before the folder is made, so these end in 1200 and not in UserException 1.
  // An id such as "a/b" would place the package and its marker outside the model folder's top
  // level.
  for (const wchar_t* id : {L"../escape", L"a/b", L"..", L""}) {
    setup.storedId = id;
    try {
      retrieveMODEL(setup, fetcher);
      ADD_FAILURE() << "accepted an unsafe id";
    } catch (const ServiceException& e) {
      EXPECT_EQ(1200, e.getErrorCode());
    }
  }
  // Both kinds of refusal come before the download, so the fetcher was not called in any of the
  // five attempts.
  EXPECT_EQ(0, fetcher.fetches);
}

}  // namespace
}  // namespace kyrsession
