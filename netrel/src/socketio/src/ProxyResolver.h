#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Which HTTP proxies to try for a target URI, from the current user's proxy settings, automatic
// configuration scripts and the bypass list. An empty result means: connect directly.
namespace ProxyResolver {

class IProxy {
public:
  virtual const char* URI() const = 0;
  virtual const char* scheme() const = 0;    // null when the entry names none
  virtual const char* user() const = 0;      // null when the entry has no user information
  virtual const char* password() const = 0;  // null when the entry has no password
  virtual const char* host() const = 0;      // never null, may be empty
  virtual uint16_t port() const = 0;         // 0: none or not a valid port
  virtual ~IProxy() = default;
};

class IResult {
public:
  virtual const char* URI() const = 0;
  virtual uint64_t proxyCount() const = 0;
  // `index` must be below proxyCount(); the reference lives as long as the result.
  virtual const IProxy& proxy(uint64_t index) const = 0;
  virtual ~IResult() = default;
};

class IResolver {
public:
  virtual ~IResolver() = default;
  // A new result, owned by the caller. Throws std::runtime_error when the user's settings cannot be read,
  // ProxyResolver::Exception when the URI text is not UTF-8.
  virtual IResult* resolve(const char* uri) = 0;
};

class IPlatformResolver {
public:
  virtual void resolve(const char* uri, std::vector<std::string>& proxies) = 0;
  virtual ~IPlatformResolver() = default;
};

class Exception : public std::exception {
public:
  explicit Exception(int code) : code_(code) {}
  const char* what() const noexcept override {
    return code_ == -2 ? "error in utf8/unicode conversion" : "unknown error";
  }
  int code() const { return code_; }

private:
  int code_;
};

class Proxy : public virtual IProxy {
public:
  // Splits an entry "[scheme://][user[:password]@]host[:port][/...]"; the text is kept as given.
  void set(const std::string& text);

  const char* URI() const override { return uri_.c_str(); }
  const char* scheme() const override { return scheme_.empty() ? nullptr : scheme_.c_str(); }
  const char* user() const override { return user_.empty() ? nullptr : user_.c_str(); }
  const char* password() const override { return password_.empty() ? nullptr : password_.c_str(); }
  const char* host() const override { return host_.c_str(); }
  uint16_t port() const override { return port_; }

private:
  std::string uri_, scheme_, user_, password_, host_;
  uint16_t port_ = 0;
};

class Result : public virtual IResult {
public:
  explicit Result(const std::string& uri) : uri_(uri) {}
  // Replaces the entries; a text that cannot be taken is logged and skipped.
  void set(const std::vector<std::string>& proxies);

  const char* URI() const override;
  uint64_t proxyCount() const override;
  const IProxy& proxy(uint64_t index) const override;

private:
  std::string uri_;
  std::vector<Proxy> proxies_;
};

class Resolver : public virtual IResolver {
public:
  explicit Resolver(IPlatformResolver* platformResolver) : platformResolver_(platformResolver) {}
  ~Resolver() override { delete platformResolver_; }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  IResult* resolve(const char* uri) override;

private:
  IPlatformResolver* platformResolver_;
};

// Reads the user's settings and runs automatic configuration for every call; nothing is kept between
// calls, so a change of the settings takes effect at the next connect. Thread: any, concurrently.
class PlatformResolver : public virtual IPlatformResolver {
public:
  void resolve(const char* uri, std::vector<std::string>& proxies) override;
  // The discovery: the proxy list and the bypass list that apply to `uri`, before selection.
  void resolve(const std::string& uri, std::string& proxy, std::string& bypass);
  // The selection: appends to `proxies` the entries of `proxy` that apply to `uri` unless `bypass`
  // bypasses its host.
  static void parse(const std::string& uri, const std::string& proxy, const std::string& bypass,
                    std::vector<std::string>& proxies);
};

IResolver* createResolver();

// Byte-wise, case-sensitive match with '*' and '?' that never backtracks.
bool wildcardMatch(const std::string& host, const std::string& pattern);

// Texts for WinHTTP's error codes.
std::string getWinHttpErrorText(unsigned code);

}  // namespace ProxyResolver
