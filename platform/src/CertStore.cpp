#include "platform/CertStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace Platform {
namespace {

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

bool readFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  content.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(&content[0], size));
}

// Subject, end of validity; the DER bytes stay as stored even when they do not decode.
void describe(StoredCertificate& cert) {
  const unsigned char* p = cert.der.data();
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  if (!x509) return;
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(x509.get()), 0,
                                XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    if (n > 0) cert.subject.assign(data, static_cast<size_t>(std::min(n, 255L)));
  }
  struct tm t;
  std::memset(&t, 0, sizeof t);
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &t) == 1) {
    cert.notAfter = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
        std::chrono::seconds(static_cast<long long>(timegm(&t))));
    cert.expiryKnown = true;
  }
}

// Every PEM "CERTIFICATE" block of the text, or the whole text as one DER certificate when it holds no
// PEM block but starts like one.
void parseStoreFile(const std::string& content, std::vector<StoredCertificate>& out) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!in) return;
  bool anyBlock = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, OpenSslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSslFree> d(data);
    anyBlock = true;
    if (std::strcmp(name, "CERTIFICATE") != 0 && std::strcmp(name, "TRUSTED CERTIFICATE") != 0 &&
        std::strcmp(name, "X509 CERTIFICATE") != 0)
      continue;
    StoredCertificate cert;
    cert.der.assign(data, data + len);
    describe(cert);
    out.push_back(std::move(cert));
  }
  // The end of the PEM text leaves a "no start line" error behind; it is no failure of anyone's.
  ERR_clear_error();
  if (!anyBlock && !content.empty() && static_cast<unsigned char>(content[0]) == 0x30) {
    StoredCertificate cert;
    cert.der.assign(content.begin(), content.end());
    describe(cert);
    out.push_back(std::move(cert));
  }
  ERR_clear_error();
}

// What one store file held when it was last read, kept for the process: the system bundle alone holds
// over a hundred certificates, and every TLS open enumerates the stores again. A file of another version
// is read afresh.
struct CachedFile {
  FileVersion version;
  std::vector<StoredCertificate> certificates;
};

std::mutex cacheLock;
std::map<std::string, CachedFile>& cache() {
  static std::map<std::string, CachedFile> files;
  return files;
}

// Appends the certificates of one file; false when it cannot be read.
bool loadFile(const std::string& path, std::vector<StoredCertificate>& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  {
    std::lock_guard<std::mutex> guard(cacheLock);
    auto it = cache().find(path);
    if (it != cache().end() && it->second.version == versionOf(st)) {
      out.insert(out.end(), it->second.certificates.begin(), it->second.certificates.end());
      return true;
    }
  }
  std::string content;
  if (!readFile(path, content)) return false;
  CachedFile entry;
  entry.version = versionOf(st);
  parseStoreFile(content, entry.certificates);
  out.insert(out.end(), entry.certificates.begin(), entry.certificates.end());
  if (!isSettled(entry.version)) return true;
  std::lock_guard<std::mutex> guard(cacheLock);
  cache()[path] = std::move(entry);
  return true;
}

// The entries of a user's store folder in reading order (hidden ones left out); false when it does not open.
bool listFolder(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The version of a path, or an empty one (no inode) when it is not there.
FileVersion versionOfPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? versionOf(st) : FileVersion{};
}

std::string dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "") + "/.local/share";
}

}  // namespace

std::string CertStore::userFolder(const std::string& name) { return dataHome() + "/kyr/certstores/" + name; }

CertStore::CertStore(const std::string& name) {
  if (name == "ROOT")
    load(kSystemBundle, userFolder(name));
  else if (name == "CA")
    load("", userFolder(name));
}

CertStore::CertStore(const std::string& systemBundle, const std::string& userFolder) {
  load(systemBundle, userFolder);
}

void CertStore::load(const std::string& systemBundle, const std::string& folder) {
  if (!systemBundle.empty() && loadFile(systemBundle, certificates_)) open_ = true;
  // A missing user folder is an empty user part: a Windows user's store is there before anything was put
  // into it.
  std::vector<std::string> names;
  if (listFolder(folder, names)) open_ = true;
  for (const std::string& n : names) {
    loadFile(folder + "/" + n, certificates_);
  }
  // Without a system part the store stands for a user store alone, which is there even when empty.
  if (systemBundle.empty()) open_ = true;
}

CertStore::SourceVersions CertStore::sourceVersions(const std::string& name) {
  SourceVersions versions;
  if (name != "ROOT" && name != "CA") return versions;
  if (name == "ROOT") versions.emplace_back(kSystemBundle, versionOfPath(kSystemBundle));
  const std::string folder = userFolder(name);
  versions.emplace_back(folder, versionOfPath(folder));
  std::vector<std::string> names;
  listFolder(folder, names);
  for (const std::string& n : names) {
    const std::string path = folder + "/" + n;
    versions.emplace_back(path, versionOfPath(path));
  }
  return versions;
}

}  // namespace Platform
