#include "SSLContext.h"

#include <arpa/inet.h>
#include <log4cxx/logger.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "InternalException.h"
#include "SSLException.h"
#include "common/SystemError.h"
#include "platform/CertStore.h"
#include "platform/FileVersion.h"

namespace tools {

const char* const SSLContext::kDefaultCipherList =
    "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:ECDH+3DES:DH+3DES:RSA+AESGCM:RSA+AES:"
    "RSA+3DES:!aNULL:!MD5:!DSS";

namespace {

log4cxx::LoggerPtr sslContextLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.tools.SSLContext");
  return l;
}

// The fixed finite-field group for the server side of DHE suites: a safe prime of 2236 bits, generator 2.
const unsigned char kDhPrime[280] = {
    0x0F, 0xD2, 0x75, 0x89, 0xC5, 0x82, 0x7E, 0x1A, 0x1F, 0xD5, 0x92, 0x69, 0x77, 0x19, 0xC6, 0x70,
    0x35, 0x15, 0x40, 0x74, 0xDB, 0x7B, 0x6E, 0xF3, 0x77, 0x30, 0x25, 0x9E, 0x9E, 0xC7, 0xA9, 0xFA,
    0x08, 0x77, 0x2B, 0x39, 0x0B, 0x05, 0x07, 0x09, 0x9A, 0x6D, 0xA4, 0xA8, 0x99, 0x89, 0x6A, 0x31,
    0x68, 0xB3, 0xA8, 0x53, 0xB6, 0xB3, 0xD0, 0x12, 0x96, 0x93, 0x22, 0x8A, 0xE3, 0x31, 0x68, 0xDB,
    0xD1, 0xDF, 0x09, 0x60, 0x73, 0x88, 0x5E, 0xB2, 0x3A, 0xEE, 0xC5, 0x9F, 0xA2, 0xB5, 0x98, 0xEE,
    0xF2, 0xBC, 0xDD, 0x17, 0x53, 0xD0, 0xBA, 0x2A, 0xFA, 0xCE, 0x76, 0xF0, 0x51, 0xAA, 0x25, 0x35,
    0x6E, 0xD4, 0xA1, 0x82, 0x3E, 0xCE, 0x7C, 0xAE, 0x7F, 0x17, 0x01, 0xFC, 0x32, 0x3A, 0xF7, 0x34,
    0xEA, 0x00, 0x54, 0xDE, 0xA7, 0x8D, 0x52, 0xE7, 0x7E, 0xCE, 0xB5, 0x31, 0xE4, 0x33, 0x07, 0x94,
    0x19, 0x3E, 0x10, 0xBE, 0x33, 0x47, 0x28, 0x95, 0x65, 0xF9, 0x3C, 0xB4, 0x7C, 0xFD, 0x19, 0xC9,
    0x75, 0x29, 0x35, 0xA8, 0x40, 0xF9, 0xBB, 0x9B, 0x77, 0xF0, 0xD0, 0xCE, 0x85, 0xAC, 0x38, 0x18,
    0x6F, 0x4E, 0xE3, 0xC1, 0x86, 0x72, 0x1D, 0x6B, 0x15, 0xAA, 0x4B, 0x63, 0xC5, 0x84, 0xF8, 0x40,
    0x12, 0xCA, 0x52, 0xB7, 0xC1, 0xFC, 0xDB, 0xD7, 0x4C, 0x06, 0xA6, 0xCE, 0x0B, 0xD2, 0x03, 0x3D,
    0x11, 0x3A, 0xDB, 0x36, 0x80, 0x6D, 0x84, 0x68, 0x22, 0xC4, 0xAC, 0x08, 0x5F, 0xD7, 0x5D, 0x59,
    0xDB, 0x6F, 0x1C, 0x71, 0xAF, 0xD1, 0xF4, 0x78, 0xA3, 0xCE, 0xBE, 0xC4, 0x53, 0x2C, 0xAE, 0xC6,
    0xEF, 0xBB, 0x70, 0x7A, 0x5D, 0x94, 0x0D, 0x4E, 0x03, 0x20, 0xB7, 0xB0, 0x57, 0xE5, 0x6C, 0x21,
    0x65, 0x87, 0x4C, 0x8B, 0x4E, 0x51, 0xE1, 0x52, 0x53, 0x43, 0x2E, 0x50, 0xAA, 0x82, 0x8A, 0xCA,
    0xA0, 0xAC, 0x7F, 0x2B, 0xBA, 0x02, 0x0F, 0x62, 0x70, 0x3C, 0x2C, 0xD9, 0xBF, 0x0D, 0xB9, 0xB8,
    0x78, 0x92, 0xBC, 0x41, 0xD7, 0x5D, 0xBB, 0xCF,
};
const unsigned char kDhGenerator[1] = {0x02};

std::string getOr(const SSLContext::OptionMap& options, const char* key, const std::string& dflt) {
  auto it = options.find(key);
  return it == options.end() ? dflt : it->second;
}

bool isOn(const std::string& value) { return value == "true"; }

// Resources of one PKCS#12 load, released on every path.
struct AutoClosePKCS12Pars {
  FILE* file = nullptr;
  PKCS12* p12 = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;

  ~AutoClosePKCS12Pars() {
    EVP_PKEY_free(key);
    sk_X509_pop_free(ca, X509_free);
    X509_free(cert);
    PKCS12_free(p12);
    if (file && std::fclose(file) != 0) {
      int e = errno;
      LOG4CXX_WARN(sslContextLogger(), "fclose failed while cleaning PKCS12 parser resources: " << Common::errnoText(e)
                                                                                   << " (" << e << ")");
    }
  }
};

using SecondsTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// The end of a stored certificate's validity; when the store could not give it, now (so the certificate
// is added).
SecondsTimePoint expiryOf(const Platform::StoredCertificate& cert) {
  if (cert.expiryKnown) return cert.notAfter;
  LOG4CXX_WARN(sslContextLogger(), "Unable to convert FileTime to SystemTime for certificate with subject '"
                             << cert.subject << "', return now as expiry time");
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
         std::chrono::seconds(1);
}

// One certificate of a store as the contexts use it: decoded once, shared by every context that trusts
// it (each trust store holds its own reference).
struct DecodedCertificate {
  Platform::StoredCertificate stored;
  std::shared_ptr<X509> x509;  // null when the bytes do not decode
  std::string decodeError;     // OpenSSL's text for that failure
};

// A named store's certificates as decoded from one version of its sources.
struct DecodedStore {
  Platform::CertStore::SourceVersions sources;
  bool open = false;
  std::vector<DecodedCertificate> certificates;
};

// Every context set up adds the user's stores to its trust; decoding the system bundle alone took longer
// than the handshake, so the decoded certificates are kept for the process, one copy per store name,
// while the store's sources stay at the same version. Contexts are set up on several threads at once.
std::shared_ptr<const DecodedStore> decodedStore(const std::string& storeName) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const DecodedStore>> stores;

  // Versions taken before the read: a change during it makes the next open read the store again.
  Platform::CertStore::SourceVersions sources = Platform::CertStore::sourceVersions(storeName);
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = stores.find(storeName);
    if (it != stores.end() && !sources.empty() && it->second->sources == sources) return it->second;
  }
  auto decoded = std::make_shared<DecodedStore>();
  decoded->sources = std::move(sources);
  Platform::CertStore store(storeName);
  decoded->open = store.isOpen();
  decoded->certificates.reserve(store.certificates().size());
  for (const Platform::StoredCertificate& cert : store.certificates()) {
    DecodedCertificate d;
    d.stored = cert;
    const unsigned char* p = cert.der.data();
    d.x509.reset(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())), X509_free);
    if (!d.x509) d.decodeError = SSLException::error_queue_text(0, "openssl");
    decoded->certificates.push_back(std::move(d));
  }
  // A source changed within the last moments may change again without its version showing it: what was
  // read from it serves this context only.
  for (const auto& source : decoded->sources)
    if (!Platform::isSettled(source.second)) return decoded;
  std::lock_guard<std::mutex> guard(lock);
  stores[storeName] = decoded;
  return decoded;
}

// Adds the certificates of the current user's named store to the context's trust store. Nothing here
// fails the setup: every problem is a WARN line and the import goes on.
void SSL_CTX_add_CryptoAPI_certificate_store(SSL_CTX* ctx, const char* storeName) {
  LOG4CXX_TRACE(sslContextLogger(), "SSL_CTX_add_CryptoAPI_certificate_store( ctx, szStoreName = '" << storeName << "') ");
  const std::shared_ptr<const DecodedStore> store = decodedStore(storeName);
  if (!store->open) {
    LOG4CXX_WARN(sslContextLogger(), "Unable to open System Store '" << storeName << "'");
    return;
  }
  const auto now = std::chrono::system_clock::now();
  X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
  for (const DecodedCertificate& decoded : store->certificates) {
    const Platform::StoredCertificate& cert = decoded.stored;
    if (expiryOf(cert) < now) {
      LOG4CXX_WARN(sslContextLogger(), "not adding expired certificate with subject ='" << cert.subject << "'");
      continue;
    }
    if (!decoded.x509) {
      LOG4CXX_WARN(sslContextLogger(), "unable to decode to x509 certificate for '" << cert.subject << "': " << decoded.decodeError);
      continue;
    }
    LOG4CXX_TRACE(sslContextLogger(), "Adding root certificate for '" << cert.subject << "'");
    if (X509_STORE_add_cert(trust, decoded.x509.get()) != 1) {
      LOG4CXX_WARN(sslContextLogger(), "unable to add certificate '" << cert.subject
                                                            << "': " << SSLException::error_queue_text(0, "openssl"));
    }
  }
}

EVP_PKEY* makeDhParameters() {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_bin2bn(kDhPrime, sizeof kDhPrime, nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> g(BN_bin2bn(kDhGenerator, sizeof kDhGenerator, nullptr), BN_free);
  if (!bld || !p || !g || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
    return nullptr;
  return pkey;
}

std::string nameLine(X509_NAME* name) {
  char buf[256];
  buf[0] = '\0';
  if (name) X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// What a shared client context was built from: the option values and the versions of every file it read
// or may read (the same file name at another version, or another name, is another context).
struct SharedKey {
  std::vector<std::string> values;
  Platform::CertStore::SourceVersions files;

  bool operator==(const SharedKey& o) const { return values == o.values && files == o.files; }
};

Platform::FileVersion versionOfPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Platform::FileVersion{};
  return Platform::versionOf(st);
}

// The trust location OpenSSL's defaults read: the environment's name for it, else the built-in one.
std::string defaultLocation(const char* environmentName, const char* builtIn) {
  const char* named = std::getenv(environmentName);
  return named != nullptr ? named : builtIn;
}

// The cache keeps a password's digest, not the password, for as long as the process lives. False when
// no digest could be made.
bool digestOf(const std::string& secret, std::string& digest) {
  digest.clear();
  if (secret.empty()) return true;
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(secret.data(), secret.size(), bytes, &size, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  digest.assign(reinterpret_cast<const char*>(bytes), size);
  return true;
}

struct SharedEntry {
  SharedKey key;
  std::shared_ptr<SSL_CTX> context;
};

}  // namespace

SSLContext::SSLContext(const OptionMap& options)
    : loadCryptoCertStore_("true"), cipherList_(kDefaultCipherList), enableWeakMethods_("false") {
  certificateFile_ = getOr(options, "CertificateFile", certificateFile_);
  privateKeyFile_ = getOr(options, "PrivateKeyFile", privateKeyFile_);
  privatePassword_ = getOr(options, "PrivatePassword", privatePassword_);
  noCertify_ = getOr(options, "NoCertify", noCertify_);
  loadCryptoCertStore_ = getOr(options, "LoadCryptoCertStore", loadCryptoCertStore_);
  caFile_ = getOr(options, "CAFile", caFile_);
  caPath_ = getOr(options, "CAPath", caPath_);
  pkcs12File_ = getOr(options, "PKCS12File", pkcs12File_);
  cipherList_ = getOr(options, "CipherList", cipherList_);
  enableWeakMethods_ = getOr(options, "EnableWeakMethods", enableWeakMethods_);
}

SSLContext::SSLContext(SSLContext&& other) noexcept
    : ctx_(other.ctx_),
      certificateFile_(std::move(other.certificateFile_)),
      privateKeyFile_(std::move(other.privateKeyFile_)),
      privatePassword_(std::move(other.privatePassword_)),
      noCertify_(std::move(other.noCertify_)),
      loadCryptoCertStore_(std::move(other.loadCryptoCertStore_)),
      caFile_(std::move(other.caFile_)),
      caPath_(std::move(other.caPath_)),
      pkcs12File_(std::move(other.pkcs12File_)),
      cipherList_(std::move(other.cipherList_)),
      enableWeakMethods_(std::move(other.enableWeakMethods_)) {
  other.ctx_ = nullptr;
  // The password callback's user data must follow the object that holds the password.
  if (ctx_) SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
}

SSLContext& SSLContext::operator=(SSLContext&& other) noexcept {
  if (this != &other) {
    SSL_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
    certificateFile_ = std::move(other.certificateFile_);
    privateKeyFile_ = std::move(other.privateKeyFile_);
    privatePassword_ = std::move(other.privatePassword_);
    noCertify_ = std::move(other.noCertify_);
    loadCryptoCertStore_ = std::move(other.loadCryptoCertStore_);
    caFile_ = std::move(other.caFile_);
    caPath_ = std::move(other.caPath_);
    pkcs12File_ = std::move(other.pkcs12File_);
    cipherList_ = std::move(other.cipherList_);
    enableWeakMethods_ = std::move(other.enableWeakMethods_);
    if (ctx_) SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
  }
  return *this;
}

SSLContext::~SSLContext() { SSL_CTX_free(ctx_); }

void SSLContext::fail(const std::string& logText) {
  LOG4CXX_ERROR(sslContextLogger(), logText);
  throw SSLException(0, "openssl", true);
}

int SSLContext::passwordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  // A shared context outlives the object that built it: no password is left to give.
  if (userdata == nullptr) return 0;
  const std::string& password = static_cast<SSLContext*>(userdata)->privatePassword_;
  if (size <= 0 || static_cast<size_t>(size) <= password.size()) return 0;
  std::memcpy(buf, password.c_str(), password.size() + 1);
  return static_cast<int>(password.size());
}

void SSLContext::setup(bool /*client*/) {
  ctx_ = SSL_CTX_new(TLS_method());
  if (!ctx_) throw SSLException(0, "openssl", true);

  if (!isOn(enableWeakMethods_)) {
    LOG4CXX_INFO(sslContextLogger(), "disabling SSLv2, SSLv3, TLSv1 and TLSv1.1");
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  } else {
    LOG4CXX_WARN(sslContextLogger(), "leaving SSLv2, SSLv3, TLSv1 and TLSv1.1 enabled");
  }
  SSL_CTX_set_options(ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE);

  if (!certificateFile_.empty() && SSL_CTX_use_certificate_chain_file(ctx_, certificateFile_.c_str()) != 1)
    fail("unable to load certificate file '" + certificateFile_ + "'");

  // Always our own callback: without a password OpenSSL's default one would prompt on the terminal and
  // block the opening thread. Ours then supplies no password and an encrypted key fails to load.
  SSL_CTX_set_default_passwd_cb(ctx_, &SSLContext::passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);

  if (!pkcs12File_.empty()) loadPKCS12();

  if (!privateKeyFile_.empty() && SSL_CTX_use_PrivateKey_file(ctx_, privateKeyFile_.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("unable to load private key file '" + privateKeyFile_ + "'");

  if (!certificateFile_.empty() && !privateKeyFile_.empty() && SSL_CTX_check_private_key(ctx_) != 1)
    fail("private key file '" + privateKeyFile_ + "' does not match certificate file '" + certificateFile_ + "'");

  if (!caFile_.empty() || !caPath_.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, caFile_.empty() ? nullptr : caFile_.c_str(),
                                      caPath_.empty() ? nullptr : caPath_.c_str()) != 1)
      fail("unable to load CA file '" + caFile_ + "' or the path '" + caPath_ + "' is not valid");
  } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    fail("unable to set default paths for verifying CA's");
  }

  if (!cipherList_.empty() && SSL_CTX_set_cipher_list(ctx_, cipherList_.c_str()) != 1)
    fail("unable to set cipher list to '" + cipherList_ + "'");

  if (isOn(noCertify_))
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  else
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, &SSLContext::verifyCallback);

  if (isOn(loadCryptoCertStore_)) {
    SSL_CTX_add_CryptoAPI_certificate_store(ctx_, "ROOT");
    SSL_CTX_add_CryptoAPI_certificate_store(ctx_, "CA");
  }

  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);

  EVP_PKEY* dh = makeDhParameters();
  if (!dh) fail("unable to set Diffie-Hellman key");
  if (SSL_CTX_set0_tmp_dh_pkey(ctx_, dh) != 1) {
    EVP_PKEY_free(dh);
    fail("unable to set Diffie-Hellman key");
  }
}

std::shared_ptr<SSL_CTX> SSLContext::sharedClientContext(const OptionMap& options) {
  static std::mutex lock;
  static std::vector<SharedEntry> entries;

  SSLContext built(options);
  std::string password;
  const bool keyed = digestOf(built.privatePassword_, password);
  SharedKey key;
  key.values = {built.certificateFile_, built.privateKeyFile_, password, built.noCertify_,
                built.loadCryptoCertStore_, built.caFile_, built.caPath_, built.pkcs12File_,
                built.cipherList_, built.enableWeakMethods_};
  for (const std::string* file : {&built.certificateFile_, &built.privateKeyFile_, &built.pkcs12File_,
                                  &built.caFile_, &built.caPath_})
    if (!file->empty()) key.files.emplace_back(*file, versionOfPath(*file));
  if (built.caFile_.empty() && built.caPath_.empty()) {
    const std::string file = defaultLocation(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    key.files.emplace_back(file, versionOfPath(file));
    // The folders' variable may name several, separated by colons.
    const std::string folders = defaultLocation(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    for (size_t from = 0; from <= folders.size();) {
      const size_t to = std::min(folders.find(':', from), folders.size());
      const std::string folder = folders.substr(from, to - from);
      key.files.emplace_back(folder, versionOfPath(folder));
      from = to + 1;
    }
  }
  if (isOn(built.loadCryptoCertStore_)) {
    for (const char* store : {"ROOT", "CA"}) {
      key.files.emplace_back(store, Platform::FileVersion{});
      for (auto& source : Platform::CertStore::sourceVersions(store)) key.files.push_back(std::move(source));
    }
  }
  if (keyed) {
    std::lock_guard<std::mutex> guard(lock);
    for (const SharedEntry& entry : entries)
      if (entry.key == key) return entry.context;
  }

  built.setup(true);
  // The password was needed for loading the key only; the object that holds it goes at the return.
  SSL_CTX_set_default_passwd_cb_userdata(built.ctx_, nullptr);
  std::shared_ptr<SSL_CTX> context(std::exchange(built.ctx_, nullptr), SSL_CTX_free);
  if (!keyed) return context;
  // A file changed within the last moments may change again without its version showing it.
  for (const auto& file : key.files)
    if (!Platform::isSettled(file.second)) return context;
  std::lock_guard<std::mutex> guard(lock);
  for (const SharedEntry& entry : entries)
    if (entry.key == key) return entry.context;  // another open built it meanwhile
  if (entries.size() >= kSharedClientContexts) entries.erase(entries.begin());
  entries.push_back(SharedEntry{std::move(key), context});
  return context;
}

void SSLContext::loadPKCS12() {
  AutoClosePKCS12Pars pars;
  pars.file = std::fopen(pkcs12File_.c_str(), "rb");
  if (!pars.file) throw InternalException(("Error opening PKCS#12 file '" + pkcs12File_ + "'").c_str(), true);
  pars.p12 = d2i_PKCS12_fp(pars.file, nullptr);
  if (!pars.p12) throw SSLException(0, "openssl", true);
  if (PKCS12_parse(pars.p12, privatePassword_.c_str(), &pars.key, &pars.cert, &pars.ca) != 1)
    throw SSLException(0, "openssl", true);
  if (pars.cert && SSL_CTX_use_certificate(ctx_, pars.cert) != 1) throw SSLException(0, "openssl", true);
  while (pars.ca && sk_X509_num(pars.ca) > 0) {
    X509* extra = sk_X509_shift(pars.ca);
    if (SSL_CTX_add_extra_chain_cert(ctx_, extra) != 1) {
      X509_free(extra);
      throw SSLException(0, "openssl", true);
    }
  }
  if (pars.key && SSL_CTX_use_PrivateKey(ctx_, pars.key) != 1) throw SSLException(0, "openssl", true);
}

int SSLContext::verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk != 0) return preverifyOk;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  LOG4CXX_WARN(sslContextLogger(), "SSL verify error or warning with certificate at depth "
                             << X509_STORE_CTX_get_error_depth(store) << ": "
                             << X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  LOG4CXX_WARN(sslContextLogger(), "certificate issuer " << nameLine(cert ? X509_get_issuer_name(cert) : nullptr));
  LOG4CXX_WARN(sslContextLogger(), "certificate subject " << nameLine(cert ? X509_get_subject_name(cert) : nullptr));
  return 0;
}

bool SSLContext::isIpAddress(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void SSLContext::validateCertificates(SSL* ssl, const char* host) {
  std::ostringstream address;
  address << static_cast<const void*>(ssl);
  LOG4CXX_INFO(sslContextLogger(), "validateCertificates( " << address.str() << ", '" << host << "')");
  if (SSL_get_verify_result(ssl) != X509_V_OK)
    throw InternalException("validateCertificates: Certificate doesn't verify", true);
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl), X509_free);
  if (!peer) throw SSLException(0, "openssl", true);
  std::string name = host;
  int match;
  if (isIpAddress(name)) {
    // An address is matched against the certificate's address entries, never as text against its DNS
    // names.
    if (name.front() == '[') name = name.substr(1, name.size() - 2);
    match = X509_check_ip_asc(peer.get(), name.c_str(), 0);
  } else {
    match = X509_check_host(peer.get(), name.c_str(), 0, 0, nullptr);
  }
  // A failed comparison may leave errors behind that are no one else's.
  ERR_clear_error();
  if (match != 1) throw InternalException("validateCertificates: Common name doesn't match host name", true);
}

}  // namespace tools
