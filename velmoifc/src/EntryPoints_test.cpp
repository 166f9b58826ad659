#include "velmoifc/EntryPoints.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StandInEngine.h"
#include "testing/LogCapture.h"

namespace {

using namespace velmoifc_2_21;

struct Row {
  std::string operation;
  std::string name;
  bool suffixed;
  bool inHub;
};

// Strips spaces only, so a tab stays. For " ab " b is 1 and e is 2, which gives substr(1, 2); a
// blank string has no such positions and returns empty.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The entry-point table as written in the source tree, read independently of the generator.
std::vector<Row> tableRows() {
  std::ifstream in(kyrtest::sourceDir() + "/velmoifc/entrypoints/engine_entry_points.txt");
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::istringstream cellsIn(line);
    for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(trim(cell));
    // A row needs five cells although four are used; a shorter one is dropped here and would show
    // up as a wrong row count in the first test.
    if (cells.size() < 5) continue;
    rows.push_back({cells[0], cells[1], cells[2] == "AW", cells[3] == "hub"});
  }
  return rows;
}

// Lists the dynamic symbols defined in the library, one per nm output line of address, kind and
// name. If nm cannot start or fails, the set is empty, which the caller has to check.
std::set<std::string> exportedNames(const std::string& library) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(EntryPointTableTest, TheBindingsTableIsTheSourceTable) {
  const auto rows = tableRows();
  // The row count must match first, because the loop below indexes rows by entry-point number.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kEntryPointCount));
  int suffixed = 0;
  for (int i = 0; i < kEntryPointCount; ++i) {
    const EntryPointInfo& info = entryPointInfo(static_cast<EntryPoint>(i));
    EXPECT_EQ(info.operation, rows[i].operation);
    EXPECT_EQ(info.name, rows[i].name);
    EXPECT_EQ(info.suffixed, rows[i].suffixed);
    EXPECT_EQ(info.inHub, rows[i].inHub);
    suffixed += info.suffixed;
  }
  EXPECT_EQ(suffixed, 53);  // 60 text operations, seven of them sharing an entry point with a numeric form
}

TEST(EntryPointTableTest, NamesFollowTheBuildsRule) {
  struct Case {
    EntryPoint ep;
    char suffix;
    const char* name;
  } cases[] = {
      {EntryPoint::AttributeName, '\0', "VelmoAttributeName"},
      {EntryPoint::AttributeName, 'W', "VelmoAttributeNameW"},
      {EntryPoint::ProjectOpen, 'A', "VelmoProjectOpenA"},
      {EntryPoint::ProjectClose, 'W', "VelmoProjectClose"},
      {EntryPoint::GetControl, 'W', "velmoapi_get_control"},
      {EntryPoint::ReleaseControl, 'A', "velmo_release_control"},
      {EntryPoint::HasControl, '\0', "velmo_has_control"},
      {EntryPoint::AddVirtualDataFileSystem, 'W', "AddVirtualDataFileSystem"},
      {EntryPoint::NewCasesUse64Bit, 'A', "NewCasesUse64Bit"},
      {EntryPoint::GetSignalHub, 'W', "VelmoGetSignalHub"},
      {EntryPoint::DLLGetSignalHub, 'W', "DLLGetSignalHub"},
      {EntryPoint::GetVersionNumber, '\0', "VelmoGetVersionNumber"},
      {EntryPoint::LoggerInitFromConfigfile, 'A', "VelmLoggerInitFromConfigfileA"},
      {EntryPoint::LoggerInitFromConfigfile, '\0', "VelmLoggerInitFromConfigfile"},
      // A C++ function of the engine, under the platform's mangled name.
      {EntryPoint::InstallDataChangeListener, 'W', "_Z32velmo_install_DataChangeListenerP23VelmoDataChangeListener"},
      {EntryPoint::UninstallDataChangeListener, '\0', "_Z34velmo_uninstall_DataChangeListenerP23VelmoDataChangeListener"},
      {EntryPoint::MeTypeFromName, 'W', "VelmoMeTypeFromName"},
  };
  for (const auto& c : cases) EXPECT_EQ(entryPointName(c.ep, c.suffix), c.name);
}

// Every entry point of the table is exported by every complete stand-in build under the build's names,
// and the builds lacking entry points lack exactly those.
TEST(EntryPointTableTest, EveryNameResolvesInTheStandIns) {
  const auto rows = tableRows();
  struct Build {
    const char* folder;
    const char* file;
    std::vector<char> suffixes;
    bool hub;
    std::set<std::string> missing;
  } builds[] = {
      {"v314", "libvelmo3.dll", {'A', 'W'}, false, {}},
      {"v313uni", "libvelmo.dll", {'\0'}, false, {}},
      {"v313ansi", "libvelmo.dll", {'\0'}, false, {}},
      {"v314", "SignalHub.dll", {'\0'}, true, {}},
      {"v314lacking", "libvelmo3.dll", {'A', 'W'}, false,
       {"velmo_has_control", "VelmoIdentifierCleanup", "VelmoExecutionInterrupt", "VelmoProcedureAsyncRunStatus"}},
  };
  for (const auto& b : builds) {
    SCOPED_TRACE(std::string(b.folder) + "/" + b.file);
    const auto names = exportedNames(velmotest::standInFolder(b.folder) + "/" + b.file);
    ASSERT_FALSE(names.empty());
    for (const Row& r : rows) {
      if (r.inHub != b.hub) continue;
      for (char s : b.suffixes) {
        // For the suffixed row VelmoAttributeName, 'W' gives VelmoAttributeNameW and the zero
        // suffix leaves the name bare. An unsuffixed row gives the same name for 'A' and 'W'.
        const std::string name = r.name + (r.suffixed && s ? std::string(1, s) : std::string());
        // Checks both directions: a name listed as missing must be absent, so a lacking build that
        // exports it fails too.
        EXPECT_EQ(names.count(name), b.missing.count(name) ? 0u : 1u) << name;
      }
    }
  }
}

}  // namespace
