/*
 * Keeps uploaded object versions as numbered files and answers the info, download and delete calls
 * from them, so a test can upload and read back within its own process. PutObjectVersion feeds the
 * rest: it writes the file, then records the size under the new id and the id under the object's
 * label. The info calls read those two maps, while GetObjectVersion goes straight from the id to
 * the file. Paths are only echoed back, so one label means one object across all buckets. Calls it
 * does not support end in a user exception with code 501.
 */
#pragma once

// Central storage for the case tests that need more than the stand-in KYR server's store holds: an
// in-process storage service for one user in which every bucket exists (owned by alice, entity 42) and
// object versions are files in a folder. Test-only.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "velmokyr/FileTransfer.h"
#include "velmokyr/storage/Services.h"

namespace casetest {

using Ticket = velmokyr::authentication::KYRTicket;
using Names = std::vector<std::wstring>;
using Auth = std::vector<velmokyr::authentication::KYREntityAuthorization>;

class DiskStorage : public velmokyr::storage::KYRStorageServiceSkeleton {
public:
  // The folder must already exist: fopen creates no directories, so without it each upload fails
  // with 507.
  explicit DiskStorage(std::string folder) : folder_(std::move(folder)) {}

  // Every version reports the same date, as versions stored within one second do.
  bool sameDates = false;
  // Counts upload attempts, including one whose file could not be opened.
  int puts = 0;

  std::wstring getVersion() override { return L"disk"; }
  std::wstring CreateBucket(const Ticket&, const Names&, const wchar_t* name, const Auth&) override { return name; }
  std::vector<velmokyr::storage::KYRBucketInfo> GetBucketInfo(const Ticket&, const Names& path,
                                                              const Names& labels) override {
    std::vector<velmokyr::storage::KYRBucketInfo> out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      out[i].label = labels[i];
      out[i].path = path;
      // A label that an object was stored under reports -1 here; any other label passes for an
      // empty bucket.
      out[i].objects = objects_.count(labels[i]) ? -1 : 0;
      out[i].authorization = {velmokyr::authentication::KYREntityAuthorization()};
      out[i].authorization[0].entity = 42;
      out[i].authorization[0].authorization = 7;
    }
    return out;
  }
  std::vector<velmokyr::storage::KYRObjectInfo> GetObjectInfo(const Ticket&, const Names& path,
                                                              const Names& labels) override {
    std::vector<velmokyr::storage::KYRObjectInfo> out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      out[i].label = labels[i];
      out[i].path = path;
      const auto found = objects_.find(labels[i]);
      // At most one version is reported however often the label was uploaded, and lastVersionID
      // names the newest.
      out[i].versions = found == objects_.end() ? -1 : 1;
      if (found != objects_.end()) out[i].lastVersionID = found->second;
    }
    return out;
  }
  std::vector<velmokyr::storage::KYRObjectVersionInfo> GetVersionInfo(const Ticket&, const Names& ids) override {
    std::vector<velmokyr::storage::KYRObjectVersionInfo> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      out[i].id = ids[i];
      // An id that was never stored reads as size 0, because operator[] adds the missing entry.
      out[i].size = static_cast<int64_t>(sizes_[ids[i]]);
      // The id becomes the last digit of the seconds, so version 3 is dated 00:00:03 and later
      // uploads sort after earlier ones.
      out[i].createDate = sameDates ? L"2026-01-01 00:00:00" : L"2026-01-01 00:00:0" + ids[i];
    }
    return out;
  }
  std::wstring PutObjectVersion(const Ticket&, const Names&, const wchar_t* label, const wchar_t*, const Auth&,
                                velmokyr::storage::IFileRetriever* retriever) override {
    ++puts;
    // Ids start at "1" and are used up even when the open below fails, so no two uploads share a
    // file.
    const std::wstring id = std::to_wstring(++versions_);
    std::FILE* out = std::fopen(file(id).c_str(), "wb");
    if (out == nullptr) throw DORVI::UserException(507, "cannot store", false);
    uint64_t size = 0;
    // An empty chunk is the retriever's end mark; an object without content therefore still leaves
    // an empty file of size 0.
    for (;;) {
      const std::vector<unsigned char> chunk = retriever->NextBytes();
      if (chunk.empty()) break;
      size += std::fwrite(chunk.data(), 1, chunk.size(), out);
    }
    std::fclose(out);
    retriever->Close();
    // Both maps change only after the last chunk, so if NextBytes throws, the label still points
    // to its previous version.
    sizes_[id] = size;
    objects_[label] = id;
    return id;
  }
  Common::SmartPtr<velmokyr::storage::IFileRetriever> GetObjectVersion(const Ticket&, const wchar_t* id) override {
    return Common::SmartPtr<velmokyr::storage::IFileRetriever>(new velmokyr::ServedFile(file(id), id));
  }
  int32_t DeleteObjectVersion(const Ticket&, const Names& ids) override {
    // Only the files go: the maps keep their entries, and an id without a file is passed over
    // silently.
    for (const auto& id : ids) std::remove(file(id).c_str());
    return 0;
  }

  int32_t DeleteBucket(const Ticket&, const Names&) override { return refuse(); }
  int32_t UpdateBucket(const Ticket&, const Names&, const Auth&) override { return refuse(); }
  int32_t RenameBucket(const Ticket&, const Names&, const wchar_t*, const wchar_t*) override { return refuse(); }
  bool ExistsBucket(const Ticket&, const Names&) override { return refuse(); }
  int32_t DeleteObjectAllVersions(const Ticket&, const Names&, const wchar_t*) override { return refuse(); }
  int32_t UpdateObject(const Ticket&, const Names&, const wchar_t*, const Auth&) override { return refuse(); }
  int32_t RenameObject(const Ticket&, const Names&, const wchar_t*, const wchar_t*) override { return refuse(); }
  bool ExistsObject(const Ticket&, const Names&) override { return refuse(); }
  Names ListBuckets(const Ticket&, const Names&, const int32_t&, const int32_t&) override { return refuse(), Names(); }
  Names ListObjects(const Ticket&, const Names&, const int32_t&, const int32_t&) override { return refuse(), Names(); }
  Names ListVersions(const Ticket&, const Names&, const wchar_t*, const int32_t&, const int32_t&) override {
    return refuse(), Names();
  }
  velmokyr::storage::LastObjectsVersionInfosResponse RequestLastObjectsVersionInfos(const Ticket&, const Names&,
                                                                                    const wchar_t*) override {
    return refuse(), velmokyr::storage::LastObjectsVersionInfosResponse();
  }
  velmokyr::storage::BucketInfosResponse RequestBucketInfos(const Ticket&, const Names&, const wchar_t*) override {
    return refuse(), velmokyr::storage::BucketInfosResponse();
  }

private:
  // Never returns; the int result lets callers write it in a return statement, or before a comma
  // where the result type is a class.
  static int refuse() { throw DORVI::UserException(501, "not served here", false); }
  // Version "1" in folder "/tmp/s" is the file "/tmp/s/v1".
  std::string file(const std::wstring& id) const { return folder_ + "/v" + KYRCommon::wideStringToUtf8(id); }

  const std::string folder_;
  int versions_ = 0;
  std::map<std::wstring, std::wstring> objects_;
  std::map<std::wstring, uint64_t> sizes_;
};

}  // namespace casetest
