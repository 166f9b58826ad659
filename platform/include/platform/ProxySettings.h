#pragma once

#include <string>

namespace Platform {

// The current user's Internet proxy settings, in the Windows list forms (entries separated by ';' or ' ';
// "scheme=host:port" for one scheme, "host:port" for all; bypass patterns with '*' and '?', "<local>").
// Texts are UTF-8.
struct InternetSettings {
  bool autoDetect = false;
  std::string autoConfigUrl;
  std::string proxy;
  std::string proxyBypass;
};

// Reads the settings from $XDG_CONFIG_HOME/kyr/internet-settings.json (default ~/.config/kyr/...), a JSON
// object with the fields AutoDetect (true/false or 1/0), AutoConfigUrl, Proxy and ProxyBypass (each may be
// absent). Without that file, translates the proxy environment (http_proxy, https_proxy, all_proxy,
// no_proxy, or their upper-case forms) into the same lists. Throws std::runtime_error when the file
// exists but cannot be read or parsed.
InternetSettings readInternetSettings();

// The environment translation alone, for a given set of variables (a null value is an unset variable).
InternetSettings settingsFromEnvironment(const char* httpProxy, const char* httpsProxy, const char* allProxy,
                                         const char* noProxy);

// What to ask for one URL: flags 1 = automatic detection (WPAD), 2 = the configuration URL (PAC).
struct ProxyQuery {
  unsigned flags = 0;
  unsigned autoDetectFlags = 0;  // 1 DHCP, 2 DNS
  std::string autoConfigUrl;
  bool autoLogon = false;
};

// The answer: access type 1 (no proxy) or 3 (named proxies in `proxy`, bypass list in `proxyBypass`).
struct ProxyAnswer {
  unsigned accessType = 0;
  std::string proxy;
  std::string proxyBypass;
};

// WinHTTP's codes for the failures of this layer.
enum ProxyError : unsigned {
  kProxyOk = 0,
  kUrlInvalid = 12005,
  kPacScriptError = 12166,
  kPacDownloadFailed = 12167,
  kAutoDetectionFailed = 12180,
};

// How long one script may run before it counts as a failed script. A script decides by the URL's text
// and a few name lookups; one that takes longer is broken or stuck in a loop.
inline constexpr long kPacScriptTimeoutMs = 3000;

// Runs the PAC script at query.autoConfigUrl (file:// or http(s)://, fetched within `timeoutMs`) for
// `url` and translates its answer: "PROXY a:1; PROXY b:2; DIRECT" gives type 3 with "a:1;b:2", "DIRECT"
// alone type 1. Automatic detection has no source here and answers kAutoDetectionFailed when it is the
// only thing asked. Returns kProxyOk or one of the codes above; `detail` gets a text for the log.
// The script runs in a helper process (kyr-pac-eval, beside the program or library holding this layer)
// that is killed when it runs longer than `scriptTimeoutMs`, which gives kPacScriptError. Helpers that
// answered in time are kept (two at most) for later lookups and killed when the layer is unloaded. Any
// number of threads may call this at once; no lookup waits for another.
unsigned getProxyForUrl(const std::string& url, const ProxyQuery& query, ProxyAnswer& answer, std::string& detail,
                        long timeoutMs = 10000, long scriptTimeoutMs = kPacScriptTimeoutMs);

}  // namespace Platform
