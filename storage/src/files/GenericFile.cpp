/*
 * Offers one set of C-style file calls over plain files, storage streams, gzip files on disk or in
 * a storage, and input streams. An open call stores the kind in the record's flags and the handle
 * beside it; later calls mask out the kind and cast the untyped handle to match, so the two must
 * be set together. GFclose releases the handle and resets the record. Names live in a fixed table
 * and error texts in one buffer, both static and shared by all records.
 */
#include "storage/GenericFile.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <istream>
#include <string>

#include "StreamFileInternals.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "common/SystemError.h"
#include "storage/FileUtils.h"
#include "storage/GzFile.h"
#include "storage/StorageUtils.h"

namespace Storage {

namespace {

constexpr int kNameSlots = 40;
constexpr size_t kNameSlotLength = 256;
constexpr size_t kErrorTextLength = 512;

// A slot is free when its first character is 0. Records point straight into this table, so it must
// not move or be reallocated while names are in use.
wchar_t nameTable[kNameSlots][kNameSlotLength];
// A high-water mark, not a count of open files: slots below it may be free again, and nothing
// lowers it.
int namesInUse = 0;
wchar_t errorText[kErrorTextLength];

uint32_t KindOf(const GenericFile* file) { return file->flags & GF_KIND_MASK; }

// A slot holding `name`, or null when the name is empty, too long for a slot, or the table is full.
wchar_t* RegisterName(const wchar_t* name) {
  // The terminator needs a place too, so the longest name that fits has 255 characters.
  if (name == nullptr || name[0] == 0 || std::wcslen(name) >= kNameSlotLength) return nullptr;
  if (namesInUse == 0) std::memset(nameTable, 0, sizeof nameTable);
  // The first free slot below the mark is taken before the mark rises. With 40 names registered
  // and slot 3 given back, the next name goes into slot 3; with none given back it is refused.
  int slot = 0;
  while (slot < namesInUse && nameTable[slot][0] != 0) ++slot;
  if (slot == namesInUse) {
    if (namesInUse == kNameSlots) return nullptr;
    ++namesInUse;
  }
  std::wcscpy(nameTable[slot], name);
  return nameTable[slot];
}

// Emptying the text is what frees the slot, so file->name must be null or point into nameTable. A
// pointer obtained earlier from GFname sees the text vanish, and later perhaps another file's
// name.
void FreeName(GenericFile* file) {
  if (file->name != nullptr) file->name[0] = 0;
  file->name = nullptr;
}

bool Has(const wchar_t* mode, wchar_t letter) { return mode != nullptr && std::wcschr(mode, letter) != nullptr; }

// Characters outside ASCII are dropped, and a null mode gives an empty string. Letters such as 'u'
// pass through to OpenPlainFile.
std::string NarrowMode(const wchar_t* mode) {
  std::string narrow;
  for (const wchar_t* p = mode; p != nullptr && *p != 0; ++p) {
    if (*p < 0x80) narrow += static_cast<char>(*p);
  }
  return narrow;
}

// Marks the record's kind and flags around an open; the handle, or null with no name.
void* Finish(GenericFile* file, uint32_t kind, const wchar_t* name, const wchar_t* mode, void* handle) {
  // Kind and GF_UNICODE are set even when the open failed: GFerrorText with code 0 reads the kind
  // to decide whose last error to fetch. GF_BINARY and the name follow only on success.
  file->flags = kind | (Has(mode, L'u') ? GF_UNICODE : 0);
  file->handle = handle;
  // The old name is overwritten, not freed, because the record may hold nothing meaningful yet. A
  // record that is still open must go through GFclose before it is used again, or its slot stays
  // taken.
  file->name = nullptr;
  if (handle == nullptr) return nullptr;
  if (Has(mode, L'b')) file->flags |= GF_BINARY;
  file->name = RegisterName(name);
  return handle;
}

FILE* DefaultOpener(const wchar_t* path, const wchar_t* mode, IBaseStorage*, GenericFile*) {
  if (path == nullptr) return nullptr;
  return OpenPlainFile(path, NarrowMode(mode).c_str());
}

// UTF-16LE lines of a plain file opened with "u", as the Windows runtime reads them.
wchar_t* GetsUtf16(wchar_t* buffer, int size, FILE* file) {
  // size counts wide characters including the terminator, so a buffer of one has no room for text.
  if (size <= 1) return nullptr;
  int stored = 0;
  while (stored < size - 1) {
    const int low = std::fgetc(file);
    if (low == EOF) break;
    const int high = std::fgetc(file);
    // A last odd byte at the file's end is taken as the low half of a unit whose high half is 0.
    uint32_t unit = static_cast<uint32_t>(low) | (high == EOF ? 0u : static_cast<uint32_t>(high) << 8);
    if (unit >= 0xD800 && unit < 0xDC00) {
      const int low2 = std::fgetc(file), high2 = std::fgetc(file);
      if (low2 != EOF && high2 != EOF) {
        const uint32_t second = static_cast<uint32_t>(low2) | static_cast<uint32_t>(high2) << 8;
        // A pair of units becomes one wide character: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
      }
    }
    // A carriage return is skipped wherever it stands and uses no room in the buffer.
    if (unit == 13) continue;
    buffer[stored++] = static_cast<wchar_t>(unit);
    // The line feed is stored before the loop ends, as fgets does, so a caller can tell a whole
    // line from a piece of one.
    if (unit == 10) break;
  }
  buffer[stored] = 0;
  return stored == 0 ? nullptr : buffer;
}

// A system or storage status's text, with the inserts filled; false when there is none for the code.
bool SystemText(int code, std::wstring& text) {
  // The storage's failure codes are negative as an int, so they have to be matched before the sign
  // test below turns such codes away.
  switch (code) {
    case E_FAIL: text = L"Unspecified error"; return true;
    case STG_E_FILENOTFOUND: text = L"%1 could not be found."; return true;
    case STG_E_ACCESSDENIED: text = L"Access Denied."; return true;
    case STG_E_SHAREVIOLATION: text = L"A share violation has occurred."; return true;
    case STG_E_FILEALREADYEXISTS: text = L"%1 already exists."; return true;
    default: break;
  }
  if (code <= 0) return false;
  const std::string narrow = Common::win32ErrorText(static_cast<unsigned>(code));
  // The 13 characters compared are the converter's sign that it has no message for the code.
  if (narrow.compare(0, 13, "Unknown error") == 0) return false;
  text = Common::utf8ToWide(narrow);
  return true;
}

}  // namespace

void* GFopen(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file) {
  return GFopenWith(name, mode, storage, file, DefaultOpener);
}

void* GFopenWith(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file,
                 GFPlainOpener opener) {
  if (file == nullptr) return nullptr;
  if (storage == nullptr) {
    // The opener is called only for a plain file with both name and mode. A missing one gives a
    // null handle, which still goes through Finish so that the record shows the kind that was
    // tried.
    FILE* handle = opener != nullptr && name != nullptr && mode != nullptr ? opener(name, mode, nullptr, file) : nullptr;
    return Finish(file, GF_PLAIN, name, mode, handle);
  }
  StreamFile* handle = name != nullptr && mode != nullptr ? StreamFileOpen(storage, name, mode) : nullptr;
  return Finish(file, GF_STREAM, name, mode, handle);
}

void* GFgzopen(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file) {
  if (file == nullptr) return nullptr;
  if (storage == nullptr) return Finish(file, GF_GZIP_FILE, name, mode, GzFileOpen(name, mode));
  return Finish(file, GF_GZIP_STREAM, name, mode, GzFileOpenInStorage(name, mode, storage));
}

// The record only borrows the stream: GFclose does not close or delete it, so it must outlive the
// record's use. With no name registered, GFname answers "Unknown Name".
void GFopenInputStream(GenericFile* file, std::istream* input) {
  if (file == nullptr) return;
  file->flags = GF_INPUT_STREAM;
  file->handle = input;
  file->name = nullptr;
}

void GFclose(GenericFile* file) {
  if (file == nullptr) return;
  if (file->handle != nullptr) {
    // An input stream falls to the default and is left open for its owner. Since the handle is
    // null afterwards, closing the record twice does no harm.
    switch (KindOf(file)) {
      case GF_PLAIN: std::fclose(static_cast<FILE*>(file->handle)); break;
      case GF_STREAM: StreamFileClose(static_cast<StreamFile*>(file->handle)); break;
      case GF_GZIP_FILE:
      case GF_GZIP_STREAM: GzFileClose(static_cast<GzFile*>(file->handle)); break;
      default: break;
    }
  }
  FreeName(file);
  file->flags = 0;
  file->handle = nullptr;
}

// Returns whole items, as fread does. Only plain files and storage streams fill *error; for the
// other kinds it stays 0 and a short count is the only sign.
size_t GFread(void* data, size_t size, size_t count, GenericFile* file, int* error) {
  if (error != nullptr) *error = 0;
  if (file == nullptr || file->handle == nullptr || size == 0 || count == 0) return 0;
  switch (KindOf(file)) {
    case GF_PLAIN: {
      auto* handle = static_cast<FILE*>(file->handle);
      const size_t items = std::fread(data, size, count, handle);
      // Reaching the end of the file also gives a short count, but without ferror, so *error stays
      // 0 then.
      if (error != nullptr && std::ferror(handle)) *error = errno;
      return items;
    }
    case GF_STREAM: {
      StorageResult status = S_OK;
      const size_t items = StreamFileRead(data, size, count, static_cast<StreamFile*>(file->handle), &status);
      if (error != nullptr) *error = Failed(status) ? status : 0;
      return items;
    }
    case GF_GZIP_FILE:
    case GF_GZIP_STREAM: {
      const uint64_t bytes = static_cast<uint64_t>(size) * count;
      // The gzip call takes an unsigned length and answers with an int, so a larger request is
      // turned away before anything is read. The product is formed in 64 bits to make this test
      // meaningful.
      if (bytes > INT32_MAX) return 0;
      const int got = GzFileRead(static_cast<GzFile*>(file->handle), data, static_cast<unsigned>(bytes));
      // Bytes become whole items: 25 bytes read with size 10 count as 2.
      return got <= 0 ? 0 : static_cast<size_t>(got) / size;
    }
    case GF_INPUT_STREAM: {
      auto* input = static_cast<std::istream*>(file->handle);
      input->read(static_cast<char*>(data), static_cast<std::streamsize>(size * count));
      return static_cast<size_t>(input->gcount()) / size;
    }
    default: return 0;
  }
}

size_t GFwrite(const void* data, size_t size, size_t count, GenericFile* file, int* error) {
  if (error != nullptr) *error = 0;
  if (file == nullptr || file->handle == nullptr || size == 0 || count == 0) return 0;
  switch (KindOf(file)) {
    case GF_PLAIN: {
      auto* handle = static_cast<FILE*>(file->handle);
      const size_t items = std::fwrite(data, size, count, handle);
      if (error != nullptr && std::ferror(handle)) *error = errno;
      return items;
    }
    case GF_STREAM: {
      StorageResult status = S_OK;
      const size_t items = StreamFileWrite(data, size, count, static_cast<StreamFile*>(file->handle), &status);
      if (error != nullptr) *error = Failed(status) ? status : 0;
      return items;
    }
    case GF_GZIP_FILE:
    case GF_GZIP_STREAM: {
      const uint64_t bytes = static_cast<uint64_t>(size) * count;
      if (bytes > INT32_MAX) return 0;
      const int put = GzFileWrite(static_cast<GzFile*>(file->handle), data, static_cast<unsigned>(bytes));
      return put <= 0 ? 0 : static_cast<size_t>(put) / size;
    }
    default: return 0;
  }
}

// The result depends on the kind: a plain file gives fseeko's status, an input stream gives 0, and
// the others pass on what their own seek returns.
int64_t GFseek(GenericFile* file, int64_t offset, int origin) {
  if (file == nullptr || file->handle == nullptr) return -1;
  switch (KindOf(file)) {
    case GF_PLAIN: return ::fseeko(static_cast<FILE*>(file->handle), offset, origin);
    case GF_STREAM: return StreamFileSeek(static_cast<StreamFile*>(file->handle), offset, origin);
    case GF_GZIP_FILE:
    case GF_GZIP_STREAM: return GzFileSeek(static_cast<GzFile*>(file->handle), offset, origin);
    case GF_INPUT_STREAM: {
      auto* input = static_cast<std::istream*>(file->handle);
      // A read that ran into the end leaves the fail bit set, and seekg would then not move;
      // clearing comes first.
      input->clear();
      input->seekg(offset, origin == 0 ? std::ios::beg : origin == 1 ? std::ios::cur : std::ios::end);
      return 0;
    }
    default: return -1;
  }
}

// Storage streams and input streams have nothing done here and report 0.
int GFflush(GenericFile* file) {
  if (file == nullptr || file->handle == nullptr) return 0;
  switch (KindOf(file)) {
    case GF_PLAIN: return std::fflush(static_cast<FILE*>(file->handle));
    case GF_GZIP_FILE:
    case GF_GZIP_STREAM: return GzFileFlush(static_cast<GzFile*>(file->handle), 2);
    default: return 0;
  }
}

wchar_t* GFgets(wchar_t* buffer, int size, GenericFile* file) {
  if (file == nullptr || file->handle == nullptr) return nullptr;
  switch (KindOf(file)) {
    case GF_PLAIN: {
      auto* handle = static_cast<FILE*>(file->handle);
      // The flag set at the open picks the decoder: UTF-16LE here, otherwise the C library's wide
      // reading, which follows the locale.
      if (file->flags & GF_UNICODE) return GetsUtf16(buffer, size, handle);
      return std::fgetws(buffer, size, handle);
    }
    case GF_STREAM: return StreamFileGets(buffer, size, static_cast<StreamFile*>(file->handle));
    default: return nullptr;
  }
}

// A 0 does not prove that text was written: a plain file opened without "u" and the kinds without
// line output drop the text and give 0 as well.
int GFputs(const wchar_t* text, GenericFile* file) {
  if (file == nullptr || file->handle == nullptr || text == nullptr) return 0;
  switch (KindOf(file)) {
    case GF_PLAIN: {
      if ((file->flags & GF_UNICODE) == 0) return 0;
      // Wide text in a "u" file is UTF-16LE, as the Windows build writes it.
      std::string units;
      AppendUtf16(text, units);
      auto* handle = static_cast<FILE*>(file->handle);
      return std::fwrite(units.data(), 1, units.size(), handle) == units.size() ? 0 : -1;
    }
    case GF_STREAM: return StreamFilePuts(text, static_cast<StreamFile*>(file->handle));
    default: return 0;
  }
}

wchar_t GFmodeLetter(GenericFile* file) {
  if (file == nullptr || file->handle == nullptr || KindOf(file) != GF_STREAM) return 0;
  return StreamFileModeLetter(static_cast<StreamFile*>(file->handle));
}

bool GFstorageInfo(GenericFile* file, int* isStorage, int* largeSize) {
  if (file == nullptr || file->handle == nullptr) return false;
  // Only GF_STREAM counts as storage. A gzip stream inside a storage reports isStorage 0 and
  // largeSize 1, like a file on disk.
  const bool stream = KindOf(file) == GF_STREAM;
  if (isStorage != nullptr) *isStorage = stream ? 1 : 0;
  if (largeSize != nullptr) {
    IBaseStorage* storage = stream ? static_cast<StreamFile*>(file->handle)->storage : nullptr;
    *largeSize = storage == nullptr || storage->SupportsLargeSize() ? 1 : 0;
  }
  return true;
}

const wchar_t* GFname(GenericFile* file) {
  if (file == nullptr) return L"";
  if (file->name == nullptr || file->name[0] == 0) return L"Unknown Name";
  return file->name;
}

void GFsetName(GenericFile* file, const wchar_t* name) {
  if (file == nullptr) return;
  // The old slot is emptied first, so name must not point into it. A name that does not fit leaves
  // the record without one.
  FreeName(file);
  file->name = RegisterName(name);
}

// With code 0 the last error is fetched according to the record's kind, so call this right after
// the failure, before another call changes it. The returned pointer is the shared buffer, which
// the next successful lookup overwrites.
const wchar_t* GFerrorText(GenericFile* file, int code) {
  if (code == 0) {
    if (file != nullptr && KindOf(file) == GF_STREAM) {
      code = *StgGetLastError();
    } else {
      // The system's last error wins; errno is consulted only when that is 0.
      code = LastSystemError() != 0 ? static_cast<int>(LastSystemError())
                                    : errno != 0 ? static_cast<int>(Common::win32ErrorFromErrno(errno)) : 0;
    }
    if (code == 0) return L"Unknown Error";
  }
  std::wstring text;
  // Without a text for the code the buffer keeps what it held.
  if (!SystemText(code, text)) return errorText;
  // Only %1 has a real value, the record's name; %2 and %3 become asterisks.
  const std::wstring inserts[3] = {file != nullptr ? GFname(file) : L"", L"*", L"*"};
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'3') {
      // The loop walks the template, not the output, so a file name that itself contains "%2" is
      // not expanded again.
      out += inserts[text[i + 1] - L'1'];
      ++i;
    } else {
      out += text[i];
    }
  }
  while (!out.empty() && (out.back() == L'\r' || out.back() == L'\n')) out.pop_back();
  // Cut to 511 characters to leave room for the terminator.
  out.resize(std::min(out.size(), kErrorTextLength - 1));
  std::wcscpy(errorText, out.c_str());
  return errorText;
}

}  // namespace Storage
