#pragma once

// Starting an external service and launching a container through the server's service starter. Both
// requests are one-way: the server answers later by calling back a waiter that the export activates in the
// client's core, and the export waits for that answer and writes the listen URI it brings.
//
// The exports run in the export frame with the failure code 2000: an answer with an error gives its code
// and message (666 for the code 0) as the last error; no answer within the wait gives 2000 with the
// lost-connection text; after a failure connectionURI receives the empty text.
// Thread: the model's; the answer arrives on a dispatcher thread of the core and only wakes the wait.

namespace velmokyr {
namespace client {

// Waits serviceStartWaitSeconds() for the answer.
int startService(const char* serviceName, const char* imageName, const char* imageVersion, const char* imagePort,
                 const char* commandLine, int connectionURI);
// 60, or the whole number from 1 to 59 that KYR_TEST_SERVICE_START_WAIT_SECONDS holds: the client's tests
// see a start that nobody answers end without waiting a minute. Nothing else, or nothing, waits the minute.
int serviceStartWaitSeconds();
// `jsonSpec`: the container's launch record in the "json" encoding, or the name of a file holding it when
// the text ends with ".json" (a file that cannot be read is raised in the model; result 0, last error as it
// was). `timeout` in seconds; 0 or less takes only an answer already there.
int launchService(const char* jsonSpec, const char* storedApp, int maxRuntime, int maxIdle, int timeout,
                  const char* performanceProfile, int connectionURI);

}  // namespace client
}  // namespace velmokyr
