#include "cases/DMFileSystem.h"

#include <cstdio>
#include <filesystem>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "cases/DMCacheFileManager.h"
#include "cases/DMResourceCache.h"
#include "cases/DMResourceReference.h"
#include "cases/GuardedSlot.h"
#include "instance/DLLInstanceData.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr dmFileSystemLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.DMFileSystem");
  return l;
}

template <class R, class F>
R fileSystemGuarded(const char* slot, R failure, F body) {
  return guardedSlot(dmFileSystemLogger(), slot, failure, body);
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1601-01-01 to the given date (proleptic Gregorian).
int64_t daysSince1601(int year, int month, int day) {
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t y = year - 1601;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  days += kBefore[month - 1] + (month > 2 && isLeapYear(year) ? 1 : 0);
  return days + day - 1;
}

bool localFileIsRegular(const std::wstring& name) {
  std::error_code error;
  const auto status = std::filesystem::status(KYRCommon::wideStringToUtf8(name), error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// A read-only local copy is made writable again before it is overwritten.
void clearReadOnly(const std::wstring& name) {
  std::error_code error;
  const std::filesystem::path path(KYRCommon::wideStringToUtf8(name));
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return;
  if ((status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                 error);
}

wchar_t asciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// A name that becomes one component of a root path: it must not add, remove or climb components.
bool fitsOneComponent(const std::wstring& name) {
  return name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

}  // namespace

bool ParseStorageTime(const std::wstring& text, FileTime& time) {
  int v[6] = {2000, 1, 1, 0, 0, 0};
  const int read = std::swscanf(text.c_str(), L"%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  if (read < 1) return false;
  const int year = v[0], month = v[1], day = v[2], hour = v[3], minute = v[4], second = v[5];
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  const int64_t seconds = daysSince1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  const uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000u;
  time.dwLowDateTime = static_cast<uint32_t>(ticks);
  time.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return true;
}

DMFileSystem::DMFileSystem() : cacheFiles_(new DMCacheFileManager()) {}

DMFileSystem::~DMFileSystem() = default;

bool DMFileSystem::Exists(const wchar_t* path, bool* isFolder) {
  return fileSystemGuarded("Exists", false, [&] { return DMResourceReference(slotText(path), this).Exists(isFolder); });
}

int DMFileSystem::GetAccessFlags(const wchar_t* path) {
  return fileSystemGuarded("GetAccessFlags", 0, [&] {
    bool canWrite = false, canRead = false;
    if (!DMResourceReference(slotText(path), this).GetAccessFlags(canWrite, canRead)) return 0;
    return (canWrite ? 2 : 0) + (canRead ? 1 : 0);
  });
}

bool DMFileSystem::IsFolder(const wchar_t* path) {
  return fileSystemGuarded("IsFolder", false, [&] {
    bool folder = false;
    return DMResourceReference(slotText(path), this).Exists(&folder) && folder;
  });
}

bool DMFileSystem::IsFile(const wchar_t* path) {
  return fileSystemGuarded("IsFile", false, [&] {
    bool folder = true;
    return DMResourceReference(slotText(path), this).Exists(&folder) && !folder;
  });
}

bool DMFileSystem::IsValidPath(const wchar_t* path) {
  return fileSystemGuarded("IsValidPath", false, [&] { return DMResourceReference(slotText(path), this).isValid(); });
}

bool DMFileSystem::Remove(const wchar_t* path) {
  return fileSystemGuarded("Remove", false, [&] { return DMResourceReference(slotText(path), this).RemoveResource(); });
}

bool DMFileSystem::CreateFolder(const wchar_t* path) {
  return fileSystemGuarded("CreateFolder", false, [&] { return DMResourceReference(slotText(path), this).CreateFolder(); });
}

bool DMFileSystem::GetModificationTime(const wchar_t* path, FileTime& time) {
  return fileSystemGuarded("GetModificationTime", false, [&] {
    std::wstring date;
    if (!DMResourceReference(slotText(path), this).GetLastVersionDate(date)) return false;
    return ParseStorageTime(date, time);
  });
}

bool DMFileSystem::GetSize(const wchar_t* path, uint64_t& size) {
  return fileSystemGuarded("GetSize", false, [&] {
    int64_t found = 0;
    if (!DMResourceReference(slotText(path), this).GetLastVersionSize(found) || found < 0) return false;
    size = static_cast<uint64_t>(found);
    return true;
  });
}

void DMFileSystem::VisitFolderContent(const wchar_t* path, IFileSystemFolderVisitor& visitor) const {
  class VisitorWrapper : public DMResourceReference::IDMFolderVisitor {
  public:
    explicit VisitorWrapper(IFileSystemFolderVisitor& visitor) : visitor_(visitor) {}
    bool Visit(const std::wstring& name, const std::wstring& createDate, const uint64_t& size,
               bool isFolder) override {
      FileTime time;
      if (!ParseStorageTime(createDate, time)) ParseStorageTime(L"2000-01-01", time);
      visitor_.Visit(name.c_str(), &time, size, isFolder);
      return true;
    }

  private:
    IFileSystemFolderVisitor& visitor_;
  };
  fileSystemGuarded("VisitFolderContent", 0, [&] {
    VisitorWrapper wrapper(visitor);
    DMResourceReference(slotText(path), this).VisitFolderContent(wrapper);
    return 0;
  });
}

const wchar_t* DMFileSystem::MapPath(const wchar_t* path) { return path; }

const wchar_t* DMFileSystem::GetPrefix() { return DMResourceReference::kPrefix; }

const wchar_t* DMFileSystem::GetDisplayName() { return kDisplayName; }

IStorageFile* DMFileSystem::OpenStorageFile(const wchar_t* path) {
  return fileSystemGuarded<IStorageFile*>("OpenStorageFile", nullptr,
                                [&] { return cacheFiles_->OpenFile(slotText(path), this); });
}

bool DMFileSystem::RefreshLocalCopy(const std::wstring& centralPath, const std::wstring& localName,
                                    FileTime& time, std::wstring& versionId) const {
  LOG4CXX_TRACE(dmFileSystemLogger(), "CopyToLocal remote=" << KYRCommon::wideStringToUtf8(centralPath) << ", localName=" << KYRCommon::wideStringToUtf8(localName));
  const DMResourceReference reference(centralPath, this);
  std::wstring id, date;
  FileTime remote;
  bool known = reference.GetLastVersionInfo(&id, &date, nullptr) && ParseStorageTime(date, remote);
  if (known && remote == time && (versionId.empty() || versionId == id) && localFileIsRegular(localName)) {
    LOG4CXX_TRACE(dmFileSystemLogger(), "CopyToLocal local version still up-to-date");
    return true;
  }
  clearReadOnly(localName);
  if (!reference.DownloadFile(localName)) {
    // The information cache may have named a version that another client has replaced meanwhile: one more
    // try with what the server says now.
    velmokyr::client::DMResourceCache::instance()->clearCache();
    known = reference.GetLastVersionInfo(&id, &date, nullptr) && ParseStorageTime(date, remote);
    if (!reference.DownloadFile(localName)) return false;
  }
  // What was downloaded is the last version at the time of the download; when the lookup before it
  // failed, nothing is known of it and the next refresh downloads again.
  time = known ? remote : FileTime();
  versionId = known ? id : std::wstring();
  return true;
}

bool DMFileSystem::CopyToLocalFile(const wchar_t* centralPath, const wchar_t* localName, FileTime& time) const {
  return fileSystemGuarded("CopyToLocalFile", false, [&] {
    std::wstring anyVersion;
    FileTime held = time;
    if (!RefreshLocalCopy(slotText(centralPath), slotText(localName), held, anyVersion)) return false;
    time = held;
    return true;
  });
}

bool DMFileSystem::StoreLocalCopy(const std::wstring& centralPath, const std::wstring& localName, FileTime& time,
                                  std::wstring& versionId) {
  const DMResourceReference reference(centralPath, this);
  if (!reference.UploadFile(localName)) return false;
  std::wstring id, date;
  if (!reference.GetLastVersionInfo(&id, &date, nullptr)) return false;
  FileTime stored;
  if (!ParseStorageTime(date, stored)) return false;
  time = stored;
  versionId = id;
  return true;
}

bool DMFileSystem::CopyFromLocalFile(const wchar_t* centralPath, const wchar_t* localName, FileTime& time) {
  return fileSystemGuarded("CopyFromLocalFile", false, [&] {
    std::wstring id;
    return StoreLocalCopy(slotText(centralPath), slotText(localName), time, id);
  });
}

int DMFileSystem::ProbeFile(const std::wstring& centralPath) const {
  bool folder = true, failed = false;
  if (DMResourceReference(centralPath, this).Exists(&folder, &failed)) return folder ? 0 : 1;
  return failed ? -1 : 0;
}

bool DMFileSystem::IsSamePath(const wchar_t* a, const wchar_t* b) {
  // The default C locale folds only the ASCII capitals; so does this, whatever the locale.
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (asciiLower(*a) != asciiLower(*b)) return false;
  return *a == *b;
}

const std::wstring& DMFileSystem::GetModelName() {
  if (modelName_.empty()) {
    const auto instance = velmokyr::client::DLLInstanceData::findInstance();
    std::wstring value;
    if (instance && instance->findArgument(L"_kyr-modelname", value)) modelName_ = value;
  }
  return modelName_;
}

bool DMFileSystem::userCasesRoot(std::wstring& entry) {
  const auto instance = velmokyr::client::DLLInstanceData::getInstance();
  const std::wstring environment = instance->environment(), user = instance->userName();
  const std::wstring model = GetModelName();
  if (environment.empty() || user.empty() || !fitsOneComponent(environment) || !fitsOneComponent(user) ||
      !fitsOneComponent(model)) {
    LOG4CXX_ERROR(dmFileSystemLogger(), "no user case folder for environment '" << KYRCommon::wideStringToUtf8(environment) << "', user '" << KYRCommon::wideStringToUtf8(user)
                                                                     << "' and model '" << KYRCommon::wideStringToUtf8(model) << "'");
    return false;
  }
  const std::wstring path = L"KYR:\\UserData\\" + environment + L"\\" + user + L"\\Cases\\" + model;
  const DMResourceReference reference(path, this);
  bool folder = false;
  if (reference.Exists(&folder)) {
    if (!folder) return false;
  } else if (!reference.CreateFolder()) {
    return false;
  }
  entry = std::wstring(kUserRootName) + L"|" + path;
  return true;
}

bool DMFileSystem::sharedCasesRoot(std::wstring& entry) {
  const std::wstring model = GetModelName();
  if (!fitsOneComponent(model)) return false;
  const std::wstring path = L"KYR:\\PublicData\\Cases\\" + model;
  bool folder = false;
  if (!DMResourceReference(path, this).Exists(&folder) || !folder) return false;
  entry = std::wstring(kSharedRootName) + L"|" + path;
  return true;
}

const wchar_t* DMFileSystem::GetRootFolder(int index) {
  return fileSystemGuarded<const wchar_t*>("GetRootFolder", nullptr, [&]() -> const wchar_t* {
    if (index == 0) {
      roots_.clear();
      std::wstring entry;
      if (userCasesRoot(entry)) roots_.push_back(entry);
      if (sharedCasesRoot(entry)) roots_.push_back(entry);
    }
    if (index < 0 || static_cast<size_t>(index) >= roots_.size()) return nullptr;
    return roots_[static_cast<size_t>(index)].c_str();
  });
}

}  // namespace SFS
