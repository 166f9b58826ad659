#include "velmoifc/InterfaceFactory.h"

#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OperationName.h"
#include "StandInEngine.h"
#include "testing/LogCapture.h"
#include "velmoifc/VelmoBinding.h"

namespace {

using namespace velmoifc_2_21;
using velmoifc_Common::DynamicLib;
using velmotest::standInEngine;
using velmotest::standInFolder;

// Turns a thrown std::runtime_error into its text so that a table of expectations can compare
// messages; other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// Copies a stand-in build's files into `folder` under new names.
void copyInto(const std::string& build, const std::string& folder,
              const std::vector<std::pair<const char*, const char*>>& files) {
  std::filesystem::create_directories(folder);
  // copy_file throws if the target exists, so a caller has to give names that are new to the
  // folder.
  for (const auto& [from, to] : files)
    std::filesystem::copy_file(standInFolder(build) + "/" + from, folder + "/" + to);
}

TEST(EngineLookupTest, VersionTableValuesAndTheirErrors) {
  EXPECT_EQ(ReadVersionInfoString(standInEngine("v313uni"), "FileDescription"), "Velmo engine 3.13 Unicode");
  EXPECT_EQ(ReadVersionInfoString(standInEngine("v313ansi"), "FileVersion"), "3.13.0");
  EXPECT_EQ(errorOf([] { ReadVersionInfoString(standInEngine("v313uni"), "CompanyName"); }),
            "Unable to get property from dll version info.");
  EXPECT_EQ(errorOf([] { ReadVersionInfoString(standInEngine("v313noinfo"), "FileDescription"); }),
            "Unable to get dll version info size.");
  EXPECT_EQ(errorOf([] { ReadVersionInfoString("/nonexistent/libvelmo.dll", "FileDescription"); }),
            "Unable to get dll version info size.");

  struct Case {
    std::string path;
    bool unicode;
  } cases[] = {
      {standInEngine("v313uni"), true},    {standInEngine("v313ansi"), false}, {standInEngine("v313noinfo"), false},
      {standInEngine("v314"), true},       {"/nonexistent/libvelmo.dll", false},
  };
  // Each path is judged twice, by opening it by name and by asking a module opened beforehand, and
  // both must agree. For the nonexistent path the module is not loaded and still has to answer
  // false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsUnicodeVelmoLibrary(c.path), c.unicode);
    DynamicLib module(c.path.c_str());
    EXPECT_EQ(IsUnicodeVelmoModule(module), c.unicode);
  }
}

TEST(EngineLookupTest, TheHubLibraryLiesInTheEnginesOwnFolder) {
  struct Case {
    const char* engine;
    const char* hub;  // null: "libvelmo not found"
  } cases[] = {
      {"/opt/velmo/libvelmo3.dll", "/opt/velmo/SignalHub.dll"},
      {"/opt/libvelmo-2/bin/libvelmo3.dll", "/opt/libvelmo-2/bin/SignalHub.dll"},  // a folder name does not count
      {"/opt/velmo/LIBVELMO3.DLL", "/opt/velmo/SignalHub.dll"},  // the lookup matches names without case
      {"libvelmo3.dll", "SignalHub.dll"},
      {"/opt/libvelmo/engine.dll", nullptr},
      {"/opt/velmo/velmo3.dll", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    if (c.hub == nullptr) {
      EXPECT_EQ(errorOf([&] { SignalHubLibraryPath(c.engine); }), "libvelmo not found");
      // The constructor needs the hub path as well, so the same bad name has to surface through it
      // with the same message.
      EXPECT_EQ(errorOf([&] { iVelmoA_UTF8_314 object(c.engine); }), "libvelmo not found");
    } else {
      EXPECT_EQ(SignalHubLibraryPath(c.engine), c.hub);
    }
  }

  kyrtest::TempDir temp;
  // The folder name itself contains "libvelmo", so replacing the file name at the wrong place
  // would point at a hub that does not exist.
  const std::string folder = temp.path() + "/libvelmo_release";
  copyInto("v314", folder, {{"libvelmo3.dll", "libvelmo3.dll"}, {"SignalHub.dll", "SignalHub.dll"}});
  iVelmoW_uni_314 velmo(folder + "/libvelmo3.dll");
  velmotest::StandInEngine hub(folder + "/SignalHub.dll");
  // Equality shows that the binding reached the very library loaded from this folder, since the
  // second handle on that path yields the same hub object.
  EXPECT_EQ(velmo.DLLGetSignalHub(), hub.hubObject());
}

bool isLoaded(const std::string& path) {
  struct Search {
    std::string path;
    bool found = false;
  } search{path};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // The match is on the full path as the loader reports it, so a copy loaded from elsewhere
        // does not count.
        if (info->dlpi_name != nullptr && s->path == info->dlpi_name) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

TEST(EngineLookupTest, AFailedConstructionLeavesNoLibraryLoaded) {
  kyrtest::TempDir temp;
  // Renamed to engine.dll, the engine can be loaded, but deriving the hub's path from that name
  // throws. By then the engine is already open, so its member has to close it while the half-built
  // object is unwound.
  copyInto("v314", temp.path(), {{"libvelmo3.dll", "engine.dll"}, {"SignalHub.dll", "SignalHub.dll"}});
  const std::string path = temp.file("engine.dll");
  EXPECT_EQ(errorOf([&] { iVelmoW_uni_314 velmo(path); }), "libvelmo not found");
  EXPECT_FALSE(isLoaded(path));
  EXPECT_FALSE(isLoaded(temp.file("SignalHub.dll")));
}

TEST(EngineLookupTest, LoadByFolderProbesTheNewestBuildFirstWithFullPaths) {
  kyrtest::TempDir temp;
  copyInto("v313uni", temp.file("both"), {{"libvelmo.dll", "libvelmo.dll"}});
  // Both builds share one folder here, and the 3.14 file must win because it is probed first.
  copyInto("v314", temp.file("both"), {{"libvelmo3.dll", "libvelmo3.dll"}});
  std::filesystem::create_directories(temp.file("empty"));
  struct Case {
    std::string folder;
    EngineVariant variant;
    const char* file;
  } cases[] = {
      {standInFolder("v314"), kEngine314, "libvelmo3.dll"},
      {standInFolder("v313uni"), kEngine313Unicode, "libvelmo.dll"},
      {standInFolder("v313ansi"), kEngine313Ansi, "libvelmo.dll"},
      {standInFolder("v313noinfo"), kEngine313Ansi, "libvelmo.dll"},
      {temp.file("both"), kEngine314, "libvelmo3.dll"},
      {temp.file("both") + "/", kEngine314, "libvelmo3.dll"},
      {temp.file("empty"), kNoEngine, nullptr},
      {"", kNoEngine, nullptr},  // the binding's own folder holds no engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The preset text shows whether a failed search leaves the output alone.
    std::string name = "unchanged";
    EXPECT_EQ(LoadVelmoLibraryByName(c.folder.c_str(), name), c.variant);
    if (c.file != nullptr) {
      EXPECT_EQ(std::filesystem::path(name), std::filesystem::path(c.folder) / c.file);
    } else {
      EXPECT_EQ(name, "unchanged");
    }
    std::string found;
    EXPECT_EQ(FindVelmoLibrary(false, c.folder.c_str(), found), c.variant);
  }
  std::string name;
  EXPECT_EQ(LoadVelmoLibraryByName(nullptr, name), kNoEngine);
}

TEST(EngineLookupTest, LoadedModulesMatchByExactFileNameAndTheFirstLoadedWins) {
  std::string name;
  // The checks below start from a process without an engine, so a library left loaded by an
  // earlier test would stop this one here.
  ASSERT_EQ(FindLoadedVelmoLibrary(name), kNoEngine) << name;

  kyrtest::TempDir temp;
  copyInto("v314", temp.path(), {{"libvelmo3.dll", "mylibvelmo3.dll"}, {"libvelmo3.dll", "libvelmo3.dll.old"}});
  {
    DynamicLib lookalike(temp.file("mylibvelmo3.dll").c_str());
    DynamicLib old(temp.file("libvelmo3.dll.old").c_str());
    ASSERT_TRUE(lookalike.isLoaded());
    // A longer file name that merely ends or starts with the engine's name must not match.
    EXPECT_EQ(FindLoadedVelmoLibrary(name), kNoEngine);
  }
  {
    DynamicLib first(standInEngine("v313uni").c_str());
    DynamicLib second(standInEngine("v314").c_str());
    // Load order decides here, not version: 3.13 was opened first, so it wins over 3.14, the
    // opposite of the folder search.
    EXPECT_EQ(FindLoadedVelmoLibrary(name), kEngine313Unicode);
    EXPECT_EQ(name, standInEngine("v313uni"));
  }
  {
    DynamicLib first(standInEngine("v314").c_str());
    DynamicLib second(standInEngine("v313ansi").c_str());
    EXPECT_EQ(FindLoadedVelmoLibrary(name), kEngine314);
    EXPECT_EQ(name, standInEngine("v314"));
    // A loaded engine wins over the folder; without the search the folder decides.
    EXPECT_EQ(FindVelmoLibrary(true, standInFolder("v313ansi").c_str(), name), kEngine314);
    EXPECT_EQ(FindVelmoLibrary(false, standInFolder("v313ansi").c_str(), name), kEngine313Ansi);
  }
  copyInto("v314", temp.file("upper"), {{"libvelmo3.dll", "LIBVELMO3.DLL"}, {"SignalHub.dll", "SignalHub.dll"}});
  {
    DynamicLib upper(temp.file("upper/LIBVELMO3.DLL").c_str());
    EXPECT_EQ(FindLoadedVelmoLibrary(name), kEngine314);
    EXPECT_EQ(name, temp.file("upper/LIBVELMO3.DLL"));
    iVelmoW_uni_314 velmo(name);
    EXPECT_NE(velmo.DLLGetSignalHub(), nullptr);
  }
}

TEST(InterfaceFactoryTest, OneObjectPerFlavourOfTheBuildFound) {
  InterfaceFactory factory;
  EXPECT_EQ(factory.wide(false, "/nonexistent"), nullptr);  // nothing found, nothing cached
  iVelmoT<wchar_t>* wide = factory.wide(false, standInFolder("v313uni").c_str());
  ASSERT_NE(wide, nullptr);
  EXPECT_NE(dynamic_cast<iVelmoW_uni_313uni*>(wide), nullptr);
  // The folder now names another build, yet the cached object is returned, since the options are
  // not looked at after the first success.
  EXPECT_EQ(factory.wide(false, standInFolder("v314").c_str()), wide);
  EXPECT_EQ(factory.wide(true, nullptr), wide);

  struct Case {
    const char* build;
    std::function<bool(InterfaceFactory&, const char*)> check;
  } cases[] = {
      {"v314", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_CCP_314*>(f.currentCodePage(false, d)) != nullptr; }},
      {"v313ansi", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_CCP_313asc*>(f.currentCodePage(false, d)) != nullptr; }},
      {"v313uni", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_CCP_313uni*>(f.currentCodePage(false, d)) != nullptr; }},
      {"v314", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_UTF8_314*>(f.utf8(false, d)) != nullptr; }},
      {"v313ansi", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_UTF8_313asc*>(f.utf8(false, d)) != nullptr; }},
      {"v313uni", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoA_UTF8_313uni*>(f.utf8(false, d)) != nullptr; }},
      {"v314", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoW_uni_314*>(f.wide(false, d)) != nullptr; }},
      {"v313noinfo", [](InterfaceFactory& f, const char* d) { return dynamic_cast<iVelmoW_uni_313asc*>(f.wide(false, d)) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    // A new factory per case is needed: a filled cache would return the earlier build's object
    // whatever folder is passed.
    InterfaceFactory fresh;
    EXPECT_TRUE(c.check(fresh, standInFolder(c.build).c_str()));
  }
}

TEST(InterfaceFactoryTest, ConcurrentFirstRequestsMakeOneObject) {
  InterfaceFactory factory;
  const std::string folder = standInFolder("v314");
  std::vector<iVelmoT<char>*> got(16, nullptr);
  std::vector<std::thread> threads;
  // got has its final size before the threads start and each thread writes its own slot, so no
  // lock is needed there.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = factory.utf8(false, folder.c_str()); });
  for (auto& t : threads) t.join();
  // Without this check sixteen null results would also count as equal.
  ASSERT_NE(got[0], nullptr);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(InterfaceFactoryTest, SharedObjectsOnlyForTheNewestBuildAndNeverCached) {
  EXPECT_EQ(CreateSharedIVelmoW(false, standInFolder("v313uni").c_str()), nullptr);
  const auto a = CreateSharedIVelmoW(false, standInFolder("v314").c_str());
  const auto b = CreateSharedIVelmoW(false, standInFolder("v314").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(VELMO_OP(*a, ThreadAttach, VelmoThreadAttach)(), 1);
}

TEST(InterfaceFactoryTest, ProcessWideGettersKeepTheirFirstObject) {
  iVelmoT<wchar_t>* wide = GetIVelmoW(false, standInFolder("v313uni").c_str());
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(GetIVelmoW(true, standInFolder("v314").c_str()), wide);
  iVelmoT<char>* utf8 = GetIVelmoA_UTF8(false, standInFolder("v314").c_str());
  ASSERT_NE(utf8, nullptr);
  // A null folder finds no engine by itself, so a non-null answer can come only from the cache.
  EXPECT_EQ(GetIVelmoA_UTF8(false, nullptr), utf8);
  EXPECT_NE(GetIVelmoA_CCP(false, standInFolder("v313ansi").c_str()), nullptr);
}

}  // namespace
