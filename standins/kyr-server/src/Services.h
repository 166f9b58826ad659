#pragma once

// The services the stand-in serves, one small class each over its generated skeleton. Methods a test has not
// needed yet answer UserException kNotServed, so a client sees at once what the stand-in lacks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Served.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/storage/Services.h"

namespace kyrstandin {

using velmokyr::authentication::AuthorizationResult;
using velmokyr::authentication::KYRAPIKeyInfo;
using velmokyr::authentication::KYREntInfo;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYREnvInfo;
using velmokyr::authentication::KYRGroup;
using velmokyr::authentication::KYRUser;

constexpr int kNotServed = 501;
[[noreturn]] void notServed(const char* method);

class AuthenticationServed : public velmokyr::authentication::KYRAuthenticationServiceSkeleton, public ServedBase {
public:
  explicit AuthenticationServed(Context& context) : ServedBase(context) {}

  KYRTicket Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                  const wchar_t* password) override;
  KYRTicket RefreshTicket(const KYRTicket& ticket) override;
  void Logout(const KYRTicket& ticket, const wchar_t* deviceId) override;
  bool IsMFAEnabled(const KYRTicket& ticket) override;

  KYREnvInfo AddEnvironment(const KYRTicket&, const wchar_t*, const wchar_t*,
                            const std::vector<KYREntityAuthorization>&) override { notServed("AddEnvironment"); }
  KYREnvInfo UpdateEnvironment(const KYRTicket&, const KYREnvInfo&) override { notServed("UpdateEnvironment"); }
  int32_t RemoveEnvironment(const KYRTicket&, const wchar_t*) override { notServed("RemoveEnvironment"); }
  int32_t AssociateEnvironmentWithDomain(const KYRTicket&, const wchar_t*, const wchar_t*) override {
    notServed("AssociateEnvironmentWithDomain");
  }
  int32_t AssociateEnvironmentWithSaml(const KYRTicket&, const wchar_t*, const wchar_t*) override {
    notServed("AssociateEnvironmentWithSaml");
  }
  KYREntInfo AddGroup(const KYRTicket&, const wchar_t*, const wchar_t*, const wchar_t*) override {
    notServed("AddGroup");
  }
  int32_t RemoveGroup(const KYRTicket&, const KYRGroup&) override { notServed("RemoveGroup"); }
  int32_t SetMaxUsersInGroup(const KYRTicket&, const KYRGroup&, const int32_t&) override {
    notServed("SetMaxUsersInGroup");
  }
  KYREntInfo AddUser(const KYRTicket&, const KYRUser&, const wchar_t*, const wchar_t*, const wchar_t*) override {
    notServed("AddUser");
  }
  int32_t UpdatePassword(const KYRTicket&, const KYRUser&, const wchar_t*) override { notServed("UpdatePassword"); }
  KYREntInfo UpdateUserInfo(const KYRTicket&, const KYRUser&, const wchar_t*, const wchar_t*) override {
    notServed("UpdateUserInfo");
  }
  int32_t RemoveUser(const KYRTicket&, const KYRUser&) override { notServed("RemoveUser"); }
  int32_t AssociateUserGroup(const KYRTicket&, const KYRUser&, const KYRGroup&) override {
    notServed("AssociateUserGroup");
  }
  int32_t DisassociateUserGroup(const KYRTicket&, const KYRUser&, const KYRGroup&) override {
    notServed("DisassociateUserGroup");
  }
  KYRTicket Impersonate(const KYRTicket&, const KYRUser&) override { notServed("Impersonate"); }
  KYRTicket GetTicketByToken(const wchar_t*, const wchar_t*) override { notServed("GetTicketByToken"); }
  std::vector<KYREnvInfo> GetEnvironmentList(const wchar_t*) override { notServed("GetEnvironmentList"); }
  KYREnvInfo GetEnvironment(const KYRTicket&, const wchar_t*) override { notServed("GetEnvironment"); }
  KYRAPIKeyInfo AddAPIKey(const KYRTicket&, const wchar_t*, const wchar_t*, const std::vector<std::wstring>&) override {
    notServed("AddAPIKey");
  }
  KYRAPIKeyInfo AddAppPublishingAPIKeyForAccount(const KYRTicket&, const wchar_t*, const wchar_t*,
                                                 const wchar_t*) override {
    notServed("AddAppPublishingAPIKeyForAccount");
  }
  std::vector<KYRAPIKeyInfo> GetAPIKeyList(const KYRTicket&) override { notServed("GetAPIKeyList"); }
  int32_t RemoveAPIKey(const KYRTicket&, const wchar_t*) override { notServed("RemoveAPIKey"); }
  int32_t RemoveAppPublishingAPIKeyFromAccount(const KYRTicket&, const wchar_t*, const wchar_t*) override {
    notServed("RemoveAppPublishingAPIKeyFromAccount");
  }
  std::vector<std::wstring> GetAllAPIKeyScopes(const KYRTicket&) override { notServed("GetAllAPIKeyScopes"); }
  KYRTicket FillAPIKeyTicket(const KYRTicket&) override { notServed("FillAPIKeyTicket"); }
  void DisableMFA(const KYRTicket&) override {}
  void EnableMFA(const KYRTicket&) override {}
  std::wstring GetQRCodeUri(const KYRTicket&) override { notServed("GetQRCodeUri"); }
  bool isMFAAuthenticated(const KYRTicket&, const wchar_t*) override { notServed("isMFAAuthenticated"); }
  KYRTicket MFALogin(const KYRTicket&, const wchar_t*) override { notServed("MFALogin"); }
  std::vector<KYREntInfo> GetEntityList(const KYRTicket&, const wchar_t*, const std::vector<std::wstring>&,
                                        const std::vector<std::wstring>&) override {
    notServed("GetEntityList");
  }
  std::vector<KYREntInfo> GetEntityInfo(const KYRTicket&, const std::vector<int32_t>&) override {
    notServed("GetEntityInfo");
  }
  std::vector<AuthorizationResult> ApplyAuthorizations(const KYRTicket&, const std::vector<int32_t>&,
                                                       const std::vector<KYREntityAuthorization>&) override {
    notServed("ApplyAuthorizations");
  }
};

// A stored version handed out in chunks.
class RetrieverServed : public velmokyr::storage::FileRetrieverSkeleton, public ServedBase {
public:
  static constexpr size_t kChunkBytes = 64 * 1024;

  RetrieverServed(Context& context, State::Version version) : ServedBase(context), version_(std::move(version)) {}
  int64_t GetSize() override;
  std::wstring GetName() override;
  std::vector<unsigned char> NextBytes() override;
  void Close() override;
  bool closed();

private:
  std::mutex mutex_;
  const State::Version version_;
  size_t at_ = 0;
  bool closed_ = false;
};

// The download retrievers activated in the core: closed ones are let go at the next hand-out, and at most
// kMaxOpen are open at once.
class Retrievers {
public:
  static constexpr size_t kMaxOpen = 256;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> open(Context& context, State::Version version);
  void closeAll(DORVI::ICore& core);

private:
  std::mutex mutex_;
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> open_;
};

class StorageServed : public velmokyr::storage::KYRStorageServiceSkeleton, public ServedBase {
public:
  // An upload is pulled while the call waits, up to this size and this many chunks.
  static constexpr int64_t kMaxUploadBytes = int64_t{64} << 20;
  static constexpr int64_t kMaxUploadChunks = 1 << 20;

  explicit StorageServed(Context& context) : ServedBase(context) {}

  std::wstring CreateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                            const wchar_t* bucketName, const std::vector<KYREntityAuthorization>& auth) override;
  bool ExistsBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) override;
  std::wstring PutObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* label,
                                const wchar_t* fileName, const std::vector<KYREntityAuthorization>& auth,
                                velmokyr::storage::IFileRetriever* retriever) override;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> GetObjectVersion(const KYRTicket& ticket,
                                                                       const wchar_t* id) override;
  bool ExistsObject(const KYRTicket& ticket, const std::vector<std::wstring>& path) override;
  std::vector<std::wstring> ListVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                         const wchar_t* label, const int32_t& maxKeys, const int32_t& offset) override;

  int32_t DeleteBucket(const KYRTicket&, const std::vector<std::wstring>&) override { notServed("DeleteBucket"); }
  int32_t UpdateBucket(const KYRTicket&, const std::vector<std::wstring>&,
                       const std::vector<KYREntityAuthorization>&) override {
    notServed("UpdateBucket");
  }
  int32_t RenameBucket(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*, const wchar_t*) override {
    notServed("RenameBucket");
  }
  int32_t DeleteObjectVersion(const KYRTicket&, const std::vector<std::wstring>&) override {
    notServed("DeleteObjectVersion");
  }
  int32_t DeleteObjectAllVersions(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*) override {
    notServed("DeleteObjectAllVersions");
  }
  int32_t UpdateObject(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*,
                       const std::vector<KYREntityAuthorization>&) override {
    notServed("UpdateObject");
  }
  int32_t RenameObject(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*, const wchar_t*) override {
    notServed("RenameObject");
  }
  std::vector<std::wstring> ListBuckets(const KYRTicket&, const std::vector<std::wstring>&, const int32_t&,
                                        const int32_t&) override {
    notServed("ListBuckets");
  }
  std::vector<std::wstring> ListObjects(const KYRTicket&, const std::vector<std::wstring>&, const int32_t&,
                                        const int32_t&) override {
    notServed("ListObjects");
  }
  std::vector<velmokyr::storage::KYRBucketInfo> GetBucketInfo(const KYRTicket&, const std::vector<std::wstring>&,
                                                              const std::vector<std::wstring>&) override {
    notServed("GetBucketInfo");
  }
  std::vector<velmokyr::storage::KYRObjectInfo> GetObjectInfo(const KYRTicket&, const std::vector<std::wstring>&,
                                                              const std::vector<std::wstring>&) override {
    notServed("GetObjectInfo");
  }
  std::vector<velmokyr::storage::KYRObjectVersionInfo> GetVersionInfo(const KYRTicket&,
                                                                      const std::vector<std::wstring>&) override {
    notServed("GetVersionInfo");
  }
  velmokyr::storage::LastObjectsVersionInfosResponse RequestLastObjectsVersionInfos(
      const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*) override {
    notServed("RequestLastObjectsVersionInfos");
  }
  velmokyr::storage::BucketInfosResponse RequestBucketInfos(const KYRTicket&, const std::vector<std::wstring>&,
                                                            const wchar_t*) override {
    notServed("RequestBucketInfos");
  }
};

}  // namespace kyrstandin
