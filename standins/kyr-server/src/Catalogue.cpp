#include "Catalogue.h"

#include <sstream>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

bool groupsAdmit(const std::wstring& allowed, const std::vector<int32_t>& groups) {
  if (allowed.find_first_not_of(L" ,") == std::wstring::npos) return true;
  std::wistringstream list(allowed);
  std::wstring item;
  while (std::getline(list, item, L',')) {
    try {
      const int32_t group = std::stoi(item);
      for (int32_t mine : groups) {
        if (mine == group) return true;
      }
    } catch (const std::exception&) {
    }
  }
  return false;
}

}  // namespace

Catalogue::Catalogue(const nlohmann::json& seed, std::string archiveFolder) : archiveFolder_(std::move(archiveFolder)) {
  try {
    if (!seed.is_object()) throw std::invalid_argument("the fixture is not a JSON object");
    for (const auto& entry : seed.value("tunnels", nlohmann::json::array())) {
      if (tunnels_.size() >= kMaxTunnels) throw std::invalid_argument("too many tunnels");
      Tunnel tunnel;
      tunnel.id = entry.value("id", static_cast<int64_t>(tunnels_.size() + 1));
      tunnel.context = fromUtf8(entry.at("context").get<std::string>());
      tunnel.socketAddress = fromUtf8(entry.at("socketAddress").get<std::string>());
      tunnel.userGroups = fromUtf8(entry.value("userGroups", std::string()));
      tunnels_.push_back(std::move(tunnel));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("fixture: ") + e.what());
  }
}

std::vector<Catalogue::Tunnel> Catalogue::tunnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnels_;
}

std::wstring Catalogue::tunnelDestination(const std::wstring& context, const std::vector<int32_t>& groups) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Tunnel& tunnel : tunnels_) {
    if (tunnel.context != context) continue;
    if (!groupsAdmit(tunnel.userGroups, groups)) {
      throw DORVI::UserException(kNotAllowed, "the tunnel is not open to this user", false);
    }
    return tunnel.socketAddress;
  }
  throw DORVI::UserException(kNoSuchEntry, "no tunnel for this context path", false);
}

}  // namespace kyrstandin
