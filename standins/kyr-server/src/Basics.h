#pragma once

// What the stand-in's books share: a refusal as the user exception the client is given, the clock their
// dates are kept in (whole seconds since the epoch), access lists as fixtures and the journal write them, and
// the files a fixture names.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmokyr/authentication/Records.h"

namespace kyrstandin {

[[noreturn]] void fail(int code, const char* text);
int64_t secondsNow();

// [{"entity": 42, "authorization": 7, "deny": false}, ...]; "deny" may be left out. nlohmann's exceptions
// for a list that does not read.
std::vector<velmokyr::authentication::KYREntityAuthorization> authorizationsOf(const nlohmann::json& list);
nlohmann::json authorizationsNote(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list);

// The bytes of a file the fixture names inside `folder` (the working folder when empty), at most `maxBytes`;
// std::invalid_argument for a name reaching outside the folder, a file that cannot be read or one too large.
std::shared_ptr<const std::string> readFixtureFile(const std::string& folder, const std::string& name,
                                                   int64_t maxBytes);

}  // namespace kyrstandin
