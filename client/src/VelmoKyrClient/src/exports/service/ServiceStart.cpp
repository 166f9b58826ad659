/*
 * Asks the server to start a service or launch a container, then waits for the address it listens
 * on and writes that to an output parameter of the model. Both exports take the same path: convert
 * the arguments, activate a waiter, send the request under a ticket with a pointer to that waiter,
 * and block on it. The waiter has to be active before the request leaves, since the answer arrives
 * through it. WaiterActivation covers the stretch in between, so that a failed request does not
 * leave the waiter active.
 */
#include "exports/service/ServiceStart.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "launch/RaiseInModel.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/ServiceStartWaiters.h"

namespace velmokyr {
namespace client {

namespace {

// Both the default and the upper limit of the wait in startService; launchService takes its
// time-out from the caller.
const int kServiceWaitSeconds = 60;
const char kServiceWaitVariable[] = "KYR_TEST_SERVICE_START_WAIT_SECONDS";
// The longest launch-record file read; a container's launch record is a few lines.
const std::streamoff kMaxSpecFileBytes = 16 * 1024 * 1024;

// The frame's catch-all takes a catalogue message; these exports have fixed texts of their own, so what
// escapes every other row is turned into a standard exception with that text.
template <class Body>
int runServiceExport(const char* catchAllText, Body body) noexcept {
  // Standard exceptions pass through unchanged and keep their own text; only something not derived
  // from std::exception is replaced by catchAllText.
  return runExport(0, [&]() -> int {
    try {
      return body();
    } catch (const std::exception&) {
      throw;
    } catch (...) {
      throw std::runtime_error(catchAllText);
    }
  });
}

// Deactivates a waiter whose wait was never reached (the request failed), so that no answer can reach it
// any more; the wait deactivates it itself.
class WaiterActivation {
public:
  // Activates on construction, so an object of this type must exist before the request is sent. It
  // keeps plain references, and both objects have to outlive it.
  WaiterActivation(DORVI::ICore& core, DORVI::ISkeletonObject& waiter) : core_(core), waiter_(waiter) {
    core_.activate(&waiter_, __FILE__, __LINE__);
  }
  ~WaiterActivation() {
    if (waiting_) return;
    try {
      // A destructor must not let an exception out: during the unwinding of a failed request that
      // would end the process.
      core_.deactivate(&waiter_);
    } catch (...) {
    }
  }
  WaiterActivation(const WaiterActivation&) = delete;
  WaiterActivation& operator=(const WaiterActivation&) = delete;
  // To be called once the request has succeeded and right before the wait; after it the destructor
  // leaves the waiter alone.
  void waiting() { waiting_ = true; }

private:
  DORVI::ICore& core_;
  DORVI::ISkeletonObject& waiter_;
  bool waiting_ = false;
};

// Returns false when the file cannot be opened, is over the limit or cannot be read in full. An
// empty file succeeds with no bytes.
bool readSpecFile(const std::string& name, std::vector<unsigned char>& bytes) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which the first test catches before the size is converted to an
  // unsigned type.
  if (size < 0 || size > kMaxSpecFileBytes) return false;
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  return true;
}

// Comparing the sizes first keeps the subtraction from wrapping when the text is shorter than the
// suffix. Case matters: "a.JSON" does not end with ".json".
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int serviceStartWaitSeconds() {
  const char* text = std::getenv(kServiceWaitVariable);
  if (text == nullptr) return kServiceWaitSeconds;
  const char* end = text + std::strlen(text);
  int seconds = 0;
  // The whole text must be a number from 1 to 60: "5" gives 5, while "5s", "0", "61" and an empty
  // text all fall back to 60.
  const auto parsed = std::from_chars(text, end, seconds);
  // Only ever shorter: a setting cannot make a start wait longer than it does in the field.
  if (parsed.ec != std::errc() || parsed.ptr != end || seconds < 1 || seconds > kServiceWaitSeconds)
    return kServiceWaitSeconds;
  return seconds;
}

// Starts a service from an image. All five texts are required, and they are checked before the
// waiter is created or the server is contacted.
int startService(const char* serviceNameText, const char* imageNameText, const char* imageVersionText,
                 const char* imagePortText, const char* commandLineText, int connectionURI) {
  return runServiceExport("Error while starting external service", [&] {
    velmokyr::service::ExternalServiceRequest request;
    request.serviceName = requiredArgument(serviceNameText, L"serviceName");
    request.imageName = requiredArgument(imageNameText, L"imageName");
    request.imageVersion = requiredArgument(imageVersionText, L"imageVersion");
    request.imagePort = requiredArgument(imagePortText, L"imagePort");
    request.commandLine = requiredArgument(commandLineText, L"commandLine");
    TCHAR2OutHandle uri(connectionURI, L"connectionURI");

    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    Common::SmartPtr<velmokyr::service::WaitForServiceToStart> waiter(new velmokyr::service::WaitForServiceToStart());
    const Common::SmartPtr<DORVI::ICore> core = instance->getCore();
    // Declared after the core and the waiter, so it is destroyed before them and can still
    // deactivate on a failure.
    WaiterActivation activation(*core, *waiter);
    callWithTicket(*instance, [&](const DLLInstanceData::Ticket& ticket) {
      ServerLink::ServiceStarterService starter = instance->getServiceStarterService();
      starter->obtainServiceUri(ticket, request, waiter.get());
    });
    // Reached only when the request did not throw; from here on the deactivation is left to the
    // wait.
    activation.waiting();
    uri = waiter->wait(serviceStartWaitSeconds());
    return 1;
  });
}

// Launches a container from a JSON specification, given either as the text itself or as the name
// of a file. The stored app and the performance profile may be empty.
int launchService(const char* jsonSpecText, const char* storedAppText, int maxRuntime, int maxIdle, int timeout,
                  const char* performanceProfileText, int connectionURI) {
  return runServiceExport("Error while launching external container", [&] {
    const std::wstring jsonSpec = requiredArgument(jsonSpecText, L"jsonSpec");
    const std::wstring storedApp = convertArgument(storedAppText);
    const std::wstring performanceProfile = convertArgument(performanceProfileText);
    TCHAR2OutHandle uri(connectionURI, L"connectionURI");
    LOG4CXX_INFO(libraryLogger(), "KYR_Service_LaunchService(storedApp='"
                                      << KYRCommon::wideStringToUtf8(storedApp) << "', maxRuntime=" << maxRuntime << ", maxIdle=" << maxIdle
                                      << ", performanceProfile='" << KYRCommon::wideStringToUtf8(performanceProfile) << "')");
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    const Common::SmartPtr<DORVI::ICore> core = instance->getCore();

    const std::string specText = KYRCommon::wideStringToUtf8(jsonSpec);
    std::vector<unsigned char> bytes;
    // The ending alone decides: "spec.json" is read as a file, anything else is taken as the JSON
    // itself.
    if (endsWith(specText, ".json")) {
      if (!readSpecFile(specText, bytes)) {
        // An unreadable file is raised in the model and ends the call with 0, instead of going
        // through the exception path.
        raiseInModel(L"could not read json config file '" + jsonSpec + L"'");
        return 0;
      }
    } else {
      bytes.assign(specText.begin(), specText.end());
    }
    velmokyr::service::LaunchContainerSpec spec;
    // File and inline text meet here as bytes. Parsing comes before the waiter is activated, so a
    // specification that fails to load sends no request.
    core->loadRecord(&spec, bytes, "json");
    velmokyr::service::Timeouts timeouts;
    // These two limits travel with the request, while the timeout argument stays here and only
    // bounds the wait below.
    timeouts.maxRuntime = maxRuntime;
    timeouts.maxIdle = maxIdle;

    Common::SmartPtr<velmokyr::service::WaitForContainerToLaunch> waiter(
        new velmokyr::service::WaitForContainerToLaunch());
    WaiterActivation activation(*core, *waiter);
    callWithTicket(*instance, [&](const DLLInstanceData::Ticket& ticket) {
      ServerLink::ServiceStarterService starter = instance->getServiceStarterService();
      starter->launchContainer(ticket, spec, storedApp.c_str(), timeouts, performanceProfile.c_str(), waiter.get());
    });
    activation.waiting();
    const std::wstring listenUri = waiter->wait(timeout);
    LOG4CXX_INFO(libraryLogger(), "KYR_Service_LaunchService(..., [out] connectionURI=" << KYRCommon::wideStringToUtf8(listenUri) << ")");
    uri = listenUri;
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
