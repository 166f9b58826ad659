#pragma once

// What several served services write the same way: a text handed over as a possibly null C string, and the
// journal's notes of a list of texts, of a user and of a project.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "Text.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/publishing/Services.h"

namespace kyrstandin {

// Null is the empty text.
inline std::wstring text(const wchar_t* value) { return value != nullptr ? value : L""; }

inline nlohmann::json textsNote(const std::vector<std::wstring>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : texts) out.push_back(toUtf8(item));
  return out;
}

inline nlohmann::json userNote(const velmokyr::authentication::KYRUser& user) {
  return {{"entity", user.entity}, {"environment", toUtf8(user.environment)}, {"username", toUtf8(user.username)}};
}

inline nlohmann::json projectNote(const velmokyr::publishing::KYRProject& project) {
  return {{"name", toUtf8(project.name)}, {"version", toUtf8(project.version)},
          {"serviceName", toUtf8(project.serviceName)}};
}

}  // namespace kyrstandin
