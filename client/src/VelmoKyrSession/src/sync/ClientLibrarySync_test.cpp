// The registration through the client library as the host loads it: while registered, the library's
// KYRT_FinishSession reaches the host's object; after the registration ends, on any path, it reaches nothing.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "sync/ClientLibrarySync.h"

namespace {

struct Told {
  int started = 0;
  int finished = 0;
  bool deleted = false;
};

class Recording : public ISynchronizationCallback {
public:
  explicit Recording(Told& told) : told_(told) {}
  ~Recording() override { told_.deleted = true; }
  void StartedNewTask(int) override { ++told_.started; }
  void FinishedAllTasks() override { ++told_.finished; }

private:
  Told& told_;
};

TEST(ClientLibrarySync, TheLibraryCallsTheObjectOnlyWhileItIsRegistered) {
  Told told;
  // The library is loaded a second time, by the test, so that its export can be called once the host's
  // load has ended.
  Common::DynamicLib library(KYR_CLIENT_LIBRARY);
  auto finish = library.function<int (*)()>("KYRT_FinishSession");
  ASSERT_NE(finish, nullptr);
  {
    ClientLibrarySync sync(KYR_CLIENT_LIBRARY);
    sync.registerCallback(std::make_unique<Recording>(told));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(told.finished, 1);
    sync.unregisterCallback();
    EXPECT_TRUE(told.deleted);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(told.finished, 1);
  }
}

TEST(ClientLibrarySync, AnExceptionOnTheRoadUnregistersBeforeTheObjectGoes) {
  Told told;
  Common::DynamicLib library(KYR_CLIENT_LIBRARY);
  auto finish = library.function<int (*)()>("KYRT_FinishSession");
  ASSERT_NE(finish, nullptr);
  try {
    ClientLibrarySync sync(KYR_CLIENT_LIBRARY);
    sync.registerCallback(std::make_unique<Recording>(told));
    throw std::runtime_error("the worker initialisation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(told.deleted);
  // Had the object stayed registered, this would call a deleted object.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(told.finished, 0);
}

TEST(ClientLibrarySync, AMissingLibraryOrExportIsNamed) {
  try {
    ClientLibrarySync sync("/nonexistent/VelmoKyrClient.dll");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot load '/nonexistent/VelmoKyrClient.dll'"), std::string::npos);
  }
}

}  // namespace
