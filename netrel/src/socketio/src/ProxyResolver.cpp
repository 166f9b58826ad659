/*
 * Finds the proxies to use for a target URI from the system's internet settings. Resolver makes a
 * Result and lets PlatformResolver fill a list of texts, which Result then splits into Proxy
 * objects. PlatformResolver works in two steps: it first settles one proxy string and one bypass
 * string, where an automatic lookup may replace the fixed settings, and then filters them for the
 * target's host and scheme. An empty list means that no proxy applies. URIs and proxy texts can
 * hold a user and password, so they are masked before logging.
 */
#include "ProxyResolver.h"

#include <log4cxx/logger.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "common/Mask.h"
#include "platform/ProxySettings.h"

namespace ProxyResolver {
namespace {

// Each logger is created at its first use, so it does not depend on the order in which static
// objects are initialised.
log4cxx::LoggerPtr resultLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ProxyResolver.Result");
  return l;
}
log4cxx::LoggerPtr proxyLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ProxyResolver.Proxy");
  return l;
}
log4cxx::LoggerPtr platformLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ProxyResolver.PlatformResolver");
  return l;
}

std::string masked(const std::string& text) { return Common::maskSecrets(text); }

// Cutting before a delimiter: the text up to it, moving past it; without it, nothing and no move.
std::string cutBefore(const std::string& text, size_t& pos, const std::string& delimiter) {
  // The position stays put when the delimiter is missing, which makes a part optional: for
  // "proxy:3128" the search for "://" yields an empty scheme and the next cut starts at 0 again.
  const size_t found = text.find(delimiter, pos);
  if (found == std::string::npos) return {};
  std::string piece = text.substr(pos, found - pos);
  pos = found + delimiter.size();
  return piece;
}

// Cutting up to a delimiter: the text up to it (or the end), moving past it (or to the end).
std::string cutUpTo(const std::string& text, size_t& pos, const std::string& delimiter) {
  const size_t found = text.find(delimiter, pos);
  // Here a missing delimiter means the last part: the rest is taken and the position moves to the
  // end, so a further cut gives an empty string.
  if (found == std::string::npos) {
    std::string piece = pos < text.size() ? text.substr(pos) : std::string();
    pos = text.size();
    return piece;
  }
  std::string piece = text.substr(pos, found - pos);
  pos = found + delimiter.size();
  return piece;
}

// Returns 0 for "no usable port": empty text, anything after the digits ("3128x") or a value above
// 65535. errno is cleared first because strtoul sets it only on overflow.
uint16_t portOf(const std::string& text) {
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// Semicolons and blanks both separate, and empty pieces are dropped: "a:80; b:81" gives "a:80" and
// "b:81".
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ';' || c == ' ') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

// The conversion is done only for its check; the wide text is thrown away. Bad UTF-8 comes out as
// this namespace's Exception with code -2.
void checkUtf8(const std::string& text) {
  try {
    Common::utf8ToWide(text);
  } catch (const Common::CharSetConverter::Exception&) {
    throw Exception(-2);
  }
}

}  // namespace

void Proxy::set(const std::string& text) {
  LOG4CXX_TRACE(proxyLogger(), "set('" << masked(text) << "')");
  uri_ = text;
  size_t pos = 0;
  scheme_ = cutBefore(text, pos, "://");
  const std::string userInfo = cutBefore(text, pos, "@");
  host_ = cutUpTo(text, pos, ":");
  port_ = portOf(cutUpTo(text, pos, "/"));
  size_t userPos = 0;
  user_ = cutUpTo(userInfo, userPos, ":");
  // The user information no longer contains an "@", so this takes all that is left, further colons
  // included: "u:a:b" gives the password "a:b".
  password_ = cutUpTo(userInfo, userPos, "@");
}

// Replaces the earlier list. An entry that throws is logged and skipped, so the others still get
// in and proxyCount can be less than the number of texts given.
void Result::set(const std::vector<std::string>& proxies) {
  LOG4CXX_TRACE(resultLogger(), "set( " << proxies.size() << ")");
  proxies_.clear();
  for (const std::string& text : proxies) {
    try {
      Proxy p;
      p.set(text);
      proxies_.push_back(p);
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(resultLogger(), "unable to set '" << masked(text) << "' for proxy: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(resultLogger(), "unable to set '" << masked(text) << "' for proxy");
    }
  }
}

const char* Result::URI() const {
  LOG4CXX_TRACE(resultLogger(), "URI()");
  // The pointer belongs to this Result and is good only while the Result lives.
  return uri_.c_str();
}

uint64_t Result::proxyCount() const {
  LOG4CXX_TRACE(resultLogger(), "proxyCount()");
  return proxies_.size();
}

const IProxy& Result::proxy(uint64_t index) const {
  LOG4CXX_TRACE(resultLogger(), "proxy(" << index << ")");
  // An index of proxyCount() or more throws std::out_of_range. The reference is good until the
  // next set, which clears the list.
  return proxies_.at(index);
}

// The result is a plain pointer handed to the caller. If the lookup throws, nobody else has
// received it yet, so it is deleted here before the exception goes on. A null URI is treated as an
// empty one.
IResult* Resolver::resolve(const char* uri) {
  auto* result = new Result(uri ? uri : "");
  try {
    std::vector<std::string> proxies;
    platformResolver_->resolve(uri ? uri : "", proxies);
    result->set(proxies);
  } catch (...) {
    delete result;
    throw;
  }
  return result;
}

void PlatformResolver::resolve(const char* uri, std::vector<std::string>& proxies) {
  const std::string target = uri ? uri : "";
  LOG4CXX_DEBUG(platformLogger(), "resolve[vector]('" << masked(target) << "')");
  std::string proxy, bypass;
  // This picks the overload that fills the two strings; parse then reduces them to the proxies
  // that fit the target.
  resolve(target, proxy, bypass);
  parse(target, proxy, bypass, proxies);
}

// Starts from the fixed proxy and bypass of the settings and asks for an automatic answer only if
// autodetection is on or a script URL is set. When that lookup fails, the error is logged and the
// fixed values stay in force. Exceptions are left for settings that cannot be read and for text
// that is not UTF-8.
void PlatformResolver::resolve(const std::string& uri, std::string& proxy, std::string& bypass) {
  LOG4CXX_TRACE(platformLogger(), "resolve[string]('" << masked(uri) << "')");
  checkUtf8(uri);
  Platform::InternetSettings settings;
  try {
    settings = Platform::readInternetSettings();
  } catch (const std::exception& e) {
    LOG4CXX_DEBUG(platformLogger(), e.what());
    throw std::runtime_error("unable to get internet explorer settings");
  }
  LOG4CXX_INFO(platformLogger(), "Retrieved internet explorer settings: AutoDetect=" << (settings.autoDetect ? "True" : "False")
                                     << " AutoConfigUrl='" << masked(settings.autoConfigUrl) << "' Proxy='"
                                     << masked(settings.proxy) << "' ProxyBypass='" << settings.proxyBypass << "'");
  checkUtf8(settings.proxy);
  checkUtf8(settings.proxyBypass);
  proxy = settings.proxy;
  bypass = settings.proxyBypass;

  Platform::ProxyQuery query;
  if (settings.autoDetect) {
    LOG4CXX_INFO(platformLogger(), "Enable autodetect of WPAD / PAC through DHCP and DNS");
    // The flags add up: bit 1 for autodetection and bit 2 for a script URL, so 3 asks for both.
    // With 0 the lookup is skipped.
    query.flags |= 1;
    query.autoDetectFlags = 3;
  }
  if (!settings.autoConfigUrl.empty()) {
    LOG4CXX_INFO(platformLogger(), "Enable PAC script at '" << masked(settings.autoConfigUrl) << "'");
    query.flags |= 2;
    query.autoConfigUrl = settings.autoConfigUrl;
  }
  if (query.flags != 0) {
    LOG4CXX_INFO(platformLogger(), "Resolving proxy information for '" << masked(uri) << "'");
    Platform::ProxyAnswer answer;
    std::string detail;
    unsigned rc = Platform::getProxyForUrl(uri, query, answer, detail);
    // 12015 is the failed login of the table below. The query is repeated once with automatic
    // logon, which is not offered on the first try; the second code is final.
    if (rc == 12015) {
      query.autoLogon = true;
      LOG4CXX_INFO(platformLogger(), "Resolving proxy information for '" << masked(uri) << "' with autologon enabled");
      rc = Platform::getProxyForUrl(uri, query, answer, detail);
    }
    if (rc == Platform::kProxyOk) {
      // Type 1 means a direct connection, so the fixed proxy must be cleared too or it would still
      // be used. Type 3 brings a proxy of its own with its own bypass list. Any other type leaves
      // the fixed values.
      if (answer.accessType == 1) {
        proxy.clear();
        bypass.clear();
      } else if (answer.accessType == 3) {
        proxy = answer.proxy;
        bypass = answer.proxyBypass;
      }
    } else if (rc == Platform::kAutoDetectionFailed) {
      // Finding no script is normal on a network without one, so this is logged as information and
      // not as an error.
      LOG4CXX_INFO(platformLogger(), "WinHTTP was unable to discover the URL of the Proxy Auto-Configuration (PAC) file");
    } else {
      std::ostringstream hex;
      // The code is logged in hexadecimal: 12167 appears as 0x2f87, followed by its text from the
      // table.
      hex << std::hex << rc;
      LOG4CXX_ERROR(platformLogger(), "WinHttpGetProxyForUrl" << ": error 0x" << hex.str() << ": " << getWinHttpErrorText(rc));
      LOG4CXX_DEBUG(platformLogger(), masked(detail));
    }
  }
  LOG4CXX_INFO(platformLogger(), "Using Proxy='" << masked(proxy) << "' and ProxyBypass='" << bypass << "' for uri='"
                                     << masked(uri) << "'");
}

void PlatformResolver::parse(const std::string& uri, const std::string& proxy, const std::string& bypass,
                             std::vector<std::string>& proxies) {
  LOG4CXX_TRACE(platformLogger(), "parse('" << masked(uri) << "', '" << masked(proxy) << "', '" << bypass << "' )");
  std::string scheme = "http";
  size_t authorityStart = 0;
  const size_t sep = uri.size() >= 3 ? uri.find("://") : std::string::npos;
  if (sep != std::string::npos) {
    scheme = uri.substr(0, sep);
    authorityStart = sep + 3;
  } else {
    LOG4CXX_WARN(platformLogger(), "unable to determine scheme in '" << masked(uri) << "', assuming 'http' scheme");
  }
  // The host comes from the authority only: an "@" in the path or query is not user information.
  const size_t authorityEnd = uri.find_first_of("/?#", authorityStart);
  // Without a path, query or fragment the authority runs to the end of the URI.
  const std::string authority = uri.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
  const size_t at = authority.find('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  // Cuts off the port, which the bypass entries are not compared with.
  host = host.substr(0, host.find_first_of("/:"));

  // One matching entry is enough to return with nothing added, which means a direct connection.
  // "<local>" covers a host name without a dot, such as "intranet".
  for (const std::string& entry : split(bypass)) {
    if ((entry == "<local>" && host.find('.') == std::string::npos) || wildcardMatch(host, entry)) return;
  }
  // A piece without "=" serves any scheme, while "scheme=proxy" counts only for exactly that
  // scheme. From "http=a:80;https=b:81" an https target gets "b:81". The order of the setting is
  // kept.
  for (const std::string& piece : split(proxy)) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      proxies.push_back(piece);
    } else if (piece.compare(0, eq, scheme) == 0 && eq == scheme.size()) {
      proxies.push_back(piece.substr(eq + 1));
    }
  }
}

IResolver* createResolver() { return new Resolver(new PlatformResolver()); }

// Walks host and pattern side by side in one pass. "?" takes one character, "*" takes characters
// until the next one in the host equals the one after the star, and anything else must be equal.
// For "a.lan" and "*.lan" the star takes "a", sees the ".", and the rest is compared letter by
// letter.
bool wildcardMatch(const std::string& host, const std::string& pattern) {
  enum Kind { Literal, Any, Star };
  size_t h = 0, p = 0, afterStar = 0;
  bool ok = true;
  Kind kind = Literal;
  // Reading past the end gives '\0', so the end of either text can be compared like a character.
  auto at = [](const std::string& s, size_t i) { return i < s.size() ? s[i] : '\0'; };
  for (;;) {
    if (p >= pattern.size()) break;
    const char pc = pattern[p];
    kind = pc == '*' ? Star : pc == '?' ? Any : Literal;
    // Must be set before the check for the end of the host, because the final comparison uses it
    // when the loop stops on a star.
    if (kind == Star) afterStar = p + 1;
    if (h >= host.size()) break;
    if (kind == Literal) {
      ok = pc == host[h];
      ++p;
      ++h;
      if (!ok) break;
    } else if (kind == Any) {
      ++p;
      ++h;
      ok = true;
    } else {
      ++h;
      ok = true;
      // The pattern stays on the star until the character after it comes next in the host. For a
      // star at the end that is '\0', so it runs through the whole rest: "10.*" takes all of
      // "10.1".
      if (at(host, h) == at(pattern, afterStar)) ++p;
    }
  }
  if (!ok) return false;
  // Both texts must be used up together: host "abc" with pattern "ab" leaves 'c' against '\0' and
  // fails. After a star the comparison is made behind it, so "*" matches even an empty host.
  return at(host, h) == at(pattern, kind == Star ? afterStar : p);
}

// Used for the log line of a failed lookup. A code that is not listed gives an empty text, so
// callers should log the number as well.
std::string getWinHttpErrorText(unsigned code) {
  switch (code) {
    case 6: return "The handle passed to the application programming interface (API) has been either invalidated or closed.";
    case 8: return "Not enough memory was available to complete the requested operation.";
    case 18: return "No more files have been found.";
    case 50: return "The required protocol stack is not loaded and the application cannot start WinSock.";
    case 122: return "The size, in bytes, of the buffer supplied to a function was insufficient to contain the returned data. For more information, see the specific function.";
    case 259: return "No more items have been found.";
    case 12001: return "Obsolete; no longer used.";
    case 12002: return "The request has timed out.";
    case 12004: return "An internal error has occurred.";
    case 12005: return "The URL is not valid.";
    case 12006: return "The URL specified a scheme other than 'http:' or 'https:'.";
    case 12007: return "The server name cannot be resolved.";
    case 12009: return "A request to WinHttpQueryOption or WinHttpSetOption specified an invalid option value.";
    case 12011: return "The requested option cannot be set, only queried.";
    case 12012: return "The WinHTTP function support is being shut down or unloaded.";
    case 12015: return "The login attempt failed.";
    case 12017: return "The operation was canceled, usually because the handle on which the request was operating was closed before the operation completed.";
    case 12018: return "The type of handle supplied is incorrect for this operation.";
    case 12019: return "The requested operation cannot be carried out because the handle supplied is not in the correct state.";
    case 12029: return "Connection to the server failed.";
    case 12030: return "The connection with the server has been reset or terminated, or an incompatible SSL protocol was encountered.";
    case 12032: return "The WinHTTP function failed. The desired function can be retried on the same request handle.";
    case 12037: return "Required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file, or that the validity periods of the certification chain do not nest correctly (equivalent to a CERT_E_EXPIRED or a CERT_E_VALIDITYPERIODNESTING error).";
    case 12038: return "A certificate CN name does not match the passed value (equivalent to a CERT_E_CN_NO_MATCH error).";
    case 12044: return "The server requests client authentication.";
    case 12045: return "A certificate chain was processed, but terminated in a root certificate that is not trusted by the trust provider.";
    case 12057: return "Revocation cannot be checked because the revocation server was offline.";
    case 12100: return "A requested operation cannot be performed before calling the Open method.";
    case 12101: return "A requested operation cannot be performed before calling the Send method.";
    case 12102: return "A requested operation cannot be performed after calling the Send method.";
    case 12103: return "A specified option cannot be requested after the Open method has been called.";
    case 12150: return "The requested header cannot be located";
    case 12152: return "The server response cannot be parsed.";
    case 12154: return "Obsolete; no longer used.";
    case 12155: return "Obsolete; no longer used.";
    case 12156: return "The redirection failed because either the scheme changed or all attempts made to redirect failed (default is five attempts).";
    case 12157: return "An error occurred having to do with a secure channel.";
    case 12166: return "An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file.";
    case 12167: return "The PAC file cannot be downloaded.";
    case 12169: return "A certificate is invalid.";
    case 12170: return "Certificate has been revoked.";
    case 12172: return "Obsolete; no longer used.";
    case 12175: return "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server.";
    case 12178: return "Proxy for the specified URL cannot be located.";
    case 12179: return "Certificate is not valid for the requested usage.";
    case 12180: return "WinHTTP was unable to discover the URL of the Proxy Auto-Configuration (PAC) file.";
    case 12181: return "A larger number of headers were present in a response than WinHTTP could receive.";
    case 12182: return "The size of headers received exceeds the limit for the request handle.";
    case 12183: return "An overflow condition is encountered in the course of parsing chunked encoding.";
    case 12184: return "An incoming response exceeds an internal WinHTTP size limit.";
    case 12185: return "The context for the SSL client certificate does not have a private key associated with it. The client certificate may have been imported to the computer without the private key.";
    case 12186: return "The application does not have the required privileges to access the private key associated with the client certificate.";
    default: return {};
  }
}

}  // namespace ProxyResolver
