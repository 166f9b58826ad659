/*
 * Carries out the shared helpers, each with its own way of failing: fail raises a
 * DORVI::UserException, authorizationsOf lets the JSON library's exceptions through, and
 * readFixtureFile throws std::invalid_argument. authorizationsNote writes the same three field
 * names that authorizationsOf reads, so a rename has to be made in both.
 */
#include "Basics.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "DORVI/Exception.h"

namespace kyrstandin {

void fail(int code, const char* text) { throw DORVI::UserException(code, text, false); }

int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<velmokyr::authentication::KYREntityAuthorization> authorizationsOf(const nlohmann::json& list) {
  std::vector<velmokyr::authentication::KYREntityAuthorization> out;
  for (const auto& entry : list) {
    velmokyr::authentication::KYREntityAuthorization auth;
    auth.entity = entry.at("entity").get<int32_t>();
    auth.authorization = entry.at("authorization").get<int32_t>();
    auth.deny = entry.value("deny", false);
    out.push_back(auth);
  }
  return out;
}

nlohmann::json authorizationsNote(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : list) {
    out.push_back({{"entity", entry.entity}, {"authorization", entry.authorization}, {"deny", entry.deny}});
  }
  return out;
}

std::shared_ptr<const std::string> readFixtureFile(const std::string& folder, const std::string& name,
                                                   int64_t maxBytes) {
  // Judged by the text alone, before the disk is touched, so a harmless name with two dots in a
  // row is refused too.
  if (name.find("..") != std::string::npos || name.empty() || name[0] == '/') {
    throw std::invalid_argument("a fixture's file is named inside its folder: " + name);
  }
  const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  auto content = std::make_shared<std::string>();
  char buffer[65536];
  // The last read usually falls short and fails, and gcount saves its bytes: 70000 bytes arrive as
  // 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content->append(buffer, static_cast<size_t>(in.gcount()));
    // Checked after each piece, so an oversized file is dropped early; exactly maxBytes still
    // passes.
    if (static_cast<int64_t>(content->size()) > maxBytes) throw std::invalid_argument(path + " is too large");
  }
  return content;
}

}  // namespace kyrstandin
