// The master and slave interfaces: their method tables, version texts and the members a registration
// carries on the wire.

#include "DORVI/SlaveMaster.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "DORVI/MethodNotServedError.h"
#include "MasterImpl.h"

namespace {

using namespace SlaveMaster;

// Supplies the one method SlaveSkeleton leaves to its subclass; the body can be empty because the
// test only looks the name up.
struct Slave : SlaveSkeleton {
  void terminate() override {}
};

TEST(SlaveMasterTest, MethodTablesAndVersions) {
  Common::SmartPtr<Slave> slave(new Slave());
  // Held by a smart pointer because the destructor of MasterImpl is private, so it could not be a
  // plain local.
  Common::SmartPtr<DORVI::MasterImpl> master(new DORVI::MasterImpl());
  struct Case {
    DORVI::ISkeletonObject* skeleton;
    const char* name;
    int id;  // -1: not in the table
  };
  // Each interface is also asked for a method of the other, which shows that the two tables are
  // separate: terminate is 2 for the slave and unknown to the master.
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
      // An unknown name has to throw; coming back from this call is the failure recorded next.
      c.skeleton->methodIdByName(c.name);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("method name not found", e.what());
    }
  }
  EXPECT_STREQ("Slave", slave->getInterfaceName());
  EXPECT_STREQ("Master", master->getInterfaceName());
  // Pins the version texts, so a changed constant in the interface has to be changed here too.
  EXPECT_EQ(L"bf32435467829789d1752ca354bab6815f201f74", slave->getVersion());
  EXPECT_EQ(L"029dc229f73131ecc851176cd2aa0d1334454e23", master->getVersion());
}

}  // namespace
