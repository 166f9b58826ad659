#pragma once

#include <cstdint>
#include <string>

// The value records of the KYR service interfaces that the helpers here read and write.
namespace velmokyr {

namespace server {

struct KeyValuePair {
  std::wstring key;
  std::wstring value;
  bool operator==(const KeyValuePair& o) const { return key == o.key && value == o.value; }
};

}  // namespace server

namespace authentication {

// Rights given to (or, with deny, taken from) one user, group or environment. `authorization` combines
// the right bits 1, 2 and 4; 0 gives no rights.
struct KYREntityAuthorization {
  int32_t entity = 0;
  int32_t authorization = 0;
  bool deny = false;
  bool operator==(const KYREntityAuthorization& o) const {
    return entity == o.entity && authorization == o.authorization && deny == o.deny;
  }
};

}  // namespace authentication
}  // namespace velmokyr
