// Subscribing with the event hubs of the stand-in engine builds: the current hub beside the newest build,
// the older hub of an engine without it (with its INFO line), and no hub at all (INFO and WARN lines).

#include <dlfcn.h>

#include "ClientTestSupport.h"
#include "exports/HubSubscription.h"
#include "velmoifc/VelmoBinding.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

struct Counting : EventHandler<SolverInfoEvent> {
  void onEvent(SolverInfoEvent& event) override { names.push_back(event.getName()); }
  std::vector<std::wstring> names;
};

// A loaded stand-in library's hook that raises a solver event on its hub.
int raiseOn(const std::string& library) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  const int ran =
      reinterpret_cast<int (*)(const wchar_t*, const wchar_t*, int)>(dlsym(lib, "StandIn_RaiseSolverInfo"))(L"s", L"1", 0);
  dlclose(lib);
  return ran;
}

TEST(HubSubscriptionTest, CurrentHubThenOlderHubThenNone) {
  host();  // the modelling system with its engine, so the library's own binding is made before others load
  requireVelmo();
  const std::string engines = kyrtest::binaryDir() + "/standins/engine/";
  const auto logger = log4cxx::Logger::getLogger("KYR.Client.SolverInfoEventHandler");
  const std::string info =
      "SolverInfoEventHandler: VelmoGetDLLSignalHub: implementation not found, falling back to VelmoGetSignalHub "
      "mechanism";
  const std::string warn =
      "SolverInfoEventHandler: VelmoGetSignalHub: implementation not found, not installing any SolverInfoEventHandler";
  struct Case {
    const char* build;
    const char* raisedBy;  // the library whose hub holds the registration, or null for none
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"v314", "SignalHub.dll", {}},
      {"v314lacking", "libvelmo3.dll", {"INFO " + info}},
      {"v314nohub", nullptr, {"INFO " + info, "WARN " + warn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    const std::string folder = engines + c.build;
    velmoifc_2_21::iVelmoW_uni_314 engine(folder + "/libvelmo3.dll");
    Counting handler;
    kyrtest::LogCapture log;
    HandlerRegistration* registration = subscribeToHub<SolverInfoEvent>(&engine, &handler, "SolverInfoEventHandler",
                                                                        "SolverInfoEventHandler", logger);
    std::vector<std::string> lines;
    for (const auto& e : log.events("KYR.Client.SolverInfoEventHandler")) lines.push_back(e.level + " " + e.message);
    EXPECT_EQ(c.lines, lines);
    if (c.raisedBy == nullptr) {
      EXPECT_EQ(nullptr, registration);
      continue;
    }
    ASSERT_NE(nullptr, registration);
    EXPECT_EQ(1, raiseOn(folder + "/" + c.raisedBy));
    EXPECT_EQ(std::vector<std::wstring>{L"s"}, handler.names);
    registration->unregister();
    registration->unregister();  // a second time changes nothing
    delete registration;
    EXPECT_EQ(0, raiseOn(folder + "/" + c.raisedBy));
  }
  EXPECT_EQ(nullptr, subscribeToHub<SolverInfoEvent>(nullptr, static_cast<Counting*>(nullptr), "x", "y", logger));
}

}  // namespace
