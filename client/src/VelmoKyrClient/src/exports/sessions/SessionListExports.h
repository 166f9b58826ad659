#pragma once

// What the exports that list server-side sessions and their use, clear sessions and name the model's own
// session do; the exported functions only forward here. The list exports put one element per session into
// a set of the model and the session's fields into the parameters over that set. Each runs in the export
// frame: 1 on success, 0 with the reason in the last error.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmokyr {
namespace client {

// The handles of the seventeen outputs of a session list, in argument order (0: not wanted).
struct SessionListOutputs {
  int cliQueue, wkrQueue, status, createTime, env, user, proj, clientReference, description, procedure, timeOut,
      inputDataVersion, outputDataVersion, logFileVersion, errorMessage, modelStatus, errorCode;
};
// The handles of the nine outputs of the sessions usage.
struct SessionUsageOutputs {
  int sessionType, accountName, environment, username, appName, appVersion, startedAt, duration, peakMemory;
};

// The usage pages one export reads at most; the server's walk ends before, or the export fails.
inline constexpr std::size_t kMostUsagePages = 10000;

int retrieveSessionListInSet(int setHandle, const SessionListOutputs& outputs);
int listSessionSinceDateInSet(int allUsers, const char* projectName, const char* projectVersion,
                              const char* sinceDate, int setHandle, const SessionListOutputs& outputs);
int listActiveSessionsInSet(int allUsers, const char* projectName, const char* projectVersion, int setHandle,
                            const SessionListOutputs& outputs);
int listSessionByStatusInSet(int status, int allUsers, const char* projectName, const char* projectVersion,
                             int setHandle, const SessionListOutputs& outputs);
int clearSessionDatabase(int setHandle, int warning);
int listSessionsUsage(const char* beginDate, const char* endDate, int setHandle, const SessionUsageOutputs& outputs);
int setSessionReference(const char* sessionID, const char* clientQueue, const char* workerQueue);

// Seconds since 1970-01-01 00:00:00 UTC as the client computer's local time "%Y-%m-%d %H:%M:%S";
// std::runtime_error "Failed to convert time to local time" for a time the local calendar cannot hold.
std::wstring localTimeText(std::int64_t seconds);

}  // namespace client
}  // namespace velmokyr
