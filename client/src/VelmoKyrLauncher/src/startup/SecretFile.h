#pragma once

#include <cstddef>
#include <string>

namespace KYRLauncher {

// Reads a secret (a password, a ticket) that should not stand on the command line: from the file at `path`,
// or from the descriptor `input` (standard input) when `path` is "-". The file must be a regular file (not
// a link) of this user that nobody else may read or write (mode 0600 or stricter), and neither source may
// hold more than `maxBytes`. One line end at the end is dropped. False with `why` set when the secret was
// refused; the secret itself never appears in `why`.
bool readSecret(const std::string& path, int input, size_t maxBytes, std::string& secret, std::string& why);

}  // namespace KYRLauncher
