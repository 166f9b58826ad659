// The event classes the client library exports: their members are found in the library the modelling
// system loaded, and a second library built against them uses them from there.

#include <dlfcn.h>

#include "ClientTestSupport.h"
#include "velmoifc/SignalHub.h"

namespace {

using namespace clienttest;

TEST(EventClassesTest, TheClientLibraryExportsTheEventBaseClassesForASecondLibrary) {
  host();  // the client library is loaded
  void* client = dlopen(KYR_CLIENT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, client);
  for (const char* symbol : {"_ZN6ObjectC2Ev", "_ZN6ObjectC2ERKS_", "_ZN6ObjectD2Ev", "_ZN6ObjectaSERKS_",
                             "_ZTV6Object", "_ZN5EventC2ER6Object", "_ZN5EventC2ERKS_", "_ZN5EventD2Ev",
                             "_ZNK5Event9getSenderEv", "_ZNK5Event11getCanceledEv", "_ZN5Event11setCanceledEb",
                             "_ZTV5Event"})
    EXPECT_NE(nullptr, dlsym(client, symbol)) << symbol;

  void* user = dlopen((kyrtest::binaryDir() + "/velmo_eventuser.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, user) << dlerror();
  EXPECT_EQ(1, reinterpret_cast<int (*)()>(dlsym(user, "EventUser_Check"))());
  // The second library's members are the client library's own.
  EXPECT_EQ(dlsym(client, "_ZN5Event11setCanceledEb"), dlsym(user, "_ZN5Event11setCanceledEb"));
  dlclose(user);
  dlclose(client);
}

TEST(EventClassesTest, AnEventCopyKeepsSenderAndCanceledFlag) {
  Object sender;
  VelmoDiscardEvent event(sender);
  EXPECT_FALSE(event.getCanceled());
  event.setCanceled(true);
  const VelmoDiscardEvent copy(event);
  EXPECT_EQ(&sender, &copy.getSender());
  EXPECT_TRUE(copy.getCanceled());
}

}  // namespace
