#pragma once

// The storage conversion exports: the outside converter "boxmill.exe" run on a storage file and waited for.
// The converter is the one beside the program that loaded the library (an absolute path, never a search
// of PATH or the current folder), started with an argument vector, so that no text of the model becomes
// a program name or an extra argument. Run on the modelling system's calling thread, which the converter
// blocks until it ends or its time is up.

#include <chrono>
#include <string>

namespace velmokyr {
namespace client {

// 1 when the converter ended with exit code 0; 0 otherwise, with the library-wide last error set.
int unpackIStorage(const char* archive);
int packIStorage(const char* folder);

// Runs the converter on `path` in `mode` ("disk" unpacks, "windows" packs). Throws DLLException 2000 for a
// path the converter must not be given (empty, or holding a double quote or a control character), and
// std::runtime_error when the converter cannot be started, ends with another exit code than 0, is ended by
// a signal, or runs longer than `limit` (then it is killed).
void runStorageConverter(const std::wstring& path, const char* mode, std::chrono::milliseconds limit);

// The converter's path, and the longest a conversion may run.
std::string storageConverterPath();
void setStorageConverterPath(const std::string& path);  // empty: the one beside the program
constexpr std::chrono::milliseconds kLongestConversion = std::chrono::hours(1);

}  // namespace client
}  // namespace velmokyr
