#pragma once

// Modelling-system releases and published applications, served from the catalogue (Catalogue.h). Their
// archives lie in the store (bucket ["published"]); a client fetches one by its storedID through the
// storage service's GetObjectVersion. Publishing pulls the client's file while the one-way call runs
// (bounded like a storage upload), stores it, and reports through the client's callback: onProgress, then
// onComplete with the new entry, or onError. Reading needs a live ticket; a change needs the caller's right
// on the entry's access list (see Catalogue).

#include "Catalogue.h"
#include "Served.h"
#include "Services.h"
#include "velmokyr/publishing/Services.h"

namespace kyrstandin {

using velmokyr::publishing::IKYRPublishCallback;
using velmokyr::publishing::KYRClientSetup;
using velmokyr::publishing::KYRProject;
using velmokyr::publishing::KYRProjectEntry;
using velmokyr::publishing::KYRSessionLimits;
using velmokyr::publishing::KYRVelmo;
using velmokyr::publishing::KYRVelmoEntry;
using velmokyr::publishing::KYRVersion;
using velmokyr::publishing::KYRWorkerSetup;
using velmokyr::publishing::PublishAction;
using velmokyr::server::KeyValuePair;

class PublishingServed : public velmokyr::publishing::KYRPublishingServiceSkeleton, public ServedBase {
public:
  PublishingServed(Context& context, Catalogue& catalogue) : ServedBase(context), catalogue_(catalogue) {}

  void PublishVelmoVersion(const KYRTicket& ticket, velmokyr::storage::IFileRetriever* retriever,
                           IKYRPublishCallback* progressCallback) override;
  KYRVelmoEntry GetVelmoVersionInfo(const KYRTicket& ticket, const KYRVelmo& velmo) override;
  int32_t DeleteVelmoVersion(const KYRTicket& ticket, const KYRVelmo& velmo) override;
  std::vector<KYRVelmoEntry> RetrieveVelmoList(const KYRTicket& ticket) override;
  void PublishProject(const KYRTicket& ticket, const KYRProject& project, const wchar_t* description,
                      velmokyr::storage::IFileRetriever* retriever, const wchar_t* velmoVersionId,
                      const std::vector<KeyValuePair>& attributes, const PublishAction& action,
                      const wchar_t* categoryId, IKYRPublishCallback* progressCallback) override;
  KYRProjectEntry GetProjectInfo(const KYRTicket& ticket, const KYRProject& project) override;
  int32_t DeleteProject(const KYRTicket& ticket, const KYRProject& project) override;
  std::vector<KYRProjectEntry> RetrieveProjectList(const KYRTicket& ticket) override;
  KYRWorkerSetup GetRunDetails(const KYRTicket& ticket, const KYRProject& project) override;
  KYRClientSetup GetClientRunDetails(const KYRTicket& ticket, const KYRProject& project) override;
  KYRVersion GetKyrVersion(const wchar_t* dnsName) override;
  KYRSessionLimits GetLimits(const KYRTicket& ticket, const KYRProject& project, const int32_t& sessionType) override;

  KYRVelmoEntry UpdateVelmoVersionInfo(const KYRTicket& ticket, const KYRVelmo& velmo, const wchar_t* description,
                                       const std::vector<KYREntityAuthorization>& auth) override;
  int32_t DeleteUnusedVelmoVersions(const KYRTicket& ticket) override;
  KYRProjectEntry UpdateProjectInfo(const KYRTicket& ticket, const KYRProject& project, const wchar_t* description,
                                    const wchar_t* velmoVersionId, const std::vector<KeyValuePair>& attributes,
                                    const std::vector<KYREntityAuthorization>& auth,
                                    const wchar_t* categoryId) override;

private:
  // The ticket's user and groups as this server issued them (not as the caller's copy names them), for the
  // rights an entry's access list gives; UserException State::kTicketRefused for a ticket that is not live.
  Store::Caller callerOf(const KYRTicket& ticket);
  // The client's file in the store under ["published"]; its version id.
  std::wstring store(velmokyr::storage::IFileRetriever& retriever, const std::wstring& label);
  Catalogue& catalogue_;
};

}  // namespace kyrstandin
