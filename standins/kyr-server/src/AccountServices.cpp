/*
 * Answers calls for configuration values, metering, account information, sessions usage and domain
 * sign-in from one shared catalogue, with tickets judged by the shared state. A call first notes
 * its arguments, so a refused call leaves them behind too, then has its ticket checked where it
 * takes one, and only then reads or changes the catalogue. Sessions usage keeps no position
 * between calls, as the continuation token carries it whole. Domain sign-in does: the acceptor
 * counts legs by key until a final answer or the limit on keys drops the count.
 */
#include "AccountServices.h"

#include <algorithm>

#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

TunnelConfig configOf(const Catalogue::Tunnel& tunnel) {
  TunnelConfig config;
  config.id = tunnel.id;
  config.context = tunnel.context;
  config.socketAddress = tunnel.socketAddress;
  config.userGroups = tunnel.userGroups;
  return config;
}

}  // namespace

// --- configuration ---

std::wstring ConfigurationServed::GetJobRetentionTime(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.value("jobRetentionTime");
}

void ConfigurationServed::SaveJobRetentionTime(const KYRTicket& ticket, const wchar_t* newValue) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("newValue", newValue);
  // A ticket that is not accepted ends the call here, so the right to write is looked up only for
  // a live one.
  context_.state.checkTicket(ticket);
  // Guarded as the other configuration saves are.
  catalogue_.settings().require(context_.state.issuedTicket(ticket), Store::kWrite);
  catalogue_.setValue("jobRetentionTime", newValue);
}

std::vector<TunnelConfig> ConfigurationServed::GetAllTunnelConfigs(const wchar_t* dnsName) {
  arguments().text("dnsName", dnsName);
  std::vector<TunnelConfig> out;
  for (const auto& tunnel : catalogue_.tunnels()) out.push_back(configOf(tunnel));
  return out;
}

TunnelConfig ConfigurationServed::GetTunnelConfig(const KYRTicket& ticket, const int64_t& id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  context_.state.checkTicket(ticket);
  for (const auto& tunnel : catalogue_.tunnels()) {
    if (tunnel.id == id) return configOf(tunnel);
  }
  throw DORVI::UserException(Catalogue::kNoSuchEntry, "no such tunnel", false);
}

std::wstring ConfigurationServed::getTunnelDestination(const KYRTicket& ticket, const wchar_t* context) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("context", context);
  // No separate checkTicket is needed: issuedTicket refuses a ticket that is not live, and its
  // result supplies the groups by which the catalogue decides whether the context is open to the
  // caller.
  return catalogue_.tunnelDestination(context, context_.state.issuedTicket(ticket).groups);
}

std::vector<std::wstring> ConfigurationServed::GetWorkerProfiles(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.workerProfiles();
}

std::wstring ConfigurationServed::GetClientProfile(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.value("clientProfile");
}

std::wstring ConfigurationServed::GetInstance(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.value("instance");
}

int32_t ConfigurationServed::GetDefaultQueuePriority(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.defaultQueuePriority();
}

void ConfigurationServed::SetDefaultQueuePriority(const KYRTicket& ticket, const wchar_t* newValue) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("newValue", newValue);
  context_.state.checkTicket(ticket);
  // Guarded as the other configuration saves are.
  catalogue_.settings().require(context_.state.issuedTicket(ticket), Store::kWrite);
  try {
    size_t used = 0;
    // stoi stops at the first character it cannot use, and used tells where: for "9x" it is 1 and
    // newValue[1] is 'x', which is refused, while for "9" newValue[1] is the terminator. Text with
    // no leading number and numbers beyond int throw from stoi itself, also as kinds of
    // logic_error, so one handler covers all three and the old priority stays.
    const int value = std::stoi(newValue, &used);
    if (newValue[used] != L'\0') throw std::invalid_argument("trailing text");
    catalogue_.setDefaultQueuePriority(value);
  } catch (const std::logic_error&) {
    throw DORVI::UserException(400, "the priority is not a number", false);
  }
}

// --- metering ---

void MeteringServed::onTelemetry(const KYRTicket& ticket, const velmokyr::metering::SessionActivity& activity) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  nlohmann::json record = {{"id", toUtf8(activity.characteristics.id)},
                           {"type", toUtf8(activity.characteristics.type)},
                           {"app", toUtf8(activity.characteristics.app)},
                           {"appVersion", toUtf8(activity.characteristics.appVersion)},
                           {"activities", nlohmann::json::array()}};
  for (const auto& item : activity.activities) {
    record["activities"].push_back(
        {{"name", toUtf8(item.name)}, {"duration", item.duration}, {"peakMemory", item.peakMemory}});
  }
  note.value("sessionActivity", record);
  // One-way: a refused ticket has no one to tell, so the record is only kept for a live one.
  record["user"] = toUtf8(context_.state.issuedTicket(ticket).user.username);
  catalogue_.meter(record);
}

// --- account information ---

std::vector<velmokyr::server::KeyValuePair> AccountInfoServed::RetrieveAccountInfo(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.accountInfo();
}

// --- sessions usage ---

velmokyr::session::SessionUsageResult SessionsUsageServed::page(int64_t begin, int64_t end, size_t offset) {
  // The offset counts within the records of this period, so begin and end have to stay the same
  // over all pages of one retrieval.
  const auto all = catalogue_.sessionsUsage(begin, end);
  velmokyr::session::SessionUsageResult result;
  // Clamping keeps an offset past the end from forming an iterator outside the vector; such a page
  // is empty and has no token. With four records and pages of two, offset 0 gives the first two
  // and a token ending in /2, and offset 2 gives the rest with to at 4, so no token follows.
  const size_t from = std::min(offset, all.size());
  const size_t to = std::min(all.size(), from + catalogue_.sessionsUsagePageSize());
  result.sessionUsage.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                             all.begin() + static_cast<std::ptrdiff_t>(to));
  if (to < all.size()) {
    result.continuationToken = std::to_wstring(begin) + L"/" + std::to_wstring(end) + L"/" + std::to_wstring(to);
  }
  return result;
}

velmokyr::session::SessionUsageResult SessionsUsageServed::Retrieve(const KYRTicket& ticket, const int64_t& beginDate,
                                                                    const int64_t& endDate) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("beginDate", beginDate);
  note.value("endDate", endDate);
  context_.state.checkTicket(ticket);
  return page(beginDate, endDate, 0);
}

velmokyr::session::SessionUsageResult SessionsUsageServed::ContinueRetrieve(const KYRTicket& ticket,
                                                                            const wchar_t* continuationToken) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("continuationToken", continuationToken);
  context_.state.checkTicket(ticket);
  // The token reads begin/end/offset. In "1001/1005/2" the slashes stand at 4 and 9, so the parts
  // are the text before 4, the four characters from 5 on, and the rest from 10.
  const std::wstring token = continuationToken;
  const size_t first = token.find(L'/');
  const size_t second = first == std::wstring::npos ? std::wstring::npos : token.find(L'/', first + 1);
  try {
    if (second == std::wstring::npos) throw std::invalid_argument("form");
    const int64_t begin = std::stoll(token.substr(0, first));
    const int64_t end = std::stoll(token.substr(first + 1, second - first - 1));
    const size_t offset = std::stoull(token.substr(second + 1));
    velmokyr::session::SessionUsageResult result = page(begin, end, offset);
    // Both switches override the token that page chose, to show a client paging that does not end:
    // one hands back the same token, the other an offset that keeps growing past the last record.
    if (catalogue_.sessionsUsageRepeatsToken()) {
      result.continuationToken = token;
    } else if (catalogue_.sessionsUsageEndless()) {
      const size_t next = offset + catalogue_.sessionsUsagePageSize();
      result.continuationToken = std::to_wstring(begin) + L"/" + std::to_wstring(end) + L"/" + std::to_wstring(next);
    }
    return result;
  } catch (const std::logic_error&) {
    throw DORVI::UserException(400, "not a continuation token of this server", false);
  }
}

// --- domain sign-in ---

int ScriptedDomainAcceptor::step(const std::wstring& key, const std::vector<unsigned char>& in,
                                 std::vector<unsigned char>& out) {
  // Refused before the key is looked up, so an empty token neither starts a negotiation nor counts
  // as a leg.
  if (in.empty()) return 0;
  const Catalogue::Domain domain = catalogue_.domain();
  std::lock_guard<std::mutex> lock(mutex_);
  // legs_ and order_ hold the same keys, order_ by age. Room is made before a new key goes in, so
  // neither outgrows kMaxNegotiations; a key let go here starts again at leg 1 if it comes back.
  if (legs_.find(key) == legs_.end()) {
    if (order_.size() >= kMaxNegotiations) {
      legs_.erase(order_.front());
      order_.erase(order_.begin());
    }
    order_.push_back(key);
  }
  // A new key counts from zero. With legs at 3, the first two calls answer 1 with a token, and the
  // third drops the key and answers the configured result; with legs at 1 the first call is
  // already the last.
  const int leg = ++legs_[key];
  if (leg < domain.legs) {
    const std::string token = "stand-in leg " + std::to_string(leg);
    out.assign(token.begin(), token.end());
    return 1;
  }
  legs_.erase(key);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  out.clear();
  return domain.result;
}

int32_t DomainAuthenticationServed::NegotiateDomainTicket(const wchar_t* dnsName,
                                                          velmokyr::authentication::DomainNegotationData& data) {
  CallNote& note = arguments();
  note.text("dnsName", dnsName);
  note.text("key", data.key);
  note.value("tokenBytes", data.data.size());
  if (data.data.size() > kMaxTokenBytes) throw DORVI::UserException(413, "the token is too large", false);
  std::vector<unsigned char> answer;
  const int result = acceptor_->step(data.key, data.data, answer);
  // data travels both ways: the answer replaces the client's token, and the message and ticket
  // that came in are cleared, so a refused or unfinished leg does not return a ticket that was in
  // the request.
  data.data = std::move(answer);
  data.responseMessage.clear();
  data.ticket = KYRTicket();
  note.value("result", result);
  if (result == 2) {
    const Catalogue::Domain domain = catalogue_.domain();
    // The user proved by the acceptor goes before the catalogue's. ScriptedDomainAcceptor does not
    // override signedInUser, so with it the catalogue's user signs in.
    const std::wstring proved = acceptor_->signedInUser(data.key);
    data.ticket = context_.state.issue(dnsName, domain.environment, proved.empty() ? domain.username : proved);
    // A ticket of a domain sign-in says so: the client repeats the domain sign-in to refresh it.
    data.ticket.useAD = true;
    note.ticketUsed = ticketFingerprint(data.ticket.ticketHash);
  } else if (result != 1) {
    data.responseMessage = L"the domain sign-in is refused";
  }
  return result;
}

}  // namespace kyrstandin
