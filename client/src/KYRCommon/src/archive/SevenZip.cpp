#include "archive/SevenZip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"

namespace KYRCommon {
namespace {

// The error text of the last call, shared by the process as the callers expect.
char g_lastError[1024];

// Longest output path, in characters, that an entry may make.
constexpr size_t kMaxOutputPath = 2047;

constexpr const char* kCannotOpenInput = "can not open input file";
constexpr const char* kCannotOpenOutput = "can not open output file";
constexpr const char* kCannotWriteOutput = "can not write output file";
constexpr const char* kCannotCloseOutput = "can not close output file";
constexpr const char* kUnsupported = "decoder doesn't support this archive";
constexpr const char* kNoMemory = "can not allocate memory";
constexpr const char* kCrcError = "CRC error";
constexpr const char* kUnknownError = "Unknown error";

// Ends the extraction with a message; caught at the top of the call.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// libarchive, loaded at the first extraction rather than with the program: it brings its own compression
// and text libraries, whose loading a program that finds its archives already unpacked would pay at every
// start. Loaded once for the process and never unloaded.
#define KYR_LIBARCHIVE_FUNCTIONS(X)                                                                            \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_format_7zip) X(archive_read_open_fd)          \
  X(archive_read_next_header) X(archive_read_data_block) X(archive_errno) X(archive_error_string)              \
  X(archive_entry_pathname_w) X(archive_entry_filetype) X(archive_entry_hardlink_w) X(archive_entry_symlink_w) \
  X(archive_entry_perm)

struct LibArchive {
#define KYR_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  KYR_LIBARCHIVE_FUNCTIONS(KYR_LIBARCHIVE_MEMBER)
#undef KYR_LIBARCHIVE_MEMBER
  // Why it could not be loaded; empty when every function is there.
  std::string failure;

  LibArchive() {
    void* library = ::dlopen(KYR_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* text = ::dlerror();
      failure = std::string("can not load ") + KYR_LIBARCHIVE_SONAME;
      if (text != nullptr) failure += std::string(": ") + text;
      return;
    }
#define KYR_LIBARCHIVE_BIND(name) bind(library, name, #name);
    KYR_LIBARCHIVE_FUNCTIONS(KYR_LIBARCHIVE_BIND)
#undef KYR_LIBARCHIVE_BIND
  }

  template <class Function>
  void bind(void* library, Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr && failure.empty())
      failure = std::string("can not find ") + name + " in " + KYR_LIBARCHIVE_SONAME;
  }
};
#undef KYR_LIBARCHIVE_FUNCTIONS

// The loaded library; a library that cannot be loaded ends the extraction.
const LibArchive& libarchive() {
  static const LibArchive loaded;
  if (!loaded.failure.empty()) fail(loaded.failure);
  return loaded;
}

// libarchive's failure as one of the texts the callers know.
[[noreturn]] void failFromArchive(struct archive* reader) {
  if (libarchive().archive_errno(reader) == ENOMEM) fail(kNoMemory);
  const char* text = libarchive().archive_error_string(reader);
  const std::string detail = text != nullptr ? text : "";
  if (detail.find("CRC") != std::string::npos) fail(kCrcError);
  if (detail.find("No memory") != std::string::npos || detail.find("allocate") != std::string::npos) fail(kNoMemory);
  if (detail.find("nsupported") != std::string::npos || detail.find("not supported") != std::string::npos) {
    fail(kUnsupported);
  }
  fail(kUnknownError);
}

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool hasDriveLetter(const std::wstring& part) {
  return part.size() >= 2 && part[1] == L':' &&
         ((part[0] >= L'a' && part[0] <= L'z') || (part[0] >= L'A' && part[0] <= L'Z'));
}

// The parts of an entry name ("/" and "\" both separate, empty and "." parts drop out); false when the name
// would leave the output folder.
bool splitEntryName(const std::wstring& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || isSeparator(name[0])) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    const std::wstring part = name.substr(start, end - start);
    if (part == L"..") return false;
    if (parts.empty() && start == 0 && hasDriveLetter(part)) return false;
    if (!part.empty() && part != L".") parts.push_back(wideStringToUtf8(part));
    start = end + 1;
  }
  return true;
}

// A link at `depth` folders below the output folder may climb at most that many levels, and only before its
// first name: then every link it passes through obeys the same rule and resolution stays inside.
bool safeLinkTarget(const std::string& target, size_t depth) {
  if (target.empty() || target[0] == '/' || target.find('\\') != std::string::npos) return false;
  bool named = false;
  size_t climbs = 0;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (named || ++climbs > depth) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = end + 1;
  }
  return true;
}

class Extraction {
public:
  Extraction(const SevenZipLimits& limits, const std::wstring& folder)
      : limits_(limits), folder_(folder), umask_(currentUmask()) {
    root_.reset(::open(wideStringToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  void run(struct archive* reader, const wchar_t* entryName) {
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int status = libarchive().archive_read_next_header(reader, &entry);
      if (status == ARCHIVE_EOF) return;
      if (status < ARCHIVE_WARN) failFromArchive(reader);
      const wchar_t* stored = libarchive().archive_entry_pathname_w(entry);
      if (stored == nullptr) fail(kUnknownError);
      std::wstring name(stored);
      const mode_t type = libarchive().archive_entry_filetype(entry);
      // The reader marks folders with a trailing "/" that the archive does not store.
      if (type == AE_IFDIR && name.size() > 1 && name.back() == L'/') name.pop_back();
      if (entryName != nullptr && name != entryName) continue;
      if (++entries_ > limits_.maxEntries) {
        fail("the archive holds more than " + std::to_string(limits_.maxEntries) + " entries");
      }
      extractEntry(reader, entry, name, type);
    }
  }

private:
  void extractEntry(struct archive* reader, struct archive_entry* entry, const std::wstring& name, mode_t type) {
    const std::string shown = wideStringToUtf8ForLog(name);
    std::vector<std::string> parts;
    if (!splitEntryName(name, parts)) fail("entry '" + shown + "' would be written outside the output folder");
    if (libarchive().archive_entry_hardlink_w(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      fail("entry '" + shown + "' is of a kind that is not extracted");
    }
    if (folder_.size() + 1 + name.size() > kMaxOutputPath) fail(kUnknownError);
    const bool isFolder = type == AE_IFDIR;
    if (parts.empty()) {
      if (isFolder) return;
      fail(kCannotOpenOutput);
    }

    Common::Descriptor parent = openParent(parts, shown, isFolder);
    if (parent.get() < 0) return;  // a folder entry whose parent could not be made: ignored
    const std::string& leaf = parts.back();
    if (isFolder) {
      ::mkdirat(parent.get(), leaf.c_str(), 0777);
      return;
    }
    if (type == AE_IFLNK) {
      const wchar_t* target = libarchive().archive_entry_symlink_w(entry);
      const std::string text = target != nullptr ? wideStringToUtf8(target) : "";
      if (!safeLinkTarget(text, parts.size() - 1)) {
        fail("entry '" + shown + "' is a symbolic link leading outside the output folder");
      }
      removeExisting(parent.get(), leaf);
      if (::symlinkat(text.c_str(), parent.get(), leaf.c_str()) != 0) fail(kCannotOpenOutput);
      return;
    }
    writeFile(reader, parent.get(), leaf, libarchive().archive_entry_perm(entry));
  }

  // The folder that holds the entry's last part, made on the way; never reached through a symbolic link.
  // -1 when a part cannot be made or opened and the entry is a folder; for a file that ends the call.
  Common::Descriptor openParent(const std::vector<std::string>& parts, const std::string& shown, bool isFolder) {
    if (root_.get() < 0) {
      if (isFolder) return Common::Descriptor();
      fail(kCannotOpenOutput);
    }
    Common::Descriptor current(::dup(root_.get()));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      ::mkdirat(current.get(), parts[i].c_str(), 0777);
      Common::Descriptor next(
          ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        struct stat st {};
        if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          fail("entry '" + shown + "' would be written through a symbolic link");
        }
        if (isFolder) return Common::Descriptor();
        fail(kCannotOpenOutput);
      }
      current = std::move(next);
    }
    return current;
  }

  // An existing file is replaced by a new one, never written through: a link there cannot redirect the data.
  // A read-only file stays and fails the entry, as it would where the archive comes from.
  static void removeExisting(int parent, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) fail(kCannotOpenOutput);
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) fail(kCannotOpenOutput);
    if (::unlinkat(parent, leaf.c_str(), 0) != 0) fail(kCannotOpenOutput);
  }

  void writeFile(struct archive* reader, int parent, const std::string& leaf, mode_t permissions) {
    removeExisting(parent, leaf);
    Common::Descriptor file(
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) fail(kCannotOpenOutput);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int status = libarchive().archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      // The reader reports a file whose data does not match its checksum as a warning only.
      if (status != ARCHIVE_OK) failFromArchive(reader);
      if (size > limits_.maxBytes - bytes_) {
        fail("the archive's content exceeds " + std::to_string(limits_.maxBytes) + " bytes");
      }
      bytes_ += size;
      const char* data = static_cast<const char*>(block);
      while (size > 0) {
        const ssize_t written = ::pwrite(file.get(), data, size, offset);
        if (written <= 0) {
          if (written < 0 && errno == EINTR) continue;
          fail(kCannotWriteOutput);
        }
        data += written;
        offset += written;
        size -= static_cast<size_t>(written);
      }
    }
    // Permission bits only: set-uid, set-gid and sticky bits are never taken from an archive.
    ::fchmod(file.get(), permissions & 0777 & ~umask_);
    if (::close(file.release()) != 0) fail(kCannotCloseOutput);
  }

  const SevenZipLimits& limits_;
  const std::wstring& folder_;
  const mode_t umask_;
  Common::Descriptor root_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
};

struct ReaderFree {
  void operator()(struct archive* reader) const { libarchive().archive_read_free(reader); }
};

}  // namespace

int extract7zArchive(const std::wstring& archive, const std::wstring& folder, const wchar_t* entryName) {
  return extract7zArchive(archive, folder, entryName, SevenZipLimits());
}

int extract7zArchive(const std::wstring& archive, const std::wstring& folder, const wchar_t* entryName,
                     const SevenZipLimits& limits) {
  g_lastError[0] = '\0';
  try {
    Common::Descriptor input(::open(wideStringToUtf8(archive).c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) fail(kCannotOpenInput);
    std::unique_ptr<struct archive, ReaderFree> reader(libarchive().archive_read_new());
    if (!reader) fail(kNoMemory);
    libarchive().archive_read_support_format_7zip(reader.get());
    if (libarchive().archive_read_open_fd(reader.get(), input.get(), 1 << 16) != ARCHIVE_OK) {
      failFromArchive(reader.get());
    }
    Extraction(limits, folder).run(reader.get(), entryName);
    return 0;
  } catch (const Failure& failure) {
    std::snprintf(g_lastError, sizeof g_lastError, "7z: %s", failure.message.c_str());
  } catch (const std::bad_alloc&) {
    std::snprintf(g_lastError, sizeof g_lastError, "7z: %s", kNoMemory);
  } catch (const std::exception&) {
    // A name that does not convert.
    std::snprintf(g_lastError, sizeof g_lastError, "7z: %s", kUnknownError);
  }
  return 1;
}

const char* last7zError() { return g_lastError; }

}  // namespace KYRCommon
