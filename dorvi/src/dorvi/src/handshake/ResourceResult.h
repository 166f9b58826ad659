#pragma once

#include <cstdint>
#include <string>

namespace DORVI {

// The outcome of a handshake or of a resource resolution. Status 0 accepted (`text` = encoding), 1 redirect
// (`text` = URI), 2 accepted for a process still to be started (`text` = its cookie); every other status
// is a refusal whose `text` is the reason. `code` is the error code sent to the peer; 0 sends the status.
struct ResourceResult {
  int32_t status = 0;
  std::string text;
  int32_t code = 0;
};

}  // namespace DORVI
