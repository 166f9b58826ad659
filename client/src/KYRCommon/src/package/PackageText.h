#pragma once

// The text layer of a packed application: its "Header" and file-list streams and the kept header file are
// short texts, read whole and then handed out line by line.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Storage {
class IBaseStorage;
}

namespace kyrtools {
namespace package {

// Longest text a package stream or kept header may hold before it is taken for damage, not read.
constexpr size_t kMaxPackageText = 64u * 1024 * 1024;
// Characters one line read delivers at most, its line feed included: a longer line comes out in pieces.
constexpr size_t kMaxLineRead = 511;

using HeaderMap = std::map<std::wstring, std::wstring>;

// Lines of a text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides the encoding, else UTF-8. Carriage
// return with line feed and a lone carriage return end a line as a line feed does. A line keeps its line
// feed; the last line of a text without a final line feed has none.
class LineReader {
public:
  explicit LineReader(const std::string& bytes);
  // False at the end of the text.
  bool readLine(std::wstring& line);

private:
  std::wstring text_;
  size_t position_ = 0;
};

// Reads a whole stream of the storage. False when it cannot be opened or read, or is longer than
// kMaxPackageText.
bool readStreamBytes(Storage::IBaseStorage& storage, const std::wstring& name, std::string& bytes);
// Reads a whole file (not through a symbolic link at its last component). False as for streams.
bool readFileBytes(const std::string& path, std::string& bytes);
// The same for an open regular file, read from its current position.
bool readDescriptorBytes(int fd, std::string& bytes);

// UTF-8 of a wide text; empty for a text UTF-8 cannot hold (a path that then names nothing).
std::string utf8OrEmpty(const std::wstring& text);

// The components (UTF-8) of a relative path inside a package, with either separator. Empty when the path
// could name anything outside its folder: a parent, the root, a drive, an empty or "." component.
std::vector<std::string> packagePathComponents(const std::wstring& path);

// Writes all bytes to the descriptor (again after a short write or an interruption). False on an error.
bool writeAllBytes(int fd, const char* data, size_t size);

// Key/value lines: leading blanks skipped, the key ends at the first colon (trailing blanks cut), the value
// follows it (leading blanks, trailing blanks and line feeds cut); lines without a key or a value are
// skipped, and the last line of a key wins.
void parseHeader(LineReader& reader, HeaderMap& header);

// One entry of a level's file list.
struct PackageEntry {
  int number = 0;
  long long size = 0;
  bool folder = false;
  bool readOnlyKind = false;
  std::wstring path;
};

// Reads a file list: per entry one line "<number> <kind> <size>" and one line with the path. False when an
// entry line does not scan or its path line is missing.
bool parseFileList(LineReader& reader, std::vector<PackageEntry>& entries);

}  // namespace package
}  // namespace kyrtools
