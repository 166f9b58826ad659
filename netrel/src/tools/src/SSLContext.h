#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "net/Options.h"

namespace tools {

// The TLS settings of one option string turned into one OpenSSL context, from which the TLS transports
// make the TLS object of each connection. Keys read (defaults in brackets): CertificateFile,
// PrivateKeyFile, PrivatePassword, NoCertify, LoadCryptoCertStore ["true"], CAFile, CAPath, PKCS12File,
// CipherList [the built-in list], EnableWeakMethods ["false"]; a switch is on only for exactly "true".
//
// Ownership: owns its SSL_CTX (freed by the destructor); TLS objects made from it hold their own
// reference, so they outlive the context. Movable, not copyable: a move hands over the SSL_CTX and the
// values and leaves the source without a context.
// Thread: no lock; build, set up and use it on one thread at a time (a channel server's context moves to
// its reactor thread). Failures of `setup` are reported from that thread's OpenSSL error queue.
class SSLContext {
public:
  using OptionMap = net::OptionMap;

  explicit SSLContext(const OptionMap& options);
  SSLContext(SSLContext&& other) noexcept;
  SSLContext& operator=(SSLContext&& other) noexcept;
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;
  ~SSLContext();

  // Builds the SSL_CTX; `client` tells the role, though both roles are built alike. Throws SSLException
  // (with OpenSSL's queued errors) or InternalException; the context may then already exist and is freed
  // by the destructor. The private key password is consulted only during this call.
  void setup(bool client);

  // The context after `setup` (null before), not owned by the caller.
  SSL_CTX* context() const { return ctx_; }

  // A client context for `options`, set up as `setup(true)` does, shared by every open whose options are
  // the same and whose files are at the same versions as when it was built: the files the options name,
  // the default trust locations (as the environment names them) and the user's stores. Setting one up
  // (its trust store above all) took several times as long as the handshake it served. A context built
  // while one of those files had changed within the last moments serves that caller only. A folder
  // (CAPath, the default one) is followed by its own version, that is by the entries added, removed or
  // renamed in it, not by the contents of its files. At most kSharedClientContexts are kept, the oldest
  // going first; a private key's password is kept as a digest only. Throws what `setup` throws, nothing
  // kept.
  // Thread: any thread; callers make TLS objects from the context and change nothing else in it.
  static std::shared_ptr<SSL_CTX> sharedClientContext(const OptionMap& options);
  static constexpr size_t kSharedClientContexts = 8;

  // Installed as OpenSSL's verification callback: logs a failing certificate (three WARN lines) and fails.
  static int verifyCallback(int preverifyOk, X509_STORE_CTX* store);

  // The check of a server's certificate after a client handshake: it verified, and it names `host` (a
  // DNS name against the certificate's DNS names, or its common name when it has none; an IP address
  // against its IP-address entries). Returns when it passes; throws InternalException or SSLException.
  static void validateCertificates(SSL* ssl, const char* host);

  // Whether a URI host is an IP address (dotted IPv4, or IPv6 with or without brackets): such a host gets
  // no server name indication and is checked against the certificate's IP-address entries.
  static bool isIpAddress(const std::string& host);

  // The module's cipher list, used when the options give no CipherList.
  static const char* const kDefaultCipherList;

private:
  static int passwordCallback(char* buf, int size, int rwflag, void* userdata);
  void loadPKCS12();
  [[noreturn]] void fail(const std::string& logText);

  SSL_CTX* ctx_ = nullptr;
  std::string certificateFile_;
  std::string privateKeyFile_;
  std::string privatePassword_;
  std::string noCertify_;
  std::string loadCryptoCertStore_;
  std::string caFile_;
  std::string caPath_;
  std::string pkcs12File_;
  std::string cipherList_;
  std::string enableWeakMethods_;
};

}  // namespace tools
