/*
 * Verifies a signature appended to a program file and turns the outcome into a status with a
 * reason, or into an exception for callers that must not go on. The file is read from its end:
 * marker, four-byte length, CMS block, and before them the signed content. The checks run from the
 * bytes outwards: first that the signature matches the content, then that the signer's certificate
 * chains to the policy's trust store, permits code signing and, if a publisher is configured,
 * holds that publisher's key. The first check that fails decides the result.
 */
#include "signature/EmbeddedSignature.h"

#include <fcntl.h>
#include <log4cxx/logger.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"

namespace KYRLauncher {

const char kSignatureMagic[] = "~VelmoKyr signature appended~\n";

namespace {

// Leaves out the terminating zero, which is not part of the marker in the file; 30 bytes remain.
constexpr size_t kMagicLength = sizeof(kSignatureMagic) - 1;

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
// For lists whose certificates carry their own references: frees the certificates and the list.
void freeCertificates(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// For lists that borrow their certificates: frees the list alone, since the CMS structure still
// owns the entries.
void freeSignerList(STACK_OF(X509) * s) { sk_X509_free(s); }
using Certificates = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), freeCertificates>>;
using SignerList = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), freeSignerList>>;

// The crypto library's queued errors as one text (the queue is emptied).
std::string cryptoErrors(const char* fallback) {
  std::string text;
  // Each call removes the oldest error, so the text reads from first cause to last; the fallback
  // serves when nothing was queued.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

SignatureResult result(uint32_t status, std::string reason) {
  // Every outcome leaves the error queue empty, so leftovers cannot turn up in a later error text
  // on this thread. Callers build the reason first, as an argument.
  ERR_clear_error();
  SignatureResult r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// A read-only mapping of a whole file.
class Mapping {
public:
  explicit Mapping(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info{};
    // A directory or other non-regular file counts as opened but has size 0, so it is reported as
    // unsigned.
    if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    size_ = static_cast<size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped.
    if (size_ == 0) return;
    void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (address != MAP_FAILED) data_ = static_cast<const unsigned char*>(address);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool opened() const { return fd_.get() >= 0; }
  const unsigned char* data() const { return data_; }
  // Zero whenever nothing is mapped, so checking the size first also guards against the null data
  // pointer.
  size_t size() const { return data_ == nullptr ? 0 : size_; }

private:
  Common::Descriptor fd_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Accepts a PEM certificate or a bare PEM public key. The file is opened again for the second
// attempt because the first has already read through it. Null means neither could be read.
Key publisherKey(const std::string& path) {
  Bio file(BIO_new_file(path.c_str(), "r"));
  if (!file) return nullptr;
  Certificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  if (certificate) return Key(X509_get_pubkey(certificate.get()));
  Bio again(BIO_new_file(path.c_str(), "r"));
  return again ? Key(PEM_read_bio_PUBKEY(again.get(), nullptr, nullptr, nullptr)) : nullptr;
}

}  // namespace

SignaturePolicy SignaturePolicy::fromEnvironment() {
  SignaturePolicy policy;
  // An unset or empty variable leaves the policy's initial value in place.
  if (const char* store = std::getenv("VELMOKYR_RELEASE_TRUST_STORE"); store && *store) policy.trustStore = store;
  if (const char* publisher = std::getenv("VELMOKYR_RELEASE_PUBLISHER"); publisher && *publisher) {
    policy.publisher = publisher;
  }
  return policy;
}

std::string SignatureResult::text() const {
  char hex[16];
  // Eight hex digits at most, so 16 bytes suffice; status 255 gives "(0xff) " before the reason.
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
  return std::string("(0x") + hex + ") " + reason;
}

SignatureResult checkEmbeddedSignature(const std::string& path, const SignaturePolicy& policy) {
  ERR_clear_error();
  Mapping file(path);
  if (!file.opened()) return result(kNoSignature, std::string("cannot open the file: ") + std::strerror(errno));
  const unsigned char* data = file.data();
  const size_t size = file.size();
  // The size test comes first: it keeps the pointer arithmetic inside the mapping. Anything under
  // 34 bytes, 30 for the marker and 4 for the length, cannot be signed.
  if (size < kMagicLength + 4 || std::memcmp(data + size - kMagicLength, kSignatureMagic, kMagicLength) != 0) {
    return result(kNoSignature, "The file is not signed.");
  }
  const unsigned char* lengthAt = data + size - kMagicLength - 4;
  // The length is stored high byte first: 00 00 05 DC means 1500.
  const uint32_t length = (uint32_t(lengthAt[0]) << 24) | (uint32_t(lengthAt[1]) << 16) |
                          (uint32_t(lengthAt[2]) << 8) | uint32_t(lengthAt[3]);
  // Bounding the length by what precedes it keeps the next subtraction from wrapping. In a
  // 10000-byte file with length 1500 the content is the first 8466 bytes.
  if (length == 0 || length > kMaxSignatureBytes || length > size - kMagicLength - 4) {
    return result(kNoSignature, "The file is not signed.");
  }
  const size_t contentSize = size - kMagicLength - 4 - length;
  const unsigned char* signature = data + contentSize;

  const unsigned char* cursor = signature;
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(length)));
  // Parsing moves the cursor past what it consumed; bytes left over inside the block make it
  // invalid.
  if (!cms || cursor != signature + length) {
    return result(kBadSignature, cryptoErrors("the signature block does not read as a CMS signature"));
  }

  // The signature over the program first, the signer's certificate after.
  Bio content(BIO_new_mem_buf(data, static_cast<int>(contentSize)));
  if (contentSize > static_cast<size_t>(INT32_MAX) || !content) return result(kBadSignature, "file too large");
  // CMS_BINARY hashes the content as it is, without line-ending translation. The certificate check
  // is put off so that a mismatch and an unaccepted signer get different statuses.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return result(kBadSignature, cryptoErrors("the signature does not match the file"));
  }
  // The signers are known only after CMS_verify has succeeded. They belong to cms, which must
  // outlive the signer pointer.
  SignerList signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return result(kNotTrusted, "The signature is present, but not trusted.");
  X509* signer = sk_X509_value(signers.get(), 0);

  Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), policy.trustStore.c_str()) != 1) {
    return result(kNotTrusted, cryptoErrors("the trust store cannot be read"));
  }
  // These certificates help to build the chain, which must still end in the store. The context
  // refers to both, so it is declared last and freed first.
  Certificates carried(CMS_get1_certs(cms.get()));
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried.get()) != 1) {
    return result(kNotTrusted, cryptoErrors("cannot examine the signer"));
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    if (error == X509_V_ERR_CERT_REJECTED || error == X509_V_ERR_CERT_REVOKED) {
      return result(kExplicitDistrust, "The signature is present, but specifically disallowed.");
    }
    return result(kNotTrusted, "The signature is present, but not trusted.");
  }
  // The flag must be tested as well: without the extension the usage call returns all bits set,
  // which would look like permission.
  const bool codeSigning = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
                           (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
  if (!codeSigning) return result(kNotTrusted, "The signature is present, but not trusted.");
  if (!policy.publisher.empty()) {
    // Keys are compared, not certificates, so a renewed certificate with the same key still
    // matches. An unreadable publisher file is a refusal, not a skipped check.
    Key expected = publisherKey(policy.publisher);
    if (!expected || EVP_PKEY_eq(expected.get(), X509_get0_pubkey(signer)) != 1) {
      return result(kNotTrusted, "The signature is present, but not trusted.");
    }
  }
  return result(0, "The file is signed and the signature was verified.");
}

// Returning normally means the signature was accepted; any other status throws, with the path,
// status and reason in the message.
void VerifyEmbeddedSignature(const std::wstring& path, const SignaturePolicy& policy) {
  const std::string local = KYRCommon::wideStringToUtf8(path);
  const SignatureResult checked = checkEmbeddedSignature(local, policy);
  if (checked.status == 0) {
    LOG4CXX_INFO(log4cxx::Logger::getLogger("KYR.Loader"), "Succesfully verified the signature of '" << local << "'");
    return;
  }
  const std::string text = "Could not verify signature of '" + local + "':" + checked.text();
  throw DORVI::UserException(4660, text.c_str(), true);
}

}  // namespace KYRLauncher
