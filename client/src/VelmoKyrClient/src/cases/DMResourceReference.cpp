/*
 * Parses a case path into names once, in the constructor, and then answers questions about that
 * path, or changes what it names, through requests to central storage. The operations split the
 * names into a bucket path and a label and send their requests through attempt(), which supplies
 * the ticket and may repeat a request once. Where either kind could bear the name, the object is
 * looked up before the bucket, so a case file wins over a folder. The ticket, connection and cache
 * are shared by the whole process; the reference keeps only its parsed names. Exceptions end in
 * HandleException, which logs them.
 */
#include "cases/DMResourceReference.h"

#include <set>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "cases/CaseRights.h"
#include "velmokyr/FileTransfer.h"
#include "cases/DMResourceCache.h"
#include "transfer/FileTransfer.h"
#include "instance/DLLInstanceData.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr dmResourceReferenceLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases");
  return l;
}

bool isSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

// Characters no folder or case file name may hold; control characters would reach the server's paths and
// log lines unseen.
bool isForbidden(wchar_t ch) {
  // Separators are missing from this list because the constructor runs the check over the text
  // before splitting it.
  switch (ch) {
    case L'?': case L':': case L'*': case L'<': case L'>': case L'|': case L'"':
      return true;
    default:
      return ch < 0x20 || ch == 0x7f;
  }
}

// Folds ASCII letters only, so the prefix comparison does not depend on the locale, as towupper
// would.
wchar_t asciiUpper(wchar_t ch) { return (ch >= L'a' && ch <= L'z') ? static_cast<wchar_t>(ch - L'a' + L'A') : ch; }

}  // namespace

// A refusal leaves valid_ false and components_ empty, because the names gather in a local list
// that is moved over only at the end. Names keep the letter case they came with; only the prefix
// ignores it.
DMResourceReference::DMResourceReference(const std::wstring& path, const DMFileSystem* fileSystem)
    : fileSystem_(fileSystem) {
  LOG4CXX_DEBUG(dmResourceReferenceLogger(), "DMResourceReference ctor( path = '" << KYRCommon::wideStringToUtf8(path) << "')");
  if (path.empty()) return;
  std::wstring copy(path);
  // One trailing separator names the same folder.
  if (copy.size() > 1 && isSeparator(copy.back())) copy.pop_back();

  size_t rest = 0;
  if (!parsePrefix(copy, rest)) return;
  // rest is still 0 for the root, so the check below would meet the prefix's own colon and refuse
  // it.
  if (root_) {
    valid_ = true;
    return;
  }
  for (size_t i = rest; i < copy.size(); ++i)
    if (isForbidden(copy[i])) return;

  // Split at every separator and fold "." and ".." as we go: a ".." with nothing left to cancel, or an
  // empty name, would address something other than a folder below the root, so the path is refused.
  std::vector<std::wstring> kept;
  size_t start = rest;
  // With "KYR:\a\.\b\..\c" the list grows to a, then a and b, falls back to a, and ends as a and
  // c. "KYR:\a\..\.." fails at the second "..", where the list is already empty.
  for (;;) {
    const size_t end = copy.find_first_of(L"\\/", start);
    const std::wstring name = copy.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Two separators in a row give an empty name, and so does one still left at the end after the
    // single trailing one was dropped.
    if (name.empty()) return;
    if (name == L"..") {
      if (kept.empty()) return;
      kept.pop_back();
    } else if (name != L".") {
      kept.push_back(name);
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  // "KYR:/a/.." arrives here with an empty list: it is valid, yet root_ stays false. The
  // operations therefore test components_.empty() and not root_ to recognise the root.
  components_ = std::move(kept);
  valid_ = true;
}

// Sets rest to the index of the first name, 5 for "KYR:\UserData", and leaves it alone for the
// root. Only the input is upper-cased, so kPrefix itself must not contain lower-case ASCII
// letters.
bool DMResourceReference::parsePrefix(const std::wstring& path, size_t& rest) {
  const std::wstring prefix(kPrefix);
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (asciiUpper(path[i]) != prefix[i]) return false;
  if (path.size() == prefix.size()) {
    root_ = true;
    return true;
  }
  // Without this test "KYR:abc" would lose its first letter as if it were the separator and pass
  // as the folder bc.
  if (!isSeparator(path[prefix.size()])) return false;
  if (path.size() == prefix.size() + 1) {
    root_ = true;
    return true;
  }
  rest = prefix.size() + 1;
  return true;
}

void DMResourceReference::GetPathAndLabel(std::vector<std::wstring>& path, std::vector<std::wstring>& label,
                                          bool asFolder) const {
  path.clear();
  label.clear();
  // The end() - 1 below needs at least one name. For components A, B, C the result is path {A, B}
  // with label {C}, or path {A, B, C} without a label when asFolder is set.
  if (components_.empty()) return;
  path.assign(components_.begin(), components_.end() - 1);
  if (asFolder)
    path.push_back(components_.back());
  else
    label.push_back(components_.back());
}

// A refused path also yields just "KYR:", since it has no components; log lines built from this
// text show it that way.
std::wstring DMResourceReference::GetResourcePath() const {
  std::wstring text(kPrefix);
  for (const auto& c : components_) {
    text += L'\\';
    text += c;
  }
  return text;
}

}  // namespace SFS

// ---- operations against central storage

namespace SFS {
namespace {

using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;
using Ticket = DLLInstanceData::Ticket;

constexpr int kTicketExpired = 200;

// At most two attempts: an expired ticket in the first renews it, a lost connection resets the link. False
// when both attempts lost the connection; any other failure is thrown to the operation's error frame.
template <class Call>
bool attempt(Call call) {
  // The call may run twice, so the lambdas passed in assign their results instead of adding to
  // them.
  bool refresh = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto instance = DLLInstanceData::getInstance();
    // Fetched outside the try block: an exception from getTicket goes straight to the operation's
    // handler and is not retried.
    const Ticket ticket = instance->getTicket(refresh);
    try {
      call(*DMResourceCache::instance(), ticket);
      return true;
    } catch (const DORVI::UserException& e) {
      // An expired ticket is forgiven in the first attempt only; in the second it is thrown on,
      // even if the first ended in a lost connection.
      if (e.getErrorCode() != kTicketExpired || attempt > 1) throw;
      refresh = true;
    } catch (const DORVI::ConnectionLostException&) {
      // Nothing is thrown here: the loop goes on over the reset link, or ends and returns false.
      // An expired ticket followed by a lost connection ends in false as well.
      instance->resetConnection();
    }
  }
  return false;
}

}  // namespace

namespace {

// Inside a catch block: whether the exception is the cache's refusal of an answer that held fewer records
// than asked for, which a server gives for a name it does not know. The name is then known to be absent;
// any other failure leaves that open.
bool answeredWithoutRecord() {
  try {
    // Rethrows the exception being handled to sort it by type. With none being handled this would
    // call std::terminate.
    throw;
  } catch (const DORVI::UserException& e) {
    return e.getErrorCode() == 416;
  } catch (...) {
    return false;
  }
}

}  // namespace

void DMResourceReference::HandleException(const char* context) const {
  std::string message;
  try {
    // The same rethrow lets the operations' catch-all blocks share this one place that extracts
    // the text.
    throw;
  } catch (const DORVI::UserException& e) {
    message = KYRCommon::wideCharsToUtf8(e.whatW());
  } catch (const std::exception& e) {
    message = KYRCommon::wideStringToUtf8(KYRCommon::localCharsToWide(e.what()));
  } catch (...) {
    message = "Unknown exception";
  }
  LOG4CXX_ERROR(dmResourceReferenceLogger(), "Exception for resource '" << KYRCommon::wideStringToUtf8(GetResourcePath()) << "' during "
                                                     << context << ": " << message);
}

// Writes isFolder only when something was found and failed only when nothing was. If the object
// lookup breaks but the bucket is there, the answer is a plain true and the doubt is dropped.
bool DMResourceReference::ExistsAt(const Names& path, const Names& label, bool* isFolder, bool* failed) const {
  bool unsure = false;
  try {
    std::vector<velmokyr::storage::KYRObjectInfo> found;
    if (!attempt([&](DMResourceCache& s, const Ticket& t) { found = s.GetObjectInfo(t, path, label); })) {
      unsure = true;
    } else if (found.size() == 1 && found[0].versions > 0) {
      // A record without versions does not count as a case file; the search then goes on with the
      // folder.
      if (isFolder) *isFolder = false;
      return true;
    }
  } catch (...) {
    // A refusal for lack of a record is a definite no and adds no doubt; any other exception does.
    unsure = unsure || !answeredWithoutRecord();
    HandleException("Exists(isFile?)");
  }
  try {
    std::vector<velmokyr::storage::KYRBucketInfo> found;
    if (!attempt([&](DMResourceCache& s, const Ticket& t) { found = s.GetBucketInfo(t, path, label); })) {
      unsure = true;
    } else if (found.size() == 1 && found[0].objects >= 0) {
      // An empty folder counts, since zero objects passes the test; a negative number is taken as
      // no folder.
      if (isFolder) *isFolder = true;
      return true;
    }
  } catch (...) {
    unsure = unsure || !answeredWithoutRecord();
    HandleException("Exists(isFolder?)");
  }
  if (failed) *failed = unsure;
  return false;
}

bool DMResourceReference::Exists(bool* isFolder, bool* failed) const {
  // ExistsAt leaves failed untouched when it finds something, so it needs its value before the
  // lookup.
  if (failed) *failed = false;
  if (!valid_) return false;
  if (components_.empty()) {
    if (isFolder) *isFolder = true;
    return true;
  }
  Names path, label;
  GetPathAndLabel(path, label, false);
  return ExistsAt(path, label, isFolder, failed);
}

// The result says whether the folder was found, not whether its list grants anything: an empty
// list is still a true result. out is written only then.
bool DMResourceReference::GetFolderAuthorizationVector(const Names& path, const Names& label, Auth& out) const {
  try {
    std::vector<velmokyr::storage::KYRBucketInfo> found;
    if (attempt([&](DMResourceCache& s, const Ticket& t) { found = s.GetBucketInfo(t, path, label); }) &&
        found.size() == 1 && found[0].objects >= 0) {
      out = found[0].authorization;
      return true;
    }
  } catch (...) {
    HandleException("GetFolderAuthorizationVector");
  }
  return false;
}

bool DMResourceReference::GetFolderAuthorizationVector(const Names& bucketPath, Auth& out) const {
  // back() and end() - 1 below need a name, and the root has none to look up.
  if (bucketPath.empty()) return false;
  const Names parent(bucketPath.begin(), bucketPath.end() - 1);
  return GetFolderAuthorizationVector(parent, Names{bucketPath.back()}, out);
}

bool DMResourceReference::EvaluateAccessFlags(const Auth& list, bool& canWrite, bool& canRead) const {
  const Ticket ticket = DLLInstanceData::getOrCreateInstance()->getTicket(false);
  std::vector<CaseRight> rights;
  for (const auto& e : list) rights.push_back(CaseRight{e.entity, e.authorization, e.deny});
  const int granted = evaluateCaseRights(rights, ticket.user.entity, ticket.groups);
  // In the value returned, 8 is read as writing and 4 as reading: 12 gives both, 4 reading alone.
  canWrite = (granted & 8) != 0;
  canRead = (granted & 4) != 0;
  return true;
}

bool DMResourceReference::GetAccessFlags(bool& canWrite, bool& canRead) const {
  if (!valid_) return false;
  if (components_.empty()) {
    canWrite = canRead = false;
    return true;
  }
  try {
    Names path, label;
    GetPathAndLabel(path, label, false);
    // The inner block lets a failed object lookup fall through to the folders; the outer one
    // covers evaluating a folder's list.
    try {
      std::vector<velmokyr::storage::KYRObjectInfo> found;
      if (attempt([&](DMResourceCache& s, const Ticket& t) { found = s.GetObjectInfo(t, path, label); }) &&
          found.size() == 1 && found[0].versions > 0)
        return EvaluateAccessFlags(found[0].authorization, canWrite, canRead);
    } catch (...) {
      HandleException("GetAccessFlags(isFile?)");
    }
    // For A\B\x.data the folders tried are A\B\x.data, then A\B, then A. The first one found
    // decides, even with an empty list, so a folder's list hides those above it.
    Auth list;
    if (GetFolderAuthorizationVector(path, label, list)) return EvaluateAccessFlags(list, canWrite, canRead);
    while (!path.empty()) {
      label = Names{path.back()};
      path.pop_back();
      if (GetFolderAuthorizationVector(path, label, list)) return EvaluateAccessFlags(list, canWrite, canRead);
    }
  } catch (...) {
    // The ticket for the evaluation could not be had: no rights.
    HandleException("GetAccessFlags(isFile?)");
  }
  // Reached when no folder was found or a step failed. The result is still true, so callers must
  // look at the flags.
  canWrite = canRead = false;
  return true;
}

// Climbs until it meets an existing name or runs out of parents, and creates on the way back down.
// If only Cases exists, Cases\M3\deep makes M3 first and deep second.
bool DMResourceReference::CreateFolderPath(const Names& path, const Names& label) const {
  bool isFolder = false;
  // A case file of this name stops the creation, because isFolder then comes back false.
  if (ExistsAt(path, label, &isFolder)) return isFolder;
  // The top-level folders belong to the server.
  if (path.empty()) return false;
  if (!CreateFolderPath(Names(path.begin(), path.end() - 1), Names{path.back()})) return false;
  Auth parentAuth;
  // Read only after the parent is known to exist, so a folder made one level up hands its list
  // down too.
  if (!GetFolderAuthorizationVector(path, parentAuth)) return false;
  try {
    std::wstring id;
    if (!attempt([&](DMResourceCache& s, const Ticket& t) {
          id = s.CreateBucket(t, path, label.front().c_str(), parentAuth);
        }))
      return false;
    return !id.empty();
  } catch (...) {
    HandleException("CreateFolderPath");
    return false;
  }
}

bool DMResourceReference::CreateFolder() const {
  // CreateFolderPath uses label.front(), so a reference without names must stop here.
  if (!valid_ || components_.empty()) return false;
  Names path, label;
  GetPathAndLabel(path, label, false);
  return CreateFolderPath(path, label);
}

bool DMResourceReference::RemoveResource() const {
  // A top-level folder holds every user's cases; the client never made it and never removes it.
  if (!valid_ || components_.size() < 2) return false;
  Names path, label;
  GetPathAndLabel(path, label, false);
  bool isFolder = false;
  if (!ExistsAt(path, label, &isFolder)) return false;
  try {
    if (isFolder) {
      Names bucket(path);
      bucket.push_back(label.front());
      return attempt([&](DMResourceCache& s, const Ticket& t) { s.DeleteBucket(t, bucket); });
    }
    if (!attempt([&](DMResourceCache& s, const Ticket& t) { s.DeleteObjectAllVersions(t, path, label.front().c_str()); }))
      return false;
    // The companion goes second: if its deletion fails, the case file is already gone and the
    // result is false. A folder bearing the companion's name is kept, and the result is true.
    const Names companion{label.front() + kCompanionSuffix};
    bool companionIsFolder = true;
    if (ExistsAt(path, companion, &companionIsFolder) && !companionIsFolder)
      return attempt(
          [&](DMResourceCache& s, const Ticket& t) { s.DeleteObjectAllVersions(t, path, companion.front().c_str()); });
    return true;
  } catch (...) {
    HandleException("RemoveResource");
    return false;
  }
}

bool DMResourceReference::GetLastVersionInfo(std::wstring* lastVersionId, std::wstring* createDate,
                                             int64_t* size) const {
  // This also covers a refused path, which has no components.
  if (components_.empty()) return false;
  Names path, label;
  GetPathAndLabel(path, label, false);
  if (label.empty() || label.front().empty()) return false;
  try {
    std::vector<velmokyr::storage::KYRObjectInfo> objects;
    if (!attempt([&](DMResourceCache& s, const Ticket& t) { objects = s.GetObjectInfo(t, path, label); }) ||
        objects.size() != 1)
      return false;
    const std::wstring id = objects[0].lastVersionID;
    // Date and size take a second request, made with the version identifier. DownloadFile wants
    // only the identifier and is spared it.
    if (createDate || size) {
      std::vector<velmokyr::storage::KYRObjectVersionInfo> versions;
      if (!attempt([&](DMResourceCache& s, const Ticket& t) { versions = s.GetVersionInfo(t, Names{id}); }) ||
          versions.size() != 1)
        return false;
      if (createDate) *createDate = versions[0].createDate;
      if (size) *size = versions[0].size;
    }
    if (lastVersionId) *lastVersionId = id;
    return true;
  } catch (...) {
    HandleException("GetLastVersionInfo");
    return false;
  }
}

void DMResourceReference::VisitFolderContent(IDMFolderVisitor& visitor) const {
  LOG4CXX_DEBUG(dmResourceReferenceLogger(), "Begin VisitFolderContent");
  if (!valid_) return;
  Names path, label;
  GetPathAndLabel(path, label, true);
  const std::wstring prefix = GetResourcePath() + L"\\";

  // Both passes end at an empty token, at a token seen before (a server repeating itself would otherwise
  // hold the modelling system's thread for ever) and after the page bound.
  const auto pages = [&](const char* context, auto askPage) {
    try {
      std::set<std::wstring> seen;
      std::wstring token;
      for (int page = 0; page < kMaxListingPages; ++page) {
        // token changes only when askPage returns, so a repeated attempt asks for the same page.
        // Entries are reported after the request has come back, hence a failed request reports
        // none.
        if (!attempt([&](DMResourceCache& s, const Ticket& t) { token = askPage(s, t, token); })) return;
        if (token.empty()) return;
        // The set also catches longer cycles such as a, b, a, which a comparison with the last
        // token alone would miss.
        if (!seen.insert(token).second) {
          LOG4CXX_ERROR(dmResourceReferenceLogger(), "Listing of '" << KYRCommon::wideStringToUtf8(GetResourcePath())
                                                 << "' ended: the server repeated a continuation token");
          return;
        }
      }
      LOG4CXX_ERROR(dmResourceReferenceLogger(), "Listing of '" << KYRCommon::wideStringToUtf8(GetResourcePath()) << "' ended after "
                                             << kMaxListingPages << " pages");
    } catch (...) {
      HandleException(context);
    }
  };
  pages("Enum Folders", [&](DMResourceCache& s, const Ticket& t, const std::wstring& token) {
    const auto answer = s.RequestBucketInfos(t, path, token.c_str());
    for (const auto& b : answer.bucketObjectInfos) visitor.Visit(prefix + b.label, b.createDate, 0, true);
    return answer.continuationToken;
  });
  pages("Enum Files", [&](DMResourceCache& s, const Ticket& t, const std::wstring& token) {
    const auto answer = s.RequestLastObjectsVersionInfos(t, path, token.c_str());
    for (const auto& o : answer.lastObjectInfos)
      visitor.Visit(prefix + o.label, o.createDate, static_cast<uint64_t>(o.size), false);
    return answer.continuationToken;
  });
  LOG4CXX_DEBUG(dmResourceReferenceLogger(), "End VisitFolderContent");
}

bool DMResourceReference::DownloadFile(const std::wstring& localName) const {
  std::wstring id;
  if (!GetLastVersionInfo(&id, nullptr, nullptr)) {
    LOG4CXX_ERROR(dmResourceReferenceLogger(), "DMResourceReference::DownloadFile no version available for "
                                << KYRCommon::wideStringToUtf8(localName));
    return false;
  }
  try {
    // The puller writes beside the target and renames only a complete file over it.
    const std::string local = KYRCommon::wideStringToUtf8(localName);
    if (!attempt([&](DMResourceCache& s, const Ticket& t) {
          const auto retriever = s.GetObjectVersion(t, id.c_str());
          // This code is not the expired-ticket one, so attempt throws it on at once and the
          // handler below logs it.
          if (!retriever) throw DORVI::UserException(2000, "no file retriever for the version", false);
          // The transfer runs inside the attempt, so a ConnectionLostException from it leads to a
          // fresh retriever and a new start.
          velmokyr::pullFile(*retriever, local);
        }))
      return false;
    LOG4CXX_TRACE(dmResourceReferenceLogger(), "DownloadFile received version id: " << KYRCommon::wideStringToUtf8(id));
    return true;
  } catch (...) {
    HandleException("File Download");
    return false;
  }
}

bool DMResourceReference::UploadFile(const std::wstring& localName) const {
  // Either separator counts: "C:\tmp/run.data" gives "run.data", and a name without one is used
  // whole.
  const size_t slash = localName.find_last_of(L"\\/");
  const std::wstring fileName = slash == std::wstring::npos ? localName : localName.substr(slash + 1);
  Names path, label;
  GetPathAndLabel(path, label, false);
  if (label.empty()) return false;
  try {
    if (!path.empty() && !CreateFolderPath(Names(path.begin(), path.end() - 1), Names{path.back()})) return false;
    LOG4CXX_TRACE(dmResourceReferenceLogger(), "Uploading case file: " << KYRCommon::wideStringToUtf8(label.front())
                                                    << ", from localName=" << KYRCommon::wideStringToUtf8(localName));
    Auth auth;
    // An empty path skips the folder creation above and fails here, which keeps case files out of
    // the root.
    if (!GetFolderAuthorizationVector(path, auth)) return false;
    velmokyr::client::TransferTarget target;
    target.objPath = path;
    target.objLabel = label.front();
    target.auth = auth;
    return attempt([&](DMResourceCache& s, const Ticket& t) {
      const Common::SmartPtr<DORVI::ICore> core = DLLInstanceData::getInstance()->getCore();
      if (!core) throw DORVI::UserException(2000, "no remote-invocation core", false);
      velmokyr::client::GenericReplaceFile(*core, s, t, fileName, localName, target);
    });
  } catch (...) {
    HandleException("File Upload");
    return false;
  }
}

}  // namespace SFS
