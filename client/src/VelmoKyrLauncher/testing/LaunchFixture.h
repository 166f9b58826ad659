#pragma once

// For tests and benchmarks: the stand-in KYR server in this process with a signed stand-in release, a packed
// application and a client-library archive, a ticket of its user alice, and the launcher's folders and
// environment in a folder of the fixture's own.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "DORVI/IConfig.h"
#include "DORVI/IObjectRegister.h"
#include "KYRCommon/TextConversion.h"
#include "StandIn.h"
#include "launch/StarterAction.h"
#include "package/packer/PackWriter.h"
#include "SigningTestSupport.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"

namespace launchertest {

using namespace KYRLauncher;
namespace fs = std::filesystem;

// The stand-in server with a signed stand-in release, a packed application and a client library, and a
// launcher ticket of its user alice; the launcher's folders and its environment in a folder of the test's.
class LaunchFixture {
public:
  // `clientLibrary`: the library the client-library archive carries (it finds the shared libraries it links
  // in the build's folder); empty for a few bytes of text.
  explicit LaunchFixture(const std::string& clientLibrary = std::string()) {
    const std::string fixtures = dir.file("fixtures");
    fs::create_directories(fixtures + "/app/Main");
    fs::create_directories(fixtures + "/lib/vc120");
    fs::copy_file(VELMO_RELEASE_PROGRAM, fixtures + "/velmo-release");
    signers.sign(fixtures + "/velmo-release", "publisher");
    std::ofstream(fixtures + "/app/Main/Model.velmo") << "<project><ref path=\"..\\VelmoKYRLibrary\\\" /></project>\r\n";
    kyrtools::package::PackOptions pack;
    pack.header = {{"Time", "1"}, {"ProjectFile", "Model.velmo"}, {"MainFolder", "Main"}};
    kyrtools::package::writePackage(fixtures + "/app", fixtures + "/demo.VelmoPack", pack);
    if (clientLibrary.empty()) {
      std::ofstream(fixtures + "/lib/vc120/VelmoKyrClient.dll") << "library";
    } else {
      fs::copy_file(clientLibrary, fixtures + "/lib/vc120/VelmoKyrClient.dll");
    }
    // Stored, not compressed: a real library is large, and packing it is not what is tested here.
    const std::string level = clientLibrary.empty() ? "" : " -mx0";
    if (std::system(("cd '" + fixtures + "/lib' && 7zz a -bd -bso0 -bsp0" + level + " ../lib.7z vc120 >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("7zz failed");
    }

    kyrstandin::Options options;
    options.listen = "ws://127.0.0.1:0/ws-proxy/backend/";
    options.seed = kyrstandin::readSeed(KYR_STANDIN_SEED);
    options.seed["velmoReleases"] = {{{"name", "25.1.2"}, {"serviceName", "velmo"}, {"archive", "velmo-release"}}};
    options.seed["applications"] = {
        {{"name", "demo"}, {"version", "1.0"}, {"velmo", "25.1.2"}, {"archive", "demo.VelmoPack"}, {"arguments", ""}}};
    options.seed["kyrVersion"] = {{"majorVersion", 4}, {"minorVersion", 2}, {"patch", 0}, {"revision", 1},
                                  {"clientLibraryArchive", "lib.7z"}};
    options.archiveFolder = fixtures;
    server = std::make_unique<kyrstandin::StandIn>(options);
    const std::string uri = server->uri();
    endpoint = KYRCommon::utf8StringToWide(uri.substr(0, uri.find("/ws-proxy/")));

    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
    {
      Common::SmartPtr<DORVI::IObjectRegister> objects(core->getRemoteObjectRegister(uri.c_str(), ""));
      auto authentication =
          velmokyr::bindService<velmokyr::authentication::KYRAuthenticationServiceStub>(*objects);
      ticket.set(authentication->Login(L"127.0.0.1", L"ROOT", L"alice", L"correct horse"));
    }
    core->shutdown(true);

    setenv("VELMOKYRCLIENTDATADIR", dir.path().c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    setenv("VELMO_RELEASE_RECORD", record.c_str(), 1);
    setenv("VELMOVERSION", "1.1", 1);
    settings.signature = signers.policy("publisher");
    settings.pickUp.maxWaits = 50;
    settings.pickUp.slice = std::chrono::milliseconds(200);
  }
  ~LaunchFixture() {
    for (const char* name : {"VELMOKYRCLIENTDATADIR", "TMPDIR", "VELMO_RELEASE_RECORD", "VELMOVERSION"}) unsetenv(name);
  }

  int launch(KYRConnector::IMessenger& messenger) {
    fs::remove(record);
    return runStarterAction(L"demo", L"1.0", endpoint, ticket, messenger, settings);
  }
  LaunchFixture(const LaunchFixture&) = delete;
  LaunchFixture& operator=(const LaunchFixture&) = delete;
  std::string velmoFolder() const { return dir.file("VELMO/KYR/VELMO"); }

  kyrtest::TempDir dir{"starter"};
  launchertest::TestSigners signers;
  std::unique_ptr<kyrstandin::StandIn> server;
  std::wstring endpoint;
  Ticket ticket;
  StarterSettings settings;
  std::string record = dir.file("record.txt");
};

}  // namespace launchertest
