#pragma once

#include <string>

// The session's temporary folder inside the model folder: "KYRTemp-" followed by the session's I/O id, or
// by 8 upper-case hexadecimal digits of a new GUID without one.
struct TemporaryFolder {
  std::wstring name;
  std::wstring path;
};

// Names the folder and creates it with its missing parents (an existing one is used as it is). An I/O id
// that is not one plain folder name ("../x", "/abs", "a/b") is refused with std::runtime_error before
// anything is created; file-system failures are std::filesystem::filesystem_error naming "exists" or
// "create_directories" and the path.
TemporaryFolder createTemporaryFolder(const std::wstring& modelFolder, const std::wstring& ioSessionId);

// Logs "removing temporary folder '<path>'" and removes the folder with its content when it exists; a
// failure is logged at WARN and goes no further.
void removeTemporaryFolder(const std::wstring& path);
