#pragma once

// The rights a user has on a case file or folder by its authorization list, evaluated by the client core's
// one rule (KYRCommon's authorization words). Kept apart from the service records so that the rule's
// header and the generated records never meet in one file.

#include <cstdint>
#include <vector>

namespace SFS {

struct CaseRight {
  int32_t entity = 0;
  int32_t authorization = 0;  // right bits 1, 2 and 4
  bool deny = false;
};

// The evaluation value (KYRCommon::evaluateAuthorization): 8 when right 2 (write), 4 when right 4 (read).
// Entries without rights are skipped. Never throws.
int evaluateCaseRights(const std::vector<CaseRight>& list, int32_t user, const std::vector<int32_t>& groups);

}  // namespace SFS
