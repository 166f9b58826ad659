#pragma once

// The two ways a project names the client library: the older storage project lists it in its "References"
// stream; the ".velmo" text project holds its folder as a quoted path.

#include <string>

namespace kyrtools {
namespace reference {

// Longest line read from a "References" stream or a version file; longer lines come in pieces.
constexpr size_t kMaxReferenceLine = 511;

// The client library's project in a "References" stream.
extern const wchar_t kLibraryProjectId[];

// Finds the client library's reference in the storage project at `projectPath` and resolves it against
// the project's folder: `folder` and `file` of the referenced library project. False when the project or
// its "References" stream cannot be opened, the reference is missing, resolves to nothing, or would lie
// outside `root` (the application's folder).
bool findLibraryReference(const std::wstring& projectPath, const std::wstring& root, std::wstring& folder,
                          std::wstring& file);

// Rewrites every quoted path to the client library inside the text project at `projectPath` to the quoted
// `quotedFolder` (taken literally). Line ends are read as CR LF or LF and written as CR LF; the project is
// replaced whole, never left half written. Returns the number of paths replaced, -1 when the project
// cannot be read or written, or the substitution's negative status.
int substituteLibraryPath(const std::wstring& projectPath, const std::string& quotedFolder);

}  // namespace reference
}  // namespace kyrtools
