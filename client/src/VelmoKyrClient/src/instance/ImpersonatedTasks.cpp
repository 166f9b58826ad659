// Impersonated tasks and cloud detection. The credential, the key and the claims never reach a log line.

#include "instance/ImpersonatedTasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "auth/Jwt.h"
#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

// Switches the instance to a task's identity and back, and tells whether the process runs in the
// cloud. A start takes either a bearer token, which is checked against the key from the secret
// file and exchanged for a ticket through its claims, or an API key, which the authentication
// service fills into a ticket. The result lies in impersonationTicket_ under ticketMutex_, where
// getTicket(false) prefers it to the instance's own ticket. A failed start leaves it empty, so
// that later calls fall back to the own ticket.
const char* const kTaskSecretFile = "/mnt/task-secrets-store/AUTHORIZATION-TOKEN";
const char* const kTaskTokenAudience = "velmokyr-data-exchange";

namespace {

// The seven characters include the space, and three spellings count: "Bearer" alone or "bEARER x"
// is taken as an API key.
bool isBearer(const std::wstring& credential) {
  if (credential.size() < 7) return false;
  const std::wstring prefix = credential.substr(0, 7);
  return prefix == L"Bearer " || prefix == L"bearer " || prefix == L"BEARER ";
}

class MissingTaskSecret : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace

bool readTaskSecret(const std::string& path, std::string& key) {
  // O_NOFOLLOW refuses a path whose last component is a symbolic link. The checks below ask the
  // open descriptor, so they describe the same file that is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  std::string content;
  // Mode 0600 or 0400 passes, 0640 does not. The size is bounded here because the buffer below is
  // allocated from it.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
                (st.st_uid == 0 || st.st_uid == ::geteuid()) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxTaskSecretBytes;
  if (usable) {
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, &content[got], content.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    usable = !content.empty();
  }
  ::close(fd);
  if (!usable) return false;
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    // Drops a CR just before an LF: "ab\r\n" gives "ab\n", and that LF stays part of the key. A
    // lone or final CR is kept.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  // The caller's key changes on success alone; each failure returns before this.
  key.swap(text);
  return true;
}

std::string taskSecretFile() {
  const char* configured = std::getenv("KYR_TASK_SECRET_FILE");
  return configured != nullptr && configured[0] != '\0' ? std::string(configured) : std::string(kTaskSecretFile);
}

bool DLLInstanceData::isRunningInCloud() {
  if (cloudFlag_.load() == -1) {
    const char* value = std::getenv("RUNNING_IN_CLOUD");
    const bool cloud = value != nullptr && value[0] != '\0';
    int expected = -1;
    // -1 means undecided. When several threads get here at once, one exchange succeeds and logs;
    // the others return the stored answer, and later changes of the variable have no effect.
    if (cloudFlag_.compare_exchange_strong(expected, cloud ? 1 : 0)) {
      if (cloud) {
        LOG4CXX_INFO(instanceLogger(), "running in cloud environment");
      } else {
        LOG4CXX_INFO(instanceLogger(), "running in on-premise environment");
      }
    }
  }
  return cloudFlag_.load() == 1;
}

void DLLInstanceData::setTaskSecretFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(ticketMutex_);
  taskSecretFile_ = path;
}

bool DLLInstanceData::StartImpersonatingTask(const std::wstring& credential) {
  std::string failure;
  try {
    // An empty credential would go out as an empty API key: the server has nothing to check it against.
    if (credential.empty()) throw std::invalid_argument("no credential was given");
    // The binding before the ticket mutex: binding may rebuild the message connection, which asks for the
    // ticket.
    const ServerLink::AuthenticationService authentication = getAuthenticationService();
    const std::wstring dnsName = isBearer(credential) ? std::wstring() : getDnsName();
    std::lock_guard<std::mutex> lock(ticketMutex_);
    LOG4CXX_INFO(instanceLogger(), "StartImpersonatingTask");
    try {
      if (isBearer(credential)) {
        LOG4CXX_INFO(instanceLogger(), "StartImpersonatingTask: Using authorization token");
        const std::string path = taskSecretFile_.empty() ? taskSecretFile() : taskSecretFile_;
        std::string key;
        if (!readTaskSecret(path, key)) {
          throw MissingTaskSecret("the task secret " + path + " is missing, unreadable, empty or open to others");
        }
        // The token is UTF-8 JSON whatever the current code page.
        const std::string token = KYRCommon::wideStringToUtf8(credential.substr(7));
        // The claims come from the verification call, so the account and user token are read after
        // it has returned.
        const boost::json::object claims =
            verifyHs256(token, key, kTaskTokenAudience, std::chrono::system_clock::now());
        const std::wstring account = KYRCommon::utf8StringToWide(stringClaim(claims, "account_fqdn"));
        const std::wstring userToken = KYRCommon::utf8StringToWide(stringClaim(claims, "user_token"));
        impersonationTicket_ = authentication->GetTicketByToken(account.c_str(), userToken.c_str());
      } else {
        LOG4CXX_INFO(instanceLogger(), "StartImpersonatingTask: Using API key");
        Ticket keyTicket;
        keyTicket.apiKey = credential;
        keyTicket.dnsName = dnsName;
        impersonationTicket_ = keyTicket;
        // On success the filled ticket replaces the bare one, and on failure the handler below
        // clears it, both still under the lock.
        impersonationTicket_ = authentication->FillAPIKeyTicket(keyTicket);
      }
      return true;
    } catch (...) {
      // A failed start also ends an earlier impersonation.
      impersonationTicket_ = Ticket();
      throw;
    }
  } catch (const DORVI::Exception& e) {
    failure = KYRCommon::wideStringToUtf8(e.whatW());
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  {
    // Covers failures ahead of the inner try, such as an empty credential or a failed binding.
    // Unwinding has released the earlier lock by now; std::mutex must not be locked twice by one
    // thread.
    std::lock_guard<std::mutex> lock(ticketMutex_);
    impersonationTicket_ = Ticket();
  }
  LOG4CXX_ERROR(instanceLogger(), "StartImpersonatingTask: " << failure);
  return false;
}

bool DLLInstanceData::StopImpersonatingTask() {
  try {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    LOG4CXX_INFO(instanceLogger(), "StopImpersonatingTask");
    // Without a running impersonation this changes nothing and still returns true.
    impersonationTicket_ = Ticket();
    return true;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: unknown exception");
  }
  return false;
}

}  // namespace client
}  // namespace velmokyr
