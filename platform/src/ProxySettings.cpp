#include "platform/ProxySettings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PacEvaluator.h"
#include "common/DynamicLib.h"

namespace Platform {
namespace {

using pac::kMaxScriptBytes;

std::string settingsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/kyr/internet-settings.json";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/kyr/internet-settings.json";
}

const char* env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// "http://user:pw@host:3128/" -> "user:pw@host:3128": the list forms carry no scheme or path.
std::string proxyAddress(const std::string& value) {
  std::string v = value;
  const auto sep = v.find("://");
  if (sep != std::string::npos) v = v.substr(sep + 3);
  const auto slash = v.find('/');
  if (slash != std::string::npos) v = v.substr(0, slash);
  return v;
}

std::vector<std::string> splitAny(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (std::strchr(separators, c) != nullptr) {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

std::string hostOfUrl(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxScriptBytes) return 0;  // too large: abort the transfer
  body->append(data, n);
  return n;
}

bool fetchScript(const std::string& url, long timeoutMs, std::string& script, std::string& detail) {
  if (url.rfind("file://", 0) == 0) {
    std::ifstream in(url.substr(7), std::ios::binary);
    if (!in) {
      detail = "cannot open " + url.substr(7);
      return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    script = s.str();
    if (script.size() > kMaxScriptBytes) {
      detail = "script too large";
      return false;
    }
    return true;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    detail = "cannot start a transfer";
    return false;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the script itself is fetched directly
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &script);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    detail = curl_easy_strerror(rc);
    return false;
  }
  if (status != 200) {
    detail = "HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

// Closes a descriptor when its scope ends.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

std::string systemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string evaluatorPath() {
  static const std::string path =
      Common::moduleFolderOf(reinterpret_cast<const void*>(&evaluatorPath)) + "/" + pac::kEvaluatorName;
  return path;
}

// The script runs in a helper process (PacEvaluator.h): the engine is one interpreter per process that
// cannot be interrupted, so a script that never returns would keep it, and every later lookup, for ever.
// A process is killed at the bound and takes the engine's state with it; lookups also run side by side.
bool runScript(const std::string& script, const std::string& url, std::string& result, std::string& detail,
               long timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The script goes in through a memory file, so no write to the child can block or raise SIGPIPE.
  Descriptor input(memfd_create("pac-script", MFD_CLOEXEC));
  if (input.get() < 0) {
    detail = systemText("cannot hold the script");
    return false;
  }
  for (size_t done = 0; done < script.size();) {
    const ssize_t n = ::write(input.get(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      detail = systemText("cannot hold the script");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  lseek(input.get(), 0, SEEK_SET);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    detail = systemText("cannot start the script engine");
    return false;
  }
  Descriptor output(pipeFds[0]);
  Descriptor childOutput(pipeFds[1]);

  // Nothing of this process but the two standard streams reaches the child; it starts with default
  // signal handling and an empty signal mask whatever the calling thread has.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string path = evaluatorPath();
  const std::string host = hostOfUrl(url);
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(url.c_str()),
                        const_cast<char*>(host.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  childOutput.reset();
  input.reset();
  if (spawned != 0) {
    errno = spawned;
    detail = systemText(("cannot start " + path).c_str());
    return false;
  }

  auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };
  std::string answer;
  bool complete = false;
  bool tooLong = false;
  char buf[4096];
  while (!complete && !tooLong) {
    pollfd ready{output.get(), POLLIN, 0};
    const int rc = poll(&ready, 1, remainingMs());
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = true;
    } else {
      answer.append(buf, static_cast<size_t>(n));
      tooLong = answer.size() > pac::kMaxAnswerBytes;
    }
  }
  // Reap the child: it ends on its own right after its answer, or is killed at the bound.
  int status = 0;
  bool reaped = false;
  while (complete && !reaped) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = true;  // ECHILD: someone else reaped it; its answer decides
      if (r < 0) status = 0;
    } else if (remainingMs() == 0) {
      break;
    } else if (r == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  if (!complete) {
    detail = tooLong ? "the script's answer is too long"
                     : "the script did not finish within " + std::to_string(timeoutMs) + " ms";
    return false;
  }
  const bool exitedCleanly = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (exitedCleanly && answer.rfind(pac::kAnswerOk, 0) == 0) {
    result = answer.substr(std::strlen(pac::kAnswerOk));
    return true;
  }
  if (answer.rfind(pac::kAnswerError, 0) == 0) {
    detail = answer.substr(std::strlen(pac::kAnswerError));
  } else {
    detail = "the script engine ended without an answer";
  }
  return false;
}

}  // namespace

InternetSettings settingsFromEnvironment(const char* httpProxy, const char* httpsProxy, const char* allProxy,
                                         const char* noProxy) {
  InternetSettings s;
  std::vector<std::string> entries;
  if (httpProxy) entries.push_back("http=" + proxyAddress(httpProxy));
  if (httpsProxy) entries.push_back("https=" + proxyAddress(httpsProxy));
  if (allProxy) entries.push_back(proxyAddress(allProxy));
  for (const auto& e : entries) s.proxy += (s.proxy.empty() ? "" : ";") + e;

  std::vector<std::string> bypass;
  if (noProxy) {
    for (std::string p : splitAny(noProxy, ", ")) {
      if (p == "*") {
        bypass.push_back("*");
      } else if (p[0] == '.') {
        bypass.push_back("*" + p);
      } else if (p.find_first_not_of("0123456789.:[]") == std::string::npos || p.find('.') == std::string::npos) {
        bypass.push_back(p);  // an address or a plain host name
      } else {
        bypass.push_back(p);  // a domain covers itself and its sub-domains
        bypass.push_back("*." + p);
      }
    }
  }
  for (const auto& b : bypass) s.proxyBypass += (s.proxyBypass.empty() ? "" : ";") + b;
  return s;
}

InternetSettings readInternetSettings() {
  const std::string path = settingsPath();
  std::ifstream in(path);
  if (!in) {
    return settingsFromEnvironment(env("http_proxy", "HTTP_PROXY"), env("https_proxy", "HTTPS_PROXY"),
                                   env("all_proxy", "ALL_PROXY"), env("no_proxy", "NO_PROXY"));
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    InternetSettings s;
    if (j.contains("AutoDetect")) {
      const auto& a = j.at("AutoDetect");
      s.autoDetect = a.is_boolean() ? a.get<bool>() : (a.is_number_integer() && a.get<int>() == 1);
    }
    auto text = [&](const char* key) { return j.contains(key) && !j.at(key).is_null() ? j.at(key).get<std::string>() : std::string(); };
    s.autoConfigUrl = text("AutoConfigUrl");
    s.proxy = text("Proxy");
    s.proxyBypass = text("ProxyBypass");
    return s;
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read " + path + ": " + e.what());
  }
}

unsigned getProxyForUrl(const std::string& url, const ProxyQuery& query, ProxyAnswer& answer, std::string& detail,
                        long timeoutMs, long scriptTimeoutMs) {
  answer = ProxyAnswer{};
  if ((query.flags & 2) == 0 || query.autoConfigUrl.empty()) {
    // No DHCP or DNS discovery exists here: it finds nothing.
    detail = "automatic detection found no configuration";
    return kAutoDetectionFailed;
  }
  if (url.find("://") == std::string::npos) {
    detail = "no scheme in '" + url + "'";
    return kUrlInvalid;
  }
  std::string script;
  if (!fetchScript(query.autoConfigUrl, timeoutMs, script, detail)) return kPacDownloadFailed;
  std::string result;
  if (!runScript(script, url, result, detail, scriptTimeoutMs)) return kPacScriptError;

  std::string proxies;
  for (const std::string& item : splitAny(result, ";")) {
    const auto words = splitAny(item, " \t");
    if (words.size() == 2 && (words[0] == "PROXY" || words[0] == "HTTP")) {
      proxies += (proxies.empty() ? "" : ";") + words[1];
    }
    // DIRECT needs no entry (an empty list connects directly); SOCKS proxies cannot carry a CONNECT.
  }
  answer.accessType = proxies.empty() ? 1 : 3;
  answer.proxy = proxies;
  return kProxyOk;
}

}  // namespace Platform
