#include "velmoifc/DynamicLib.h"

#include <gtest/gtest.h>

#include "StandInEngine.h"

namespace {

using velmoifc_Common::DynamicLib;

// A bare name such as libz.so.1 could be found by the dynamic linker's own search, so its refusal
// shows that no search takes place.
TEST(DynamicLibTest, LoadsOnlyFullPathsAndFailsQuietly) {
  const std::string engine = velmotest::standInEngine("v313ansi");
  struct Case {
    const char* what;
    std::string path;
    bool loads;
  } cases[] = {
      {"full path", engine, true},
      {"missing file", velmotest::standInFolder("v313ansi") + "/nothing.dll", false},
      {"bare name, never searched for", "libvelmo.dll", false},
      {"relative path", "standins/engine/v313ansi/libvelmo.dll", false},
      {"a system library by bare name", "libz.so.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DynamicLib lib(c.path.c_str());
    EXPECT_EQ(lib.isLoaded(), c.loads);
    // A lookup must succeed exactly when the library loaded, and otherwise give null without
    // throwing.
    EXPECT_EQ(lib.getProcAddress("VelmoThreadAttach") != nullptr, c.loads);
  }
}

// Freeing is harmless with nothing loaded, whether the object never held a library or has already
// released it.
TEST(DynamicLibTest, NullHandleFreeTwiceAndMissingNames) {
  DynamicLib empty(nullptr);
  EXPECT_FALSE(empty.isLoaded());
  EXPECT_EQ(empty.getProcAddress("VelmoThreadAttach"), nullptr);
  empty.free();

  DynamicLib lib;
  ASSERT_TRUE(lib.load(velmotest::standInEngine("v313uni").c_str()));
  EXPECT_NE(lib.getProcAddress("VelmoAttributeName"), nullptr);
  EXPECT_EQ(lib.getProcAddress("VelmoAttributeNameW"), nullptr);  // a 3.13 build has no suffixed names
  lib.free();
  EXPECT_FALSE(lib.isLoaded());
  lib.free();
  EXPECT_FALSE(lib.isLoaded());
}

}  // namespace
