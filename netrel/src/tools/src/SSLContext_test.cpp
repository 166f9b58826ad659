/*
 * Drives SSLContext and SSLException with real handshakes instead of mocks, the other end being
 * the openssl command-line tool run as a child process. A typical test builds an option map, calls
 * `setup`, connects over loopback, and then checks the handshake result, the certificate check and
 * the captured log lines. The store tests point XDG_DATA_HOME at a temporary folder and alter
 * certificate files between setups, to show when decoded certificates or whole contexts are reused
 * and when they are built anew. Two pieces of state outlive a single test, the process environment
 * and the thread's OpenSSL error queue, so helpers restore the first and tests clear or check the
 * second.
 */
#include "SSLContext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "InternalException.h"
#include "SSLException.h"
#include "testing/TlsTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/TcpEcho.h"

namespace tools {
namespace {

using tlstest::Peer;
using tlstest::Pki;

const char* const kLog = "netrel.tools.SSLContext";

std::string pki(const std::string& name) { return Pki::get().file(name); }

// Returns a connected socket that the caller must close, or -1 with nothing left open. The
// timeouts are set before `connect` because on Linux the send timeout bounds the connect as well
// as later writes.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // no handshake of these tests may hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client TLS connection on a plain blocking socket, made from a context that is already set up.
struct Client {
  SSL* ssl = nullptr;
  int fd = -1;
  int connectResult = 0;
  // Runs the whole handshake and keeps its result instead of asserting, since some tests expect it
  // to fail and then need `ssl` for SSL_get_error. Only 1 means success; a TCP connect that failed
  // leaves `fd` at -1 and ends in another value too. No host name is given to OpenSSL here, so
  // matching the name is left to `validateCertificates`.
  Client(SSLContext& ctx, int port) {
    fd = connectLoopback(port);
    ssl = SSL_new(ctx.context());
    SSL_set_fd(ssl, fd);
    connectResult = SSL_connect(ssl);
  }
  // SSL_set_fd does not hand over the descriptor, so freeing the TLS object leaves it open and it
  // has to be closed separately, after its last user is gone.
  ~Client() {
    SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

// openssl s_server with one certificate, answering each line reversed.
struct Server {
  Peer peer;
  // Must stay declared after `peer`: members are initialised in declaration order, and the port is
  // obtained from the running process. Port 0 on the command line lets the system pick a free one,
  // so tests do not collide.
  int port;
  // `-naccept 1` makes the process serve a single connection, so each handshake needs a Server of
  // its own.
  explicit Server(const std::string& name)
      : peer({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki(name + ".pem"), "-key",
              pki(name + ".key"), "-rev", "-naccept", "1"}),
        port(peer.acceptedPort()) {}
};

// Turning the user's stores off keeps certificates of the account that runs the tests from
// influencing which servers are trusted.
SSLContext::OptionMap trustingTestCa() {
  return {{"CAFile", pki("ca.pem")}, {"LoadCryptoCertStore", "false"}};
}

TEST(SSLContext, DefaultsRefuseOldProtocolsAndLogIt) {
  // A null `weak` leaves the key out of the map altogether, which has to act like "false". "TRUE"
  // belongs to the same group because the switch compares with exactly "true".
  struct Case {
    const char* weak;
    bool oldDisabled;
  } cases[] = {{nullptr, true}, {"false", true}, {"TRUE", true}, {"true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weak ? c.weak : "(absent)");
    kyrtest::LogCapture log;
    SSLContext::OptionMap options{{"LoadCryptoCertStore", "false"}};
    if (c.weak) options["EnableWeakMethods"] = c.weak;
    SSLContext ctx(options);
    ctx.setup(true);
    ASSERT_NE(ctx.context(), nullptr);
    const uint64_t opts = SSL_CTX_get_options(ctx.context());
    EXPECT_EQ((opts & SSL_OP_NO_TLSv1) != 0, c.oldDisabled);
    EXPECT_EQ((opts & SSL_OP_NO_TLSv1_1) != 0, c.oldDisabled);
    // Tickets refused and the session cache off are checked in every case, since these settings
    // must not depend on EnableWeakMethods.
    EXPECT_NE(opts & SSL_OP_NO_TICKET, 0u);
    EXPECT_NE(opts & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx.context()), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.context()), SSL_VERIFY_PEER);
    // Both arguments are bools. With the old protocols disabled, the log must hold exactly one
    // INFO line and the text; with them enabled, the two conditions must not both hold.
    EXPECT_EQ(log.count(kLog, "INFO") == 1 && log.contains("disabling SSLv2, SSLv3, TLSv1 and TLSv1.1"),
              c.oldDisabled);
    EXPECT_EQ(log.contains("leaving SSLv2, SSLv3, TLSv1 and TLSv1.1 enabled"), !c.oldDisabled);
  }
  // Pins the length of the list, so an edit that adds or drops characters fails here until this
  // number is changed as well.
  EXPECT_EQ(std::string(SSLContext::kDefaultCipherList).size(), 125u);
}

TEST(SSLContext, ClientVerifiesServerAndChecksHostNames) {
  // The "wild" rows show that a wildcard stands for exactly one label: "a.example.test" matches,
  // while "example.test" has no label for it and "a.b.example.test" has one too many.
  struct Case {
    const char* cert;
    const char* host;
    bool matches;
  } cases[] = {
      {"server", "localhost", true},
      {"server", "LOCALHOST", true},
      {"server", "127.0.0.1", true},  // an address entry of the certificate
      {"server", "127.0.0.2", false},
      {"other", "localhost", false},
      {"other", "other.example", true},
      {"wild", "a.example.test", true},
      {"wild", "example.test", false},
      {"wild", "a.b.example.test", false},
      {"iptext", "127.0.0.1", false},  // a DNS name spelled like an address is no address entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " / " + c.host);
    Server server(c.cert);
    ASSERT_GT(server.port, 0) << server.peer.output();
    SSLContext ctx(trustingTestCa());
    ctx.setup(true);
    Client client(ctx, server.port);
    // The handshake succeeds even in the rows whose host does not match, because during it only
    // the chain to the test CA is verified. The name is judged afterwards, by the separate call
    // below.
    ASSERT_EQ(client.connectResult, 1);
    if (c.matches) {
      EXPECT_NO_THROW(SSLContext::validateCertificates(client.ssl, c.host));
    } else {
      // Captures from just before the check, so the single WARN line counted further down belongs
      // to this one exception, which logs under its own class's logger name.
      kyrtest::LogCapture log;
      try {
        SSLContext::validateCertificates(client.ssl, c.host);
        ADD_FAILURE() << "no exception";
      } catch (const InternalException& e) {
        EXPECT_STREQ(e.what(), "validateCertificates: Common name doesn't match host name");
      }
      EXPECT_EQ(log.count("netrel.tools.InternalException", "WARN"), 1u);
    }
  }
}

TEST(SSLContext, UntrustedCertificateFailsHandshakeWithVerifyLines) {
  Server server("self");
  ASSERT_GT(server.port, 0) << server.peer.output();
  kyrtest::LogCapture log;
  SSLContext ctx(trustingTestCa());
  ctx.setup(true);
  Client client(ctx, server.port);
  ASSERT_NE(client.connectResult, 1);
  // SSL_get_error looks at the thread's error queue as well as the result, so it has to run on the
  // connecting thread before any other OpenSSL call disturbs that queue.
  const int err = SSL_get_error(client.ssl, client.connectResult);
  const std::string text = SSLException::ssl_error_text(err, "SSL_connect", nullptr);
  // `rfind` with position 0 can match only at the very start, which makes this a starts-with test;
  // the same idiom is used for the other message prefixes below.
  EXPECT_EQ(text.rfind("SSL_connect:SSL_ERROR_SSL:", 0), 0u) << text;
  EXPECT_NE(text.find(":SSL routines::certificate verify failed\n"), std::string::npos) << text;
  auto warns = log.events(kLog, "WARN");
  // One failing certificate yields three lines in a fixed order: the error with its depth, the
  // issuer, the subject. Depth 0 is the server's own certificate, and issuer and subject are equal
  // because it signed itself.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].message, "SSL verify error or warning with certificate at depth 0: self-signed certificate");
  EXPECT_EQ(warns[1].message, "certificate issuer /CN=localhost");
  EXPECT_EQ(warns[2].message, "certificate subject /CN=localhost");
}

TEST(SSLContext, NoCertifyAcceptsAnyServerButTheCheckStillFails) {
  Server server("self");
  ASSERT_GT(server.port, 0) << server.peer.output();
  SSLContext ctx({{"NoCertify", "true"}, {"LoadCryptoCertStore", "false"}});
  ctx.setup(true);
  // With SSL_VERIFY_NONE a client still verifies the chain and records the outcome, but carries on
  // whatever it is. That is why the handshake below succeeds and `validateCertificates` can still
  // refuse the certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.context()), SSL_VERIFY_NONE);
  Client client(ctx, server.port);
  ASSERT_EQ(client.connectResult, 1);
  // The exchange works end to end.
  ASSERT_EQ(SSL_write(client.ssl, "abc\n", 4), 4);
  char buf[16];
  int n = SSL_read(client.ssl, buf, sizeof buf);
  // The line comes back reversed with its newline still last, so "abc" gives "cba". A failed read
  // returns zero or less and is turned into an empty string, not into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "cba\n");
  try {
    SSLContext::validateCertificates(client.ssl, "localhost");
    ADD_FAILURE() << "no exception";
  } catch (const InternalException& e) {
    // The certificate's subject is CN=localhost, the very host asked for, so it is the recorded
    // verification failure that stops it and not the name.
    EXPECT_STREQ(e.what(), "validateCertificates: Certificate doesn't verify");
  }
}

TEST(SSLContext, KeysAndFilesLoadOrFailWithTheirTexts) {
  const std::string pw = tlstest::kPassword;
  struct Case {
    const char* what;
    SSLContext::OptionMap options;
    const char* errorLine;  // null: setup succeeds
    bool internal;          // InternalException rather than SSLException
    const char* message;    // part of the exception's message
  } cases[] = {
      {"PEM key with its password",
       {{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("server-enc.key")}, {"PrivatePassword", pw}},
       nullptr, false, nullptr},
      {"PEM key with a wrong password",
       {{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("server-enc.key")}, {"PrivatePassword", "x"}},
       "unable to load private key file '", false, "openssl:"},
      {"encrypted PEM key without a password (must not prompt)",
       {{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("server-enc.key")}},
       "unable to load private key file '", false, "openssl:"},
      {"PKCS#12 with its password", {{"PKCS12File", pki("server.p12")}, {"PrivatePassword", pw}}, nullptr, false,
       nullptr},
      {"PKCS#12 with a wrong password", {{"PKCS12File", pki("server.p12")}, {"PrivatePassword", "wrong"}}, nullptr,
       false, "openssl:"},
      {"PKCS#12 missing", {{"PKCS12File", pki("missing.p12")}}, nullptr, true, "Error opening PKCS#12 file '"},
      {"PKCS#12 corrupt", {{"PKCS12File", pki("server.pem")}}, nullptr, false, "openssl:"},
      {"certificate file missing", {{"CertificateFile", pki("missing.pem")}}, "unable to load certificate file '",
       false, "openssl:"},
      {"key does not match", {{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("other.key")}},
       "private key file '", false, "openssl:"},
      {"key without certificate (no check)", {{"PrivateKeyFile", pki("other.key")}}, nullptr, false, nullptr},
      {"CA file missing", {{"CAFile", pki("missing.pem")}}, "unable to load CA file '", false, "openssl:"},
      {"cipher list unknown", {{"CipherList", "NOTHING-SUCH"}}, "unable to set cipher list to 'NOTHING-SUCH'", false,
       ":SSL routines::no cipher match\n"},
      {"empty cipher list keeps OpenSSL's", {{"CipherList", ""}}, nullptr, false, nullptr},
  };
  // Iterates by non-const reference because the store switch is added to each row's options before
  // the context is built from them.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.options["LoadCryptoCertStore"] = "false";
    kyrtest::LogCapture log;
    SSLContext ctx(c.options);
    std::string message;
    bool internal = false;
    // Starts as true and is cleared only once `setup` has returned, so a throw of either type
    // leaves it set. An exception of some other type is not caught here and fails the test.
    bool failed = true;
    try {
      ctx.setup(false);
      failed = false;
    } catch (const InternalException& e) {
      internal = true;
      message = e.what();
    } catch (const SSLException& e) {
      message = e.what();
    }
    // Whether a row must fail depends on `message` alone. The PKCS#12 failures have a message but
    // a null `errorLine`, so no ERROR line is checked for them.
    EXPECT_EQ(failed, c.message != nullptr) << message;
    if (c.message) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(internal, c.internal);
    }
    if (c.errorLine) {
      auto errors = log.events(kLog, "ERROR");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message.rfind(c.errorLine, 0), 0u) << errors[0].message;
    }
    EXPECT_FALSE(log.contains(pw)) << "the password reached a log line";
    // Holds for rows that succeed as well as those that fail. The queue belongs to the thread, so
    // an entry left behind would be reported by some later, unrelated TLS call.
    EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in the thread's queue";
  }
}

// Our server context, driven by a plain blocking accept on a thread, against a real s_client.
TEST(SSLContext, ServerContextServesRealClientWithBuiltInDhGroup) {
  struct Case {
    const char* what;
    SSLContext::OptionMap options;
  } cases[] = {
      {"PEM", {{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("server.key")}, {"NoCertify", "true"}}},
      {"PKCS#12", {{"PKCS12File", pki("server.p12")}, {"PrivatePassword", tlstest::kPassword}, {"NoCertify", "true"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.options["LoadCryptoCertStore"] = "false";
    SSLContext ctx(c.options);
    ctx.setup(false);
    uint16_t port = 0;
    const int listener = kyrtest::loopbackListener(port);
    ASSERT_GE(listener, 0);

    // `accepted` and `received` are written by the server thread and read here only after `join`,
    // so they need no lock.
    int accepted = -1;
    std::string received;
    std::thread serverThread([&] {
      // Waits at most ten seconds for a client. If none arrives the thread returns, so the `join`
      // below cannot block for good.
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      accepted = accept(listener, nullptr, nullptr);
      timeval tv{10, 0};
      setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx.context());
      SSL_set_fd(ssl, accepted);
      if (SSL_accept(ssl) == 1) {
        char buf[64];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) received.assign(buf, n);
        SSL_write(ssl, "pong\n", 5);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
    // TLS 1.2 with a DHE cipher as the only choice forces an ephemeral Diffie-Hellman exchange, so
    // the handshake can complete only if the server context supplies DH parameters. The "Server
    // Temp Key" line checked below shows the group it used.
    Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", pki("ca.pem"),
                 "-verify_return_error", "-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-servername",
                 "localhost"});
    // The verification line appears once the handshake is over, so waiting for it makes sure that
    // "ping" is sent as application data on an established connection.
    EXPECT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.output();
    client.write("ping\n");
    EXPECT_TRUE(client.waitFor("pong")) << client.output();
    client.closeInput();
    serverThread.join();
    EXPECT_EQ(received, "ping\n");
    EXPECT_NE(client.output().find("Server Temp Key: DH, 2236 bits"), std::string::npos) << client.output();
    if (accepted >= 0) close(accepted);
    close(listener);
  }
}

// Sets XDG_DATA_HOME for one test and puts the old value back.
struct DataHome {
  kyrtest::TempDir dir;
  std::string old;
  // Tells an unset variable from one set to an empty string, so the destructor can remove it again
  // where it did not exist.
  bool had;
  // The environment belongs to the whole process, so create this before any context is set up and
  // before other threads start, and let it go only after they are joined.
  DataHome() {
    const char* v = std::getenv("XDG_DATA_HOME");
    had = v != nullptr;
    if (had) old = v;
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  }
  ~DataHome() {
    if (had)
      setenv("XDG_DATA_HOME", old.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  // Creates the folder of one user store below the temporary data home and returns its path;
  // store("CA") gives ".../kyr/certstores/CA". Calling it again for an existing store does no
  // harm.
  std::string store(const std::string& name) {
    std::string path = dir.path() + "/kyr/certstores/" + name;
    std::system(("mkdir -p '" + path + "'").c_str());
    return path;
  }
};

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SSLContext, ImportsUserStoresSkippingExpiredAndUndecodable) {
  DataHome home;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any context reads the store.
  std::ofstream(home.store("ROOT") + "/1-expired.pem") << readAll(pki("expired.pem"));
  std::ofstream(home.store("CA") + "/test-ca.pem") << readAll(pki("ca.pem"));
  std::ofstream(home.store("CA") + "/junk.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  Server server("server");
  ASSERT_GT(server.port, 0) << server.peer.output();
  kyrtest::LogCapture log;
  SSLContext ctx({});  // the stores are imported by default
  ctx.setup(true);
  EXPECT_TRUE(log.contains("SSL_CTX_add_CryptoAPI_certificate_store( ctx, szStoreName = 'ROOT') "));
  EXPECT_TRUE(log.contains("SSL_CTX_add_CryptoAPI_certificate_store( ctx, szStoreName = 'CA') "));
  EXPECT_TRUE(log.contains("not adding expired certificate with subject ='CN=Expired Test'"));
  EXPECT_TRUE(log.contains("unable to decode to x509 certificate for '': "));
  EXPECT_TRUE(log.contains("Adding root certificate for 'CN=Kyr Test CA'"));
  // The test CA came only through the user's "CA" store, so a verified handshake shows the import.
  Client client(ctx, server.port);
  ASSERT_EQ(client.connectResult, 1);
  EXPECT_NO_THROW(SSLContext::validateCertificates(client.ssl, "localhost"));
}

TEST(SSLContext, StoreFilesAreReadAgainWhenTheyChange) {
  DataHome home;
  // The file holds PEM text at first and DER bytes later under the same .cer name, so the test
  // also shows that the encoding is not taken from the extension.
  const std::string file = home.store("CA") + "/one.cer";
  std::ofstream(file) << readAll(pki("expired.pem"));
  SSLContext::OptionMap options{{"CAFile", pki("other.pem")}};
  {
    kyrtest::LogCapture log;
    SSLContext(options).setup(true);
    EXPECT_TRUE(log.contains("not adding expired certificate with subject ='CN=Expired Test'"));
  }
  // The same file name, now one DER certificate.
  ASSERT_EQ(std::system(("openssl x509 -in '" + pki("ca.pem") + "' -outform DER -out '" + file + ".new' && mv '" +
                         file + ".new' '" + file + "'")
                            .c_str()),
            0);
  // A fresh capture, so the line about the expired certificate logged by the first setup cannot be
  // mistaken for one from the second.
  kyrtest::LogCapture log;
  SSLContext(options).setup(true);
  EXPECT_FALSE(log.contains("not adding expired certificate with subject ='CN=Expired Test'"));
  EXPECT_TRUE(log.contains("Adding root certificate for 'CN=Kyr Test CA'"));
}

// The certificates of a context's trust store with this subject line ("/CN=Kyr Test CA").
std::vector<X509*> trusted(const SSLContext& ctx, const std::string& subject) {
  std::vector<X509*> found;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.context()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Null for a store entry that is not a certificate, such as a revocation list.
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    char line[256] = "";
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    if (cert && subject == line) found.push_back(cert);
  }
  return found;
}

TEST(SSLContext, EveryContextSeesTheStoreAsItIsNow) {
  DataHome home;
  const std::string ca = home.store("CA");
  const std::string root = home.store("ROOT");
  std::ofstream(root + "/expired.pem") << readAll(pki("expired.pem"));
  std::ofstream(ca + "/junk.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Step {
    std::string change;  // run by the shell before the next context is set up
    bool trusted;        // whether that context then trusts the test CA
  };
  const Step steps[] = {
      {"true", false},
      {"cp '" + pki("ca.pem") + "' '" + ca + "/test-ca.pem'", true},
      {"true", true},  // nothing changed
      {"rm '" + ca + "/test-ca.pem'", false},
      {"cp '" + pki("ca.pem") + "' '" + root + "/z.pem'", true},
      {"cat '" + pki("other.pem") + "' > '" + root + "/z.pem'", false},  // rewritten in place
      {"cat '" + pki("ca.pem") + "' > '" + root + "/z.pem'", true},
      {"rm -r '" + root + "'", false},
  };
  // The steps build on each other and cannot be reordered: each runs on the store as the previous
  // one left it. The test CA is in at most one of the two stores at a time, so a count of 1 also
  // rules out duplicates.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    ASSERT_EQ(std::system(step.change.c_str()), 0);
    kyrtest::LogCapture log;
    SSLContext ctx({});
    ctx.setup(true);
    const std::vector<X509*> found = trusted(ctx, "/CN=Kyr Test CA");
    EXPECT_EQ(found.size(), step.trusted ? 1u : 0u);
    // An unchanged store whose files have settled (changed over two seconds ago) gives every next context
    // the certificate decoded before.
    if (step.change == "true" && step.trusted) {
      // Only the third step gets here, as the first is also "true" but does not trust the CA.
      // Waiting 2.1 seconds takes the files past the two-second limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      SSLContext first({});
      first.setup(true);
      SSLContext second({});
      second.setup(true);
      const std::vector<X509*> a = trusted(first, "/CN=Kyr Test CA");
      const std::vector<X509*> b = trusted(second, "/CN=Kyr Test CA");
      ASSERT_EQ(a.size(), 1u);
      ASSERT_EQ(b.size(), 1u);
      // Equal addresses prove sharing because `first` and `second` are both alive; had one been
      // destroyed, its memory could have been used again for a new object.
      EXPECT_EQ(a[0], b[0]);
    }
    // Every context reports the same problems, whether the store was decoded for it or before.
    EXPECT_TRUE(log.contains("unable to decode to x509 certificate for '': "));
    // The expired certificate lies in the ROOT store, so its line is due in every step until the
    // last one removes that folder. The junk file is in the CA store, which stays.
    EXPECT_EQ(log.contains("not adding expired certificate with subject ='CN=Expired Test'"),
              step.change.find("rm -r") == std::string::npos);
  }
}

TEST(SSLContext, ContextsSetUpOnSeveralThreadsWhileTheStoreChanges) {
  DataHome home;
  const std::string file = home.store("CA") + "/test-ca.pem";
  std::atomic<bool> stop{false};
  std::atomic<int> setups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `cat >` below truncates the file and refills it, so a setup may meet it empty or half
    // written. It must cope without throwing, since an exception leaving a thread function ends
    // the whole process.
    threads.emplace_back([&] {
      while (!stop) {
        SSLContext ctx({{"CAFile", pki("other.pem")}});
        ctx.setup(true);
        ++setups;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Odd rounds write the test CA and even ones the other certificate. The last round is i = 19,
    // so the file ends up with the test CA, which the final check relies on.
    ASSERT_EQ(std::system(("cat '" + pki(i % 2 ? "ca.pem" : "other.pem") + "' > '" + file + "'").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(setups.load(), 0);
  // The last version written (the test CA) is what a new context trusts.
  SSLContext ctx({{"CAFile", pki("other.pem")}});
  ctx.setup(true);
  EXPECT_EQ(trusted(ctx, "/CN=Kyr Test CA").size(), 1u);
}

// A full handshake from `ctx` with a server whose certificate the test CA signed.
bool handshakes(SSL_CTX* ctx) {
  Server server("server");
  if (server.port <= 0) return false;
  const int fd = connectLoopback(server.port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool done = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  if (fd >= 0) close(fd);
  // A refused handshake is an expected outcome here, so its errors are dropped before they can
  // show up in a later call on this thread.
  ERR_clear_error();
  return done;
}

TEST(SSLContext, SharedClientContextFollowsItsOptionsAndFiles) {
  DataHome home;
  const std::string caStore = home.store("CA");
  const std::string trust = home.dir.file("trust.pem");
  std::ofstream(trust) << readAll(pki("other.pem"));
  const SSLContext::OptionMap options{{"CAFile", trust}, {"LoadCryptoCertStore", "false"}};
  // Just written, the file may change again within its time stamp's tick: each open builds its own.
  const std::shared_ptr<SSL_CTX> fresh = SSLContext::sharedClientContext(options);
  ASSERT_TRUE(fresh);
  // `fresh` is still held while the two are compared, so the second context cannot happen to get
  // the same address.
  EXPECT_NE(SSLContext::sharedClientContext(options), fresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  const std::shared_ptr<SSL_CTX> first = SSLContext::sharedClientContext(options);
  EXPECT_EQ(SSLContext::sharedClientContext(options), first);
  EXPECT_EQ(SSL_CTX_get_verify_mode(first.get()), SSL_VERIFY_PEER);
  EXPECT_FALSE(handshakes(first.get()));  // the file names another CA
  // Opens on several threads at once share the one context.
  {
    std::vector<std::shared_ptr<SSL_CTX>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
      threads.emplace_back([&g, &options] {
        // Each thread writes to its own element, so no lock is needed, and the elements are read
        // only after all threads are joined.
        for (int k = 0; k < 20; ++k) g = SSLContext::sharedClientContext(options);
      });
    for (std::thread& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, first);
  }

  // A client key under a password: the password is part of the settings.
  SSLContext::OptionMap withKey = options;
  withKey["CertificateFile"] = pki("server.pem");
  withKey["PrivateKeyFile"] = pki("server-enc.key");
  withKey["PrivatePassword"] = tlstest::kPassword;
  const std::shared_ptr<SSL_CTX> keyed = SSLContext::sharedClientContext(withKey);
  EXPECT_EQ(SSLContext::sharedClientContext(withKey), keyed);
  EXPECT_NE(keyed, first);
  withKey["PrivatePassword"] = "wrong";
  // If the password were left out of the comparison, this call would get the context kept for the
  // right password and not throw. It has to miss that one and run a setup, which fails on the key.
  EXPECT_THROW(SSLContext::sharedClientContext(withKey), SSLException);
  ERR_clear_error();

  // Other settings, another context.
  SSLContext::OptionMap unchecked = options;
  unchecked["NoCertify"] = "true";
  const std::shared_ptr<SSL_CTX> lax = SSLContext::sharedClientContext(unchecked);
  EXPECT_NE(lax, first);
  EXPECT_EQ(SSL_CTX_get_verify_mode(lax.get()), SSL_VERIFY_NONE);
  // Succeeds although the trust file still names another CA, because this context does not verify.
  EXPECT_TRUE(handshakes(lax.get()));

  // The file rewritten: the next open trusts what it says now.
  std::ofstream(trust) << readAll(pki("ca.pem"));
  const std::shared_ptr<SSL_CTX> rewritten = SSLContext::sharedClientContext(options);
  EXPECT_NE(rewritten, first);
  EXPECT_TRUE(handshakes(rewritten.get()));

  // The user's stores: the test CA added to the "CA" store after a context was shared.
  const SSLContext::OptionMap withStores{{"CAFile", pki("other.pem")}};
  const std::shared_ptr<SSL_CTX> before = SSLContext::sharedClientContext(withStores);
  // Sharing works at once here because the store folder was made before the 2.1-second wait above
  // and has settled.
  EXPECT_EQ(SSLContext::sharedClientContext(withStores), before);
  EXPECT_FALSE(handshakes(before.get()));
  std::ofstream(caStore + "/test-ca.pem") << readAll(pki("ca.pem"));
  const std::shared_ptr<SSL_CTX> after = SSLContext::sharedClientContext(withStores);
  EXPECT_NE(after, before);
  EXPECT_TRUE(handshakes(after.get()));

  // A bounded number is kept: after as many others as the bound, the first settings get a new one. (The
  // system's default trust locations have long settled.)
  const SSLContext::OptionMap defaults{{"LoadCryptoCertStore", "false"}, {"NoCertify", "true"}};
  const std::shared_ptr<SSL_CTX> kept = SSLContext::sharedClientContext(defaults);
  EXPECT_EQ(SSLContext::sharedClientContext(defaults), kept);
  for (size_t k = 0; k < SSLContext::kSharedClientContexts; ++k) {
    SSLContext::OptionMap other = defaults;
    other["CipherList"] = "HIGH:!aNULL";
    // Repeats ":!MD5" k + 1 times, so k = 0 gives "HIGH:!aNULL:!MD5" and k = 1 adds it once more.
    // The ciphers chosen stay the same, but each text differs, which makes eight distinct
    // settings, just enough to push out `kept`.
    for (size_t n = 0; n <= k; ++n) other["CipherList"] += ":!MD5";
    SSLContext::sharedClientContext(other);
  }
  EXPECT_NE(SSLContext::sharedClientContext(defaults), kept);
  // A failing setup is reported and kept for nobody.
  SSLContext::OptionMap broken = options;
  broken["CipherList"] = "NOTHING-SUCH";
  EXPECT_THROW(SSLContext::sharedClientContext(broken), SSLException);
  // The second call must fail like the first, which shows that a failed setup leaves no entry that
  // a later open could be given.
  EXPECT_THROW(SSLContext::sharedClientContext(broken), SSLException);
  ERR_clear_error();
}

TEST(SSLContext, ContextMovesWithItsSettings) {
  SSLContext a({{"PKCS12File", pki("server.p12")}, {"PrivatePassword", tlstest::kPassword},
                {"LoadCryptoCertStore", "false"}});
  a.setup(false);
  SSL_CTX* raw = a.context();
  SSLContext b(std::move(a));
  // The source must end up with null, or both destructors would free the same SSL_CTX.
  EXPECT_EQ(a.context(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(b.context(), raw);
  // A TLS object keeps the context alive after its SSLContext is gone.
  SSL* ssl = nullptr;
  {
    SSLContext c(std::move(b));
    ssl = SSL_new(c.context());
  }
  ASSERT_NE(ssl, nullptr);
  // `c` is gone and `a` and `b` were emptied by the moves, so `raw` is valid only through the
  // reference that `ssl` holds. SSL_free then releases the last one.
  EXPECT_EQ(SSL_get_SSL_CTX(ssl), raw);
  SSL_free(ssl);
}

TEST(SSLException, ErrorTexts) {
  // The transports load OpenSSL's texts before any TLS work; so does this test.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // Earlier tests run on this same thread, so anything they left in the queue would spoil the
  // exact texts expected below.
  ERR_clear_error();
  EXPECT_EQ(SSLException::error_queue_text(0, "openssl"), "");
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
  // Peeks at the oldest entry without removing it. The text built next must begin with that entry,
  // its packed code printed as a signed decimal number.
  const unsigned long first = ERR_peek_error();
  const std::string text = SSLException::error_queue_text(0, "openssl");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "openssl:" + std::to_string(static_cast<long>(first)) + ":SSL routines::no cipher match\n");
  EXPECT_NE(text.find("::no ciphers available\n"), std::string::npos) << text;
  // Building the text empties the queue, so the same errors cannot be reported twice.
  EXPECT_EQ(ERR_peek_error(), 0u);

  // SSL_ERROR_SSL gives just "op:" because its details come from the queue, which is empty by now.
  // 42 stands for any result without a name of its own.
  struct Case {
    int error;
    const char* text;
  } cases[] = {{SSL_ERROR_NONE, "op:SSL_ERROR_NONE"},          {SSL_ERROR_SSL, "op:"},
               {SSL_ERROR_WANT_READ, "op:SSL_ERROR_WANT_READ"}, {SSL_ERROR_WANT_WRITE, "op:SSL_ERROR_WANT_WRITE"},
               {SSL_ERROR_ZERO_RETURN, "op:SSL_ERROR_ZERO_RETURN"}, {SSL_ERROR_WANT_ACCEPT, "op:SSL_ERROR_WANT_ACCEPT"},
               {42, "op:<unknown:ret=42>"}};
  for (const Case& c : cases) {
    int socketError = 0;
    EXPECT_EQ(SSLException::ssl_error_text(c.error, "op", &socketError), c.text);
    EXPECT_EQ(socketError, 0);
  }
  int socketError = 0;
  // Set right before the call, since the text and the returned socket error are taken from
  // `errno`, which any library call in between could overwrite.
  errno = EWOULDBLOCK;
  const std::string sys = SSLException::ssl_error_text(SSL_ERROR_SYSCALL, "SSL_read", &socketError);
  EXPECT_EQ(sys.rfind("SSL_read:SSL_ERROR_SYSCALL failed with error code '" + std::to_string(EWOULDBLOCK) + "' : ", 0),
            0u)
      << sys;
  EXPECT_EQ(socketError, EWOULDBLOCK);

  kyrtest::LogCapture log;
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  // The constructor takes its message from the queue, so the error has to be raised first, and it
  // writes the one WARN line counted below.
  SSLException e(0, "openssl", true);
  EXPECT_NE(std::string(e.what()).find("no cipher match"), std::string::npos);
  EXPECT_EQ(log.count("netrel.tools.SSLException", "WARN"), 1u);
}

}  // namespace
}  // namespace tools
