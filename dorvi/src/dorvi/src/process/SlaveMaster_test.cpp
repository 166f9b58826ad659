// The master and slave interfaces: their method tables, version texts and the members a registration
// carries on the wire.

#include "DORVI/SlaveMaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/MethodNotServedError.h"
#include "MasterImpl.h"
#include "testing/LogCapture.h"

namespace {

using namespace SlaveMaster;

struct Slave : SlaveSkeleton {
  void terminate() override {}
};

TEST(SlaveMasterTest, MethodTablesAndVersions) {
  Common::SmartPtr<Slave> slave(new Slave());
  Common::SmartPtr<DORVI::MasterImpl> master(new DORVI::MasterImpl());
  struct Case {
    DORVI::ISkeletonObject* skeleton;
    const char* name;
    int id;  // -1: not in the table
  };
  const Case cases[] = {
      {slave.get(), "heartbeat", 0},       {slave.get(), "getVersion", 1},         {slave.get(), "terminate", 2},
      {slave.get(), "registerSlave", -1},  {master.get(), "heartbeat", 0},         {master.get(), "getVersion", 1},
      {master.get(), "registerSlave", 2},  {master.get(), "unregisterSlave", 3},   {master.get(), "terminate", -1},
  };
  for (const Case& c : cases) {
    if (c.id >= 0) {
      EXPECT_EQ(c.id, c.skeleton->methodIdByName(c.name)) << c.name;
      continue;
    }
    try {
      c.skeleton->methodIdByName(c.name);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("method name not found", e.what());
    }
  }
  EXPECT_STREQ("Slave", slave->getInterfaceName());
  EXPECT_STREQ("Master", master->getInterfaceName());
  EXPECT_EQ(L"bf32435467829789d1752ca354bab6815f201f74", slave->getVersion());
  EXPECT_EQ(L"029dc229f73131ecc851176cd2aa0d1334454e23", master->getVersion());
}

// The master's listen service is open to every local user: a registration under an id the master does
// not wait for, an over-long id or without a slave is refused and leaves nothing behind; the id it waits
// for still registers afterwards. Floods of refusals and of unknown unregistrations write a few lines a
// second, and the next line tells how many were left out.
TEST(SlaveMasterTest, MasterTakesOnlyTheIdsItWaitsForAndSummarisesFloods) {
  Common::SmartPtr<Slave> slave(new Slave());
  Common::SmartPtr<DORVI::MasterImpl> master(new DORVI::MasterImpl());
  const std::wstring awaited = L"0f8e2c1a-6b7d-4e3f-9a2b-5c4d3e2f1a0b";
  {
    Common::AutoLock guard(master->lock());
    master->expectSlave(awaited);
  }
  struct Case {
    const char* what;
    std::wstring id;
    bool withSlave;
  };
  const Case cases[] = {
      {"random id", L"c0ffee00-1111-4222-8333-444455556666", true},
      {"empty id", L"", true},
      {"8 MiB id", std::wstring(8u << 20, L'a'), true},
      {"awaited id without a slave", awaited, false},
  };
  for (const Case& c : cases) {
    kyrtest::LogCapture log;
    try {
      master->registerSlave(c.withSlave ? slave.get() : nullptr, c.id.c_str());
      ADD_FAILURE() << c.what;
    } catch (const DORVI::InternalException& e) {
      EXPECT_NE(std::string(e.what()).find("was not issued by this master"), std::string::npos) << c.what;
      EXPECT_LT(std::string(e.what()).size(), 200u) << c.what;
    }
    Common::AutoLock guard(master->lock());
    EXPECT_EQ(nullptr, master->getSlave(c.id)) << c.what;
    EXPECT_EQ(1u, log.count("DORVI.Core.MasterImpl", "WARN")) << c.what;
  }
  master->registerSlave(slave.get(), awaited.c_str());
  {
    Common::AutoLock guard(master->lock());
    EXPECT_EQ(slave.get(), master->getSlave(awaited));
  }
  // Registered once: a second registration under the id finds it held.
  EXPECT_THROW(master->registerSlave(slave.get(), awaited.c_str()), DORVI::InternalException);
  master->unregisterSlave(awaited.c_str());

  kyrtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    const std::wstring id = L"stranger-" + std::to_wstring(i);
    EXPECT_THROW(master->registerSlave(slave.get(), id.c_str()), DORVI::InternalException);
    master->unregisterSlave(id.c_str());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Two kinds, each at most 5 lines and one count a second, over the seconds the flood touched.
  const size_t bound = 2u * 6u * (static_cast<size_t>(seconds.count()) + 2u);
  EXPECT_LE(log.count("DORVI.Core.MasterImpl", "WARN"), bound);
  EXPECT_GE(log.count("DORVI.Core.MasterImpl", "WARN"), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  master->unregisterSlave(L"one-more");
  EXPECT_TRUE(log.contains("unregisterSlave: slave with id 'one-more' was not found"));
  EXPECT_TRUE(log.contains("more warnings like the next one were left out"));
  Common::AutoLock guard(master->lock());
  EXPECT_EQ(nullptr, master->getSlave(L"stranger-0"));
}

}  // namespace
