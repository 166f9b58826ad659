#pragma once

// The storage service of the stand-in over its Store, and the file retrievers it hands out for downloads.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Served.h"
#include "Store.h"
#include "velmokyr/storage/Services.h"

namespace kyrstandin {

using velmokyr::authentication::KYREntityAuthorization;

// A stored version handed out in chunks.
class RetrieverServed : public velmokyr::storage::FileRetrieverSkeleton, public ServedBase {
public:
  // The chunk the client hands out too, so that a file of one chunk and one byte is two chunks both ways.
  static constexpr size_t kChunkBytes = 1024 * 1024;

  RetrieverServed(Context& context, Store::Version version) : ServedBase(context), version_(std::move(version)) {}
  int64_t GetSize() override;
  std::wstring GetName() override;
  std::vector<unsigned char> NextBytes() override;
  // Answers a remote NextBytes with the chunk's bytes copied from the version straight into the answer.
  void invoke_NextBytes(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;
  void Close() override;
  bool closed();

private:
  // The next chunk of the version, which the caller copies out under `mutex_`; 410 once closed.
  std::pair<const unsigned char*, size_t> nextChunk();

  std::mutex mutex_;
  const Store::Version version_;
  size_t at_ = 0;
  bool closed_ = false;
};

// The download retrievers activated in the core: closed ones are let go at the next hand-out, and at most
// kMaxOpen are open at once.
class Retrievers {
public:
  static constexpr size_t kMaxOpen = 256;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> open(Context& context, Store::Version version);
  void closeAll(DORVI::ICore& core);

private:
  std::mutex mutex_;
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> open_;
};

// The whole file a caller's retriever serves, chunk by chunk, for a caller that has checked the announced
// `size` against its bound; closed once the empty chunk has come. DORVI::UserException 400 for a file longer
// or shorter than `size`, 413 for more than StorageServed::kMaxUploadChunks chunks.
std::shared_ptr<const std::string> pullUpload(velmokyr::storage::IFileRetriever& retriever, int64_t size);

class StorageServed : public velmokyr::storage::KYRStorageServiceSkeleton, public ServedBase {
public:
  // An upload is pulled while the call waits, up to this size and this many chunks.
  static constexpr int64_t kMaxUploadBytes = int64_t{256} << 20;
  static constexpr int64_t kMaxUploadChunks = 1 << 20;

  explicit StorageServed(Context& context) : ServedBase(context) {}

  std::wstring CreateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                            const wchar_t* bucketName, const std::vector<KYREntityAuthorization>& auth) override;
  int32_t DeleteBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) override;
  int32_t UpdateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath,
                       const std::vector<KYREntityAuthorization>& auth) override;
  int32_t RenameBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                       const wchar_t* oldBucketName, const wchar_t* newBucketName) override;
  bool ExistsBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) override;
  std::wstring PutObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* label,
                                const wchar_t* fileName, const std::vector<KYREntityAuthorization>& auth,
                                velmokyr::storage::IFileRetriever* retriever) override;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> GetObjectVersion(const KYRTicket& ticket,
                                                                       const wchar_t* id) override;
  int32_t DeleteObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& id) override;
  int32_t DeleteObjectAllVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                  const wchar_t* label) override;
  int32_t UpdateObject(const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* label,
                       const std::vector<KYREntityAuthorization>& auth) override;
  int32_t RenameObject(const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* oldLabel,
                       const wchar_t* newLabel) override;
  bool ExistsObject(const KYRTicket& ticket, const std::vector<std::wstring>& path) override;
  std::vector<std::wstring> ListBuckets(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                        const int32_t& maxKeys, const int32_t& offset) override;
  std::vector<std::wstring> ListObjects(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                        const int32_t& maxKeys, const int32_t& offset) override;
  std::vector<std::wstring> ListVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                         const wchar_t* label, const int32_t& maxKeys, const int32_t& offset) override;
  std::vector<velmokyr::storage::KYRBucketInfo> GetBucketInfo(const KYRTicket& ticket,
                                                              const std::vector<std::wstring>& path,
                                                              const std::vector<std::wstring>& label) override;
  std::vector<velmokyr::storage::KYRObjectInfo> GetObjectInfo(const KYRTicket& ticket,
                                                              const std::vector<std::wstring>& path,
                                                              const std::vector<std::wstring>& label) override;
  std::vector<velmokyr::storage::KYRObjectVersionInfo> GetVersionInfo(const KYRTicket& ticket,
                                                                      const std::vector<std::wstring>& id) override;
  velmokyr::storage::LastObjectsVersionInfosResponse RequestLastObjectsVersionInfos(
      const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* continuationToken) override;
  velmokyr::storage::BucketInfosResponse RequestBucketInfos(const KYRTicket& ticket,
                                                            const std::vector<std::wstring>& path,
                                                            const wchar_t* continuationToken) override;

private:
  // Notes the ticket and the path, checks the ticket, and gives the caller as the store knows it.
  Store::Caller caller(const KYRTicket& ticket, const char* pathName, const std::vector<std::wstring>& path);
  Store& store() { return context_.state.store(); }
};

}  // namespace kyrstandin
