#pragma once

// Configuration values, metering records, sessions usage, account information and domain sign-in, served
// from the catalogue (Catalogue.h). Ticketed methods refuse a ticket State does not accept (code 200).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Served.h"
#include "Services.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/configuration/Services.h"
#include "velmokyr/metering/Services.h"
#include "velmokyr/server/Services.h"
#include "velmokyr/session/Services.h"

namespace kyrstandin {

using velmokyr::configuration::AdSettings;
using velmokyr::configuration::CustomizationConfig;
using velmokyr::configuration::IPRangeConfig;
using velmokyr::configuration::QueuePriority;
using velmokyr::configuration::TunnelConfig;

class ConfigurationServed : public velmokyr::configuration::ConfigurationServiceSkeleton, public ServedBase {
public:
  ConfigurationServed(Context& context, Catalogue& catalogue) : ServedBase(context), catalogue_(catalogue) {}

  std::wstring GetJobRetentionTime(const KYRTicket& ticket) override;
  void SaveJobRetentionTime(const KYRTicket& ticket, const wchar_t* newValue) override;
  std::vector<TunnelConfig> GetAllTunnelConfigs(const wchar_t* dnsName) override;
  TunnelConfig GetTunnelConfig(const KYRTicket& ticket, const int64_t& id) override;
  std::wstring getTunnelDestination(const KYRTicket& ticket, const wchar_t* context) override;
  std::vector<std::wstring> GetWorkerProfiles(const KYRTicket& ticket) override;
  std::wstring GetClientProfile(const KYRTicket& ticket) override;
  std::wstring GetInstance(const KYRTicket& ticket) override;
  int32_t GetDefaultQueuePriority(const KYRTicket& ticket) override;
  void SetDefaultQueuePriority(const KYRTicket& ticket, const wchar_t* newValue) override;

  // The platform settings (ConfigurationServices.cpp).
  AdSettings GetAdSettings(const KYRTicket& ticket) override;
  void SaveAdSettings(const KYRTicket& ticket, const AdSettings& settings) override;
  CustomizationConfig GetCustomizationConfig(const wchar_t* dnsName) override;
  void SaveCustomizationConfig(const KYRTicket& ticket, const CustomizationConfig& settings) override;
  void SaveTunnelConfig(const KYRTicket& ticket, const TunnelConfig& config) override;
  void DeleteTunnelConfig(const KYRTicket& ticket, const int64_t& id) override;
  std::vector<IPRangeConfig> GetAllIPRangeConfigs(const wchar_t* dnsName) override;
  IPRangeConfig GetIPRangeConfig(const KYRTicket& ticket, const int64_t& id) override;
  void SaveIPRangeConfig(const KYRTicket& ticket, const IPRangeConfig& config, const wchar_t* clientIP) override;
  void DeleteIPRangeConfig(const KYRTicket& ticket, const int64_t& id, const wchar_t* clientIP) override;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> RetrieveLoginPageBackground(const wchar_t* dnsName) override;
  std::vector<QueuePriority> GetAllQueuePriorities(const KYRTicket& ticket) override;
  QueuePriority GetQueuePriority(const KYRTicket& ticket, const int64_t& id) override;
  void SaveQueuePriority(const KYRTicket& ticket, const QueuePriority& priority) override;
  void DeleteQueuePriority(const KYRTicket& ticket, const int64_t& id) override;

private:
  Catalogue& catalogue_;
};

// Keeps every record the client sends, for tests to read (StandIn::control {"metering": true}).
class MeteringServed : public velmokyr::metering::MeteringServiceSkeleton, public ServedBase {
public:
  MeteringServed(Context& context, Catalogue& catalogue) : ServedBase(context), catalogue_(catalogue) {}
  void onTelemetry(const KYRTicket& ticket, const velmokyr::metering::SessionActivity& sessionActivity) override;

private:
  Catalogue& catalogue_;
};

class AccountInfoServed : public velmokyr::server::AccountInfoServiceSkeleton, public ServedBase {
public:
  AccountInfoServed(Context& context, Catalogue& catalogue) : ServedBase(context), catalogue_(catalogue) {}
  std::vector<velmokyr::server::KeyValuePair> RetrieveAccountInfo(const KYRTicket& ticket) override;

private:
  Catalogue& catalogue_;
};

// Pages of the catalogue's page size; the continuation token names the period and the next offset, and is empty
// on the last page.
class SessionsUsageServed : public velmokyr::session::SessionsUsageServiceSkeleton, public ServedBase {
public:
  SessionsUsageServed(Context& context, Catalogue& catalogue) : ServedBase(context), catalogue_(catalogue) {}
  velmokyr::session::SessionUsageResult Retrieve(const KYRTicket& ticket, const int64_t& beginDate,
                                                 const int64_t& endDate) override;
  velmokyr::session::SessionUsageResult ContinueRetrieve(const KYRTicket& ticket,
                                                         const wchar_t* continuationToken) override;

private:
  velmokyr::session::SessionUsageResult page(int64_t begin, int64_t end, size_t offset);
  Catalogue& catalogue_;
};

// The server's side of a Negotiate exchange, one leg at a time: `in` is the client's token, `out` the
// answer. 1: another leg; 2: accepted; anything else: refused with that code.
class DomainAcceptor {
public:
  virtual ~DomainAcceptor() = default;
  virtual int step(const std::wstring& key, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) = 0;
  // The user name the key's accepted negotiation proved; empty: the catalogue's domain user.
  virtual std::wstring signedInUser(const std::wstring& /*key*/) { return std::wstring(); }
};

// Password-less: takes any non-empty token, and answers each key's legs as the catalogue's domain entry
// says. At most kMaxNegotiations keys are followed at once (the oldest is let go).
class ScriptedDomainAcceptor : public DomainAcceptor {
public:
  static constexpr size_t kMaxNegotiations = 1000;
  explicit ScriptedDomainAcceptor(const Catalogue& catalogue) : catalogue_(catalogue) {}
  int step(const std::wstring& key, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) override;

private:
  const Catalogue& catalogue_;
  std::mutex mutex_;
  std::map<std::wstring, int> legs_;
  std::vector<std::wstring> order_;
};

class DomainAuthenticationServed : public velmokyr::authentication::KYRDomainAuthenticationServiceSkeleton,
                                   public ServedBase {
public:
  static constexpr size_t kMaxTokenBytes = 64 * 1024;

  DomainAuthenticationServed(Context& context, Catalogue& catalogue, std::shared_ptr<DomainAcceptor> acceptor)
      : ServedBase(context), catalogue_(catalogue), acceptor_(std::move(acceptor)) {}
  int32_t NegotiateDomainTicket(const wchar_t* dnsName,
                                velmokyr::authentication::DomainNegotationData& data) override;

private:
  Catalogue& catalogue_;
  std::shared_ptr<DomainAcceptor> acceptor_;
};

}  // namespace kyrstandin
