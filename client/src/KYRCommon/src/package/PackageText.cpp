/*
 * Turns the raw bytes of package streams and files into text, key/value maps and file lists, and
 * checks the paths found in them. Bytes are first read whole, up to a size limit, then decoded
 * once by LineReader, which parseHeader and parseFileList use up line by line. A reader only moves
 * forward, so a second pass needs a new one. Failures come back as false or as an empty result.
 */
#include "package/PackageText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cwchar>
#include <memory>

#include "common/CharSetConverter.h"
#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"
#include "storage/IBaseStorage.h"

namespace kyrtools {
namespace package {

namespace {

bool startsWith(const std::string& bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

// Text that does not decode reads as no text: a damaged header or list then fails like a missing one.
std::wstring decode(const std::string& bytes) {
  const char* set = "UTF-8";
  size_t skip = 0;
  // The mark is skipped as well as read, so that it does not become part of the first key or
  // number.
  if (startsWith(bytes, "\xEF\xBB\xBF", 3)) {
    skip = 3;
  } else if (startsWith(bytes, "\xFF\xFE", 2)) {
    set = "UTF-16LE";
    skip = 2;
  } else if (startsWith(bytes, "\xFE\xFF", 2)) {
    set = "UTF-16BE";
    skip = 2;
  }
  Common::CharSetConverter converter;
  std::wstring text;
  if (!converter.open(set, "WCHAR_T")) return text;
  try {
    converter.convert(bytes.substr(skip), text);
  } catch (const Common::CharSetConverter::Exception&) {
    text.clear();
  }
  return text;
}

void trimTrailing(std::wstring& text, const wchar_t* cut) {
  const size_t end = text.find_last_not_of(cut);
  // A text made up only of cut characters becomes empty.
  text.erase(end == std::wstring::npos ? 0 : end + 1);
}

}  // namespace

LineReader::LineReader(const std::string& bytes) : text_(decode(bytes)) {}

bool LineReader::readLine(std::wstring& line) {
  line.clear();
  if (position_ >= text_.size()) return false;
  // The length limit can end a piece without a line feed; the next call goes on from position_.
  while (position_ < text_.size() && line.size() < kMaxLineRead) {
    const wchar_t c = text_[position_++];
    if (c == L'\r') {
      if (position_ < text_.size() && text_[position_] == L'\n') ++position_;
      line.push_back(L'\n');
      break;
    }
    line.push_back(c);
    if (c == L'\n') break;
  }
  return true;
}

bool readStreamBytes(Storage::IBaseStorage& storage, const std::wstring& name, std::string& bytes) {
  bytes.clear();
  std::unique_ptr<Storage::IBaseStream> stream;
  if (Storage::Failed(storage.OpenStream(name, Storage::STGM_READ | Storage::STGM_SHARE_EXCLUSIVE, stream))) {
    return false;
  }
  uint64_t size = 0;
  // The size is checked before the buffer is allocated, so a damaged length cannot ask for huge
  // memory.
  if (Storage::Failed(stream->GetSize(size)) || size > kMaxPackageText) return false;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    uint64_t read = 0;
    const auto want = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, Storage::kCopyChunkSize));
    if (Storage::Failed(stream->Read(&bytes[done], want, read))) return false;
    // A stream that ends before its stated size is no error; the text is cut to what arrived.
    if (read == 0) break;
    done += static_cast<size_t>(read);
  }
  bytes.resize(done);
  return true;
}

bool readFileBytes(const std::string& path, std::string& bytes) {
  Common::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A failed open needs no test here, because readDescriptorBytes refuses a negative descriptor.
  return readDescriptorBytes(file.get(), bytes);
}

bool readDescriptorBytes(int fd, std::string& bytes) {
  bytes.clear();
  struct stat status {};
  // Only regular files are read: a pipe or device could block or never end.
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // The limit is applied to the bytes that really arrive, so a file growing during the read is
    // caught too. On failure, bytes may hold a part of the text.
    if (bytes.size() + static_cast<size_t>(n) > kMaxPackageText) return false;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string utf8OrEmpty(const std::wstring& text) {
  try {
    return KYRCommon::wideStringToUtf8(text);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::vector<std::string> packagePathComponents(const std::wstring& path) {
  std::vector<std::string> parts;
  std::wstring part;
  bool bad = path.empty() || path.front() == L'/' || path.front() == L'\\' ||
             (path.size() >= 2 && path[1] == L':');
  // The loop runs one step past the last character so that the final component is closed like the
  // others. "sub\a.txt" gives "sub" and "a.txt", while "sub//a" and "sub/" hold an empty component
  // and give nothing.
  for (size_t i = 0; !bad && i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'/' || path[i] == L'\\') {
      if (part.empty() || part == L"." || part == L"..") {
        bad = true;
        break;
      }
      std::string bytes = utf8OrEmpty(part);
      if (bytes.empty()) {
        bad = true;
        break;
      }
      parts.push_back(std::move(bytes));
      part.clear();
    } else if (path[i] == L'\0') {
      // A null character would end the name early once it is passed to a system call as a C
      // string.
      bad = true;
    } else {
      part.push_back(path[i]);
    }
  }
  if (bad) parts.clear();
  return parts;
}

bool writeAllBytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Adds to the map without clearing it. "  Time : 42 " gives key "Time" and value "42"; colons
// after the first stay in the value.
void parseHeader(LineReader& reader, HeaderMap& header) {
  std::wstring line;
  while (reader.readLine(line)) {
    const size_t start = line.find_first_not_of(L' ');
    if (start == std::wstring::npos) continue;
    const size_t colon = line.find(L':', start);
    if (colon == std::wstring::npos) continue;
    std::wstring key = line.substr(start, colon - start);
    trimTrailing(key, L" ");
    const size_t valueStart = line.find_first_not_of(L' ', colon + 1);
    std::wstring value = valueStart == std::wstring::npos ? std::wstring() : line.substr(valueStart);
    trimTrailing(value, L" \n");
    if (key.empty() || value.empty()) continue;
    header[key] = value;
  }
}

// The lines "3 d 0" and "sub" give entry 3, a folder with path "sub". A kind other than d or r is
// an ordinary file. A blank line where an entry should start does not scan and fails the list,
// leaving the earlier entries in place.
bool parseFileList(LineReader& reader, std::vector<PackageEntry>& entries) {
  entries.clear();
  std::wstring line;
  while (reader.readLine(line)) {
    PackageEntry entry;
    wchar_t kind = 0;
    if (std::swscanf(line.c_str(), L"%d %lc %lld", &entry.number, &kind, &entry.size) != 3) return false;
    entry.folder = kind == L'd';
    entry.readOnlyKind = kind == L'r';
    if (!reader.readLine(entry.path)) return false;
    if (!entry.path.empty() && entry.path.back() == L'\n') entry.path.pop_back();
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace package
}  // namespace kyrtools
