#pragma once

// Settings of the impersonated tasks: where the key of the tasks' bearer tokens lies, the audience those
// tokens are issued for, and what a key file may hold.

#include <cstddef>
#include <string>

namespace velmokyr {
namespace client {

extern const char* const kTaskSecretFile;     // "/mnt/task-secrets-store/AUTHORIZATION-TOKEN"
extern const char* const kTaskTokenAudience;  // the data-exchange service the tokens are issued for
constexpr size_t kMaxTaskSecretBytes = 64 * 1024;

// Where the key lies on this machine: the setting KYR_TASK_SECRET_FILE (environment) when set and not empty,
// else kTaskSecretFile.
std::string taskSecretFile();

// The key in the file: its whole content with CR LF read as LF, nothing trimmed. False when the file is
// missing, unreadable, empty, larger than kMaxTaskSecretBytes, not a regular file, owned by another user than
// root or this process's, or open to other users than its owner (group or other permission bits set).
bool readTaskSecret(const std::string& path, std::string& key);

}  // namespace client
}  // namespace velmokyr
