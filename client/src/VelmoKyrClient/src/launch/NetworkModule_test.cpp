#include "launch/NetworkModule.h"

#include <gtest/gtest.h>

#include "common/RefCnt.h"
#include "testing/LogCapture.h"

namespace {

// The client's holder names "netrel2.dll" beside the network base library and loads it only when asked;
// the loader's failure texts belong to module::Module and are tested with it.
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

}  // namespace
