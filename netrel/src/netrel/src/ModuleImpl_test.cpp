/*
 * Tests loading the network module from its file and making objects through it, the messages of
 * failed loads, and the refusal of a tunnel store without a reactor. The load tests go through
 * Platform::Module, which loads nothing until get() is called; the last one uses ModuleImpl
 * directly.
 */
#include "ModuleImpl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/RefCnt.h"
#include "net/Exception.h"
#include "platform/NetModule.h"
#include "testing/LogCapture.h"

namespace {

// Returns the message of a failed load, after checking that the holder still counts as not loaded.
// A load that succeeds gives "(loaded)", which matches none of the expected messages.
std::string loadError(const std::string& file, const std::string& folder) {
  Platform::Module<net::IModule> holder(file, folder);
  try {
    holder.get();
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(holder.isLoaded());
    return e.what();
  }
  return "(loaded)";
}

TEST(Module, LoadsTheModuleFileByPathAndMakesItsObjects) {
  Platform::Module<net::IModule> holder(Platform::networkModuleFileName(), kyrtest::binaryDir());
  EXPECT_FALSE(holder.isLoaded());
  net::IModule* m = holder.get();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(holder.get(), m);
  EXPECT_EQ(holder.fileName(), "netrel2-vc141_x64_Release.dll");
  {
    // The inner block releases the factory and the reactor before holder is destroyed, since their
    // code belongs to the module it loaded.
    Common::SmartPtr<net::IChannelFactory> factory(m->createChannelFactory(net::SocketOptions()));
    ASSERT_TRUE(factory);
    EXPECT_NE(factory->getTransportProtocol("tcp"), nullptr);
    Common::SmartPtr<net::IReactor> reactor(m->createReactor(5000, 300000, 20));
    reactor->startProcessing();
    reactor->stopProcessing();
  }
}

TEST(Module, LoadFailuresNameTheFile) {
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"no-such-module.dll", "Unable to load 'no-such-module.dll'"},
      {"libnetrel-dev.so", "Unable to retrieve procedure address of 'GetModule' from 'libnetrel-dev.so'"},
      {"null-module.so", "Unable to obtain Module object by invoking 'GetModule' from 'null-module.so'"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.file, kyrtest::binaryDir()), c.message);
  // The same file name loads in the test above, so here it is the folder that makes the
  // difference.
  EXPECT_EQ(loadError(Platform::networkModuleFileName(), ""), "Unable to load 'netrel2-vc141_x64_Release.dll'");
}

TEST(Module, TunnelStoreNeedsAReactor) {
  kyrtest::LogCapture log;
  try {
    net::ModuleImpl::instance().createTunnelStore(nullptr, nullptr, 1048576);
    FAIL() << "no exception";
  } catch (const net::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "reactor argument to createTunnelStore cannot be null");
  }
  EXPECT_EQ(log.count("netrel.net.InternalException", "WARN"), 1u);
}

}  // namespace
