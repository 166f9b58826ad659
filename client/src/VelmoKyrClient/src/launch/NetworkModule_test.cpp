#include "launch/NetworkModule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/RefCnt.h"
#include "testing/LogCapture.h"

namespace {

// The client's holder names "netrel2.dll" beside the network base library and loads it only when asked;
// the loader's failure texts belong to Platform::Module and are tested with it.
TEST(NetworkModule, LoadsTheClientsModuleFileOnFirstUse) {
  net::Module holder;
  EXPECT_EQ(holder.fileName(), "netrel2.dll");
  EXPECT_EQ(holder.folder(), kyrtest::binaryDir());
  EXPECT_FALSE(holder.isLoaded());
  net::IModule* module = holder.get();
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(holder.isLoaded());
  EXPECT_EQ(holder.get(), module);
  Common::SmartPtr<net::IChannelFactory> factory(module->createChannelFactory(net::SocketOptions()));
  EXPECT_TRUE(factory);
}

// A first use that finds no file leaves the holder unloaded, and the next use loads the file once it is in
// place. The client's holder fixes only the name and the folder (that of the network base library, which a
// test cannot empty), so the same holder is made here over a folder of the test's own.
TEST(NetworkModule, AFailedFirstUseIsTriedAgainOnTheNextOne) {
  kyrtest::TempDir folder;
  Platform::Module<net::IModule> holder(net::Module::kFileName, folder.path());
  try {
    holder.get();
    FAIL() << "loaded from an empty folder";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to load 'netrel2.dll'");
  }
  EXPECT_FALSE(holder.isLoaded());

  std::filesystem::copy_file(kyrtest::binaryDir() + "/" + net::Module::kFileName, folder.file(net::Module::kFileName));
  net::IModule* module = holder.get();
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(holder.isLoaded());
  EXPECT_EQ(holder.get(), module);
  Common::SmartPtr<net::IChannelFactory> factory(module->createChannelFactory(net::SocketOptions()));
  EXPECT_TRUE(factory);
}

}  // namespace
