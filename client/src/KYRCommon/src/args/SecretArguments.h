#pragma once

#include <string>
#include <vector>

#include "args/CommandLineArguments.h"

namespace KYRCommon {

// The arguments of `argv` (element 0 included) as a start-up log may show them: the argument that follows
// one equal to a secret option, and the part after "=" of an argument written "<secret option>=...", are
// replaced by `mask`. Every other argument passes Common::maskSecrets, so that a ticket in a URI's query
// or a password in its user information does not show either.
std::vector<std::wstring> maskSecretArguments(int argc, const wchar_t* const* argv,
                                              const std::vector<std::wstring>& secretOptions,
                                              const std::wstring& mask);

// Largest secret file read; a ticket is a few kilobytes.
constexpr size_t kMaxSecretFileSize = 64 * 1024;

// A secret handed over outside the command line, where other users cannot read it from the process list:
// the content of the file named by `fileOption` (UTF-8, line breaks and blanks at its end dropped) when
// that option has a value, else the environment variable `variable`. The variable is removed from the
// environment once read, so that processes started later do not inherit the secret. Empty when neither
// is given. Throws std::runtime_error "cannot read the file '<path>' named by <option>" for a file that
// cannot be read or is larger than kMaxSecretFileSize.
// Thread: reads and changes the environment; call at start-up, before other threads run.
std::wstring readSecretFromFileOrEnvironment(const CommandLineArguments& arguments, const std::wstring& fileOption,
                                             const char* variable);

}  // namespace KYRCommon
