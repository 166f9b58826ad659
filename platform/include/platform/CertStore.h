#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileVersion.h"

namespace Platform {

// One certificate of a store, as the store keeps it.
struct StoredCertificate {
  std::vector<unsigned char> der;  // the encoded certificate
  std::string subject;             // X.500 text ("C=DE, O=Org, CN=name"), at most 255 characters; empty if unknown
  bool expiryKnown = false;        // false when the end of validity could not be read or converted
  // End of validity, when known, in whole seconds (certificates may run to the year 9999, past what the
  // clock's own nanosecond time points can hold).
  std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> notAfter;
};

// The current user's named certificate stores, the Linux stand-in for the Windows system stores:
//   "ROOT": the system bundle (/etc/ssl/certs/ca-certificates.crt) followed by the user's own files in
//           $XDG_DATA_HOME/kyr/certstores/ROOT/ (default ~/.local/share/kyr/certstores/ROOT/);
//   "CA":   the user's own files in $XDG_DATA_HOME/kyr/certstores/CA/.
// A store file holds one or more PEM "CERTIFICATE" blocks or one DER certificate; files are read in name
// order. Any other name, or a store with no readable source at all, does not open.
//
// Ownership: a value; opening reads everything once, so the object holds no file or handle.
// Thread: no shared state; any thread may open stores at the same time.
class CertStore {
public:
  // Opens the named store of the current user.
  explicit CertStore(const std::string& name);
  // Opens a store from explicit sources (the system bundle may be empty for none).
  CertStore(const std::string& systemBundle, const std::string& userFolder);

  bool isOpen() const { return open_; }
  const std::vector<StoredCertificate>& certificates() const { return certificates_; }

  // The folder that holds the user's files of the named store.
  static std::string userFolder(const std::string& name);

  // Every source of the named store with its current version, in reading order: the system bundle, the
  // user's folder and each file in it (an absent one has an empty version). Reads no certificate, so it is
  // cheap enough for every open: while it returns the same value, opening the store gives the same
  // certificates. Empty for a name that does not open.
  using SourceVersions = std::vector<std::pair<std::string, FileVersion>>;
  static SourceVersions sourceVersions(const std::string& name);

private:
  void load(const std::string& systemBundle, const std::string& userFolder);

  bool open_ = false;
  std::vector<StoredCertificate> certificates_;
};

}  // namespace Platform
