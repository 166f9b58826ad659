#include "platform/ProxySettings.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "PacEvaluator.h"
#include "common/Descriptor.h"
#include "common/DynamicLib.h"
#include "platform/ChildProcess.h"
#include "platform/FileVersion.h"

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

using Common::Descriptor;

std::string systemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string evaluatorPath() {
  static const std::string path =
      Common::moduleFolderOf(reinterpret_cast<const void*>(&evaluatorPath)) + "/" + pac::kEvaluatorName;
  return path;
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passes first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, remainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the following call reports it
  }
}

// One helper process with the parent's end of its socket. The helper is killed and reaped when this is
// destroyed: whether it sits idle or is stuck in a script, nothing of it is needed any more.
class Evaluator {
public:
  enum Outcome { kAnswered, kOverran, kBroken };

  static std::unique_ptr<Evaluator> start(std::string& detail) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      detail = systemText("cannot start the script engine");
      return nullptr;
    }
    Descriptor parentEnd(ends[0]);
    Descriptor childEnd(ends[1]);
    // The socket is the helper's standard input and output.
    ProcessStart child;
    child.program = evaluatorPath();
    child.arguments = {child.program};
    child.input = childEnd.get();
    child.output = childEnd.get();
    pid_t pid = -1;
    try {
      pid = startProcess(child);
    } catch (const std::system_error& e) {
      detail = "cannot start " + child.program + ": " + std::strerror(e.code().value());
      return nullptr;
    }
    return std::unique_ptr<Evaluator>(new Evaluator(pid, parentEnd.release()));
  }

  ~Evaluator() {
    try {
      waitOrKill(pid_, std::chrono::milliseconds(0));
    } catch (const std::system_error&) {
    }
  }
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Sends one request and reads its answer ("OK"/"ERROR" in `status`, the text in `text`), all before
  // the deadline.
  Outcome evaluate(const std::string& url, const std::string& host, const std::string& script,
                   Clock::time_point deadline, std::string& status, std::string& text, std::string& detail) {
    const std::string request = pac::field(url) + pac::field(host) + pac::field(script);
    for (size_t done = 0; done < request.size();) {
      if (!waitFor(socket_.get(), POLLOUT, deadline)) return kOverran;
      const ssize_t n = send(socket_.get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        detail = systemText("the script engine went away");
        return kBroken;
      }
      done += static_cast<size_t>(n);
    }
    std::string buffer;
    char chunk[4096];
    bool haveStatus = false;
    for (;;) {
      const pac::Take t = haveStatus ? pac::takeField(buffer, text, pac::kMaxAnswerBytes)
                                     : pac::takeField(buffer, status, std::strlen(pac::kAnswerError));
      if (t == pac::Take::Bad || (t == pac::Take::Done && haveStatus && !buffer.empty())) {
        detail = "the script engine's answer is malformed or too long";
        return kBroken;
      }
      if (t == pac::Take::Done && haveStatus) return kAnswered;
      if (t == pac::Take::Done) {
        haveStatus = true;
        continue;
      }
      if (!waitFor(socket_.get(), POLLIN, deadline)) return kOverran;
      const ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        detail = "the script engine ended without an answer";
        return kBroken;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  Evaluator(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  pid_t pid_;
  Descriptor socket_;
};

// Helpers that answered in time wait here for the next script, so a lookup costs no process start.
// Each lookup has a helper to itself, so no lookup waits for another.
constexpr size_t kMaxIdleEvaluators = 2;
std::mutex idleMutex;
std::vector<std::unique_ptr<Evaluator>> idleEvaluators;

std::unique_ptr<Evaluator> takeIdleEvaluator() {
  std::lock_guard<std::mutex> hold(idleMutex);
  if (idleEvaluators.empty()) return nullptr;
  std::unique_ptr<Evaluator> e = std::move(idleEvaluators.back());
  idleEvaluators.pop_back();
  return e;
}

void keepIdleEvaluator(std::unique_ptr<Evaluator> e) {
  std::lock_guard<std::mutex> hold(idleMutex);
  if (idleEvaluators.size() < kMaxIdleEvaluators) idleEvaluators.push_back(std::move(e));
}

// The script runs in a helper process (PacEvaluator.h): the engine is one interpreter per process that
// cannot be interrupted, so a script that never returns would keep it, and every later lookup, for ever.
// A helper that overruns the bound is killed and takes the engine's state with it.
bool runScript(const std::string& script, const std::string& url, std::string& result, std::string& detail,
               long timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string host = hostOfUrl(url);
  for (;;) {
    std::unique_ptr<Evaluator> evaluator = takeIdleEvaluator();
    const bool reused = evaluator != nullptr;
    if (!reused) evaluator = Evaluator::start(detail);
    if (evaluator == nullptr) return false;
    std::string status;
    std::string text;
    switch (evaluator->evaluate(url, host, script, deadline, status, text, detail)) {
      case Evaluator::kAnswered:
        keepIdleEvaluator(std::move(evaluator));
        if (status == pac::kAnswerOk) {
          result = text;
          return true;
        }
        detail = text;
        return false;
      case Evaluator::kOverran:
        detail = "the script did not finish within " + std::to_string(timeoutMs) + " ms";
        return false;
      case Evaluator::kBroken:
        // A helper that waited idle may have been ended meanwhile: try a new one.
        if (!reused) return false;
        break;
    }
  }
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

namespace {

InternetSettings parseSettingsFile(const std::string& path, std::ifstream& in) {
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

}  // namespace

InternetSettings readInternetSettings() {
  // Asked before every connection: the file is parsed again only when it has changed (or moved) since the
  // last read.
  static std::mutex cacheLock;
  static std::string cachedPath;
  static FileVersion cachedVersion;
  static InternetSettings cached;
  static bool haveCached = false;

  const std::string path = settingsPath();
  struct stat before {};
  const bool present = ::stat(path.c_str(), &before) == 0;
  if (present) {
    std::lock_guard<std::mutex> guard(cacheLock);
    if (haveCached && cachedPath == path && cachedVersion == versionOf(before)) return cached;
  }
  std::ifstream in(path);
  if (!in) {
    return settingsFromEnvironment(env("http_proxy", "HTTP_PROXY"), env("https_proxy", "HTTPS_PROXY"),
                                   env("all_proxy", "ALL_PROXY"), env("no_proxy", "NO_PROXY"));
  }
  const InternetSettings settings = parseSettingsFile(path, in);
  // Kept only when the file did not change while it was read; else the next read parses it again.
  struct stat after {};
  if (present && ::stat(path.c_str(), &after) == 0 && versionOf(after) == versionOf(before) &&
      isSettled(versionOf(after))) {
    std::lock_guard<std::mutex> guard(cacheLock);
    cachedPath = path;
    cachedVersion = versionOf(after);
    cached = settings;
    haveCached = true;
  }
  return settings;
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
