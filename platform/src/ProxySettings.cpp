#include "platform/ProxySettings.h"

#include <curl/curl.h>
#include <pacparser.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Platform {
namespace {

constexpr size_t kMaxScriptBytes = 1 << 20;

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

// The PAC engine is one global interpreter: one evaluation at a time.
std::mutex pacMutex;
std::string pacErrors;

int pacErrorPrinter(const char* fmt, va_list args) {
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  pacErrors += buf;
  return n;
}

bool runScript(const std::string& script, const std::string& url, std::string& result, std::string& detail) {
  std::lock_guard<std::mutex> hold(pacMutex);
  pacErrors.clear();
  pacparser_set_error_printer(&pacErrorPrinter);
  if (!pacparser_init()) {
    detail = "cannot start the script engine: " + pacErrors;
    return false;
  }
  bool ok = false;
  if (pacparser_parse_pac_string(script.c_str())) {
    const std::string host = hostOfUrl(url);
    // The answer belongs to the engine and lives until its clean-up.
    const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
    if (answer != nullptr) {
      result = answer;
      ok = true;
    }
  }
  if (!ok) detail = pacErrors.empty() ? "the script gave no answer" : pacErrors;
  pacparser_cleanup();
  return ok;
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
                        long timeoutMs) {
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
  if (!runScript(script, url, result, detail)) return kPacScriptError;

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
