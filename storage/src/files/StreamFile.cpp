/*
 * Gives a storage stream the manner of a C FILE: open by mode letters, move lines or blocks,
 * print, seek, close. Opening settles one text mode for the handle, from the letters or from a
 * byte order mark in the data, and the text calls convert by it. Line reading goes through the
 * handle's buffer, where position and fill bound the unread part; writes and block reads go
 * straight to the stream. Closing frees the handle with its stream and leaves the storage alone.
 */
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cwchar>
#include <string_view>

#include "StreamFileInternals.h"
#include "common/TextConversion.h"
#include "storage/StorageUtils.h"

namespace Storage {

namespace {

constexpr size_t kPutsPiece = 1024;
constexpr size_t kPrintfLimit = 2048;
constexpr size_t kNarrowName = 256;
constexpr size_t kNarrowMode = 16;

bool Has(const std::wstring& text, wchar_t letter) { return text.find(letter) != std::wstring::npos; }

// A short write counts as failure, so true means the stream took all the bytes. An empty block
// succeeds without a call to the stream.
bool WriteAll(StreamFile* file, const void* data, size_t count) {
  if (count == 0) return true;
  uint64_t written = 0;
  const StorageResult result = file->stream->Write(data, static_cast<uint32_t>(count), written);
  if (StgFailed(result)) return false;
  return written == count;
}

}  // namespace

void AppendUtf16(const wchar_t* text, std::string& out) {
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (const wchar_t* p = text; *p != 0; ++p) {
    const uint32_t c = static_cast<uint32_t>(*p);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // U+1F600 leaves 0xF600 after the subtraction: the top bits 0x3D give 0xD83D, the low ten
      // bits 0x200 give 0xDE00, stored as 3D D8 00 DE. Where wchar_t has 16 bits, pairs already in
      // the text pass through the other branch unchanged.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c & 0xFFFF);
    }
  }
}

StreamFile* StreamFileOpen(IBaseStorage* storage, const std::wstring& name, const std::wstring& mode) {
  if (storage == nullptr) return nullptr;
  const bool w = Has(mode, L'w'), r = Has(mode, L'r'), b = Has(mode, L'b'), t = Has(mode, L't'), u = Has(mode, L'u');
  // At most one of b, t and u may appear, and r or w must: "rb" passes, "b" and "wbt" do not. The
  // order of the letters does not matter.
  if (int(b) + int(t) + int(u) > 1 || (!r && !w)) return nullptr;
  if (r && w && (t || u)) return nullptr;
  auto file = std::make_unique<StreamFile>();
  file->storage = storage;
  SetLastSystemError(0);
  StorageResult result;
  if (r && w) {
    file->mode = StreamFileBinary;
    result = storage->OpenStream(name, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, file->stream);
  } else if (w) {
    file->mode = b ? StreamFileBinary : u ? StreamFileUnicode : StreamFileAnsi;
    result = storage->CreateStream(name, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, file->stream);
    if (Succeeded(result) && u) {
      static const unsigned char mark[2] = {0xFF, 0xFE};
      if (!WriteAll(file.get(), mark, 2)) return nullptr;
    }
  } else {
    result = storage->OpenStream(name, STGM_SHARE_EXCLUSIVE, file->stream);
    if (Succeeded(result)) {
      if (b) {
        file->mode = StreamFileBinary;
      } else {
        unsigned char head[2];
        uint64_t read = 0;
        // After a match the stream stays behind the mark, so the first line starts with text. Data
        // of fewer than two bytes, or without the mark, is read again from the start in the other
        // text mode.
        if (Succeeded(file->stream->Read(head, 2, read)) && read == 2 && head[0] == 0xFF && head[1] == 0xFE) {
          file->mode = StreamFileUnicode;
        } else {
          file->mode = StreamFileAnsi;
          result = file->stream->Seek(0, 0);
        }
      }
    }
  }
  if (StgFailed(result)) return nullptr;
  return file.release();
}

StreamFile* StreamFileOpenA(IBaseStorage* storage, const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  std::wstring wideName, wideMode;
  try {
    wideName = Common::localToWide(name);
    wideMode = Common::localToWide(mode);
  } catch (const Common::CharSetConverter::Exception&) {
    return nullptr;
  }
  if (wideName.size() > kNarrowName || wideMode.size() > kNarrowMode) return nullptr;
  return StreamFileOpen(storage, wideName, wideMode);
}

void StreamFileClose(StreamFile* file) { delete file; }

wchar_t* StreamFileGets(wchar_t* buffer, int size, StreamFile* file) {
  // A size of 1 would leave room for the terminator alone. Position -1 lasts until StreamFileSeek,
  // so calls after the end return null without touching the stream.
  if (file == nullptr || buffer == nullptr || size <= 1 || file->position == -1) return nullptr;
  const bool unicode = file->mode == StreamFileUnicode;
  int stored = 0;
  // One place is kept for the terminator: size 5 takes at most 4 characters, and the next call
  // goes on with the rest of the line.
  while (stored < size - 1) {
    if (file->position >= file->fill) {
      // Refilled until a read brings nothing: a short read alone does not prove the end of the data.
      uint64_t read = 0;
      const StorageResult result = file->stream->Read(file->buffer, kStreamFileBuffer, read);
      if (StgFailed(result) || read == 0) {
        file->fill = 0;
        file->position = -1;
        break;
      }
      file->fill = static_cast<int32_t>(read);
      file->position = 0;
    }
    uint32_t c = file->buffer[file->position++];
    if (unicode && file->position < file->fill) c |= static_cast<uint32_t>(file->buffer[file->position++]) << 8;
    // Carriage returns are dropped wherever they stand and take no place in the caller's buffer:
    // a, b, 13, 10 arrives as a, b, 10.
    if (c == 13) continue;
    buffer[stored++] = static_cast<wchar_t>(c);
    if (c == 10) break;
  }
  buffer[stored] = 0;
  // A last line without a line feed is still returned; the call after it finds nothing to store
  // and gives null.
  return stored == 0 ? nullptr : buffer;
}

// The result counts characters in StreamFileAnsi mode and bytes in the others, so "abc" gives 3 or
// 6. A binary handle gets UTF-16 just as a Unicode one does, and empty text gives 1 with nothing
// written.
int StreamFilePuts(const wchar_t* text, StreamFile* file) {
  if (file == nullptr || text == nullptr) return -1;
  const size_t length = std::wcslen(text);
  if (length == 0) return 1;
  if (file->mode == StreamFileAnsi) {
    // Written piece by piece, as the bounded conversion did: a piece that fails leaves the ones before it.
    const std::wstring_view whole(text, length);
    for (size_t at = 0; at < length; at += kPutsPiece) {
      std::string bytes;
      try {
        bytes = Common::wideToLocal(whole.substr(at, kPutsPiece));
      } catch (const Common::CharSetConverter::Exception&) {
        return -1;
      }
      if (!WriteAll(file, bytes.data(), bytes.size())) return -1;
    }
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
  }
  std::string units;
  AppendUtf16(text, units);
  if (!WriteAll(file, units.data(), units.size())) return -1;
  return static_cast<int>(std::min<size_t>(units.size(), INT_MAX));
}

int StreamFilePrintf(StreamFile* file, const wchar_t* format, ...) {
  if (file == nullptr || format == nullptr) return -1;
  wchar_t text[kPrintfLimit];
  va_list arguments;
  va_start(arguments, format);
  // Unlike vsnprintf, vswprintf does not report the length it would have needed: text that does
  // not fit with its terminator gives a negative result.
  const int n = std::vswprintf(text, kPrintfLimit, format, arguments);
  va_end(arguments);
  // Longer text is cut to the limit rather than lost.
  if (n < 0) text[kPrintfLimit - 1] = 0;
  return StreamFilePuts(text, file);
}

size_t StreamFileRead(void* data, size_t size, size_t count, StreamFile* file, StorageResult* status) {
  if (status != nullptr) *status = S_OK;
  if (file == nullptr || size == 0 || count == 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  // The stream takes a 32-bit count, so 65536 elements of 65536 bytes, 2^32 in all, are refused.
  // The division catches a product that wrapped even in 64 bits.
  if (bytes > UINT32_MAX || bytes / size != count) return 0;
  uint64_t read = 0;
  const StorageResult result = file->stream->Read(data, static_cast<uint32_t>(bytes), read);
  if (status != nullptr) *status = result;
  StgFailed(result);
  // Only whole elements count: 10 bytes read with size 4 give 2.
  return static_cast<size_t>(read / size);
}

size_t StreamFileWrite(const void* data, size_t size, size_t count, StreamFile* file, StorageResult* status) {
  if (status != nullptr) *status = S_OK;
  if (file == nullptr || size == 0 || count == 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (bytes > UINT32_MAX || bytes / size != count) return 0;
  uint64_t written = 0;
  const StorageResult result = file->stream->Write(data, static_cast<uint32_t>(bytes), written);
  if (status != nullptr) *status = result;
  StgFailed(result);
  return static_cast<size_t>(written / size);
}

int64_t StreamFileSize(StreamFile* file) {
  if (file == nullptr) return -1;
  uint64_t size = 0;
  if (StgFailed(file->stream->GetSize(size))) return -1;
  return static_cast<int64_t>(size);
}

StorageResult StreamFileSeek(StreamFile* file, int64_t offset, int origin) {
  if (file == nullptr) return E_FAIL;
  // Emptying the buffer makes the next StreamFileGets read from the new place instead of serving
  // old bytes, and it lifts the end mark -1.
  file->fill = 0;
  file->position = 0;
  return file->stream->Seek(offset, origin);
}

wchar_t StreamFileModeLetter(StreamFile* file) {
  if (file == nullptr) return 0;
  switch (file->mode) {
    case StreamFileAnsi: return L't';
    case StreamFileUnicode: return L'u';
    default: return L'b';
  }
}

}  // namespace Storage
