/*
 * Writes each entry that has rights as an authorization word and lets KYRCommon evaluate the
 * joined text.
 */
#include "cases/CaseRights.h"

#include <string>

#include "KYRCommon/TicketSupport.h"

namespace SFS {

int evaluateCaseRights(const std::vector<CaseRight>& list, int32_t user, const std::vector<int32_t>& groups) {
  std::wstring text;
  for (const auto& e : list) {
    if (e.authorization == 0) continue;
    const int a = e.authorization;
    // Authorization 5 passes true, false, true.
    KYRCommon::encodeAuthorizationWord(text, e.entity, (a & 4) != 0, (a & 2) != 0, (a & 1) != 0, e.deny);
  }
  return KYRCommon::evaluateAuthorization(text.c_str(), user, groups);
}

}  // namespace SFS
