/*
 * Reads and writes gzip data over a stdio file or a storage stream, handling header and trailer
 * here and leaving only the raw deflate data to zlib. Open makes a GzFile that either reads or
 * writes, and the calls after it share its z_stream, status and byte counts. A writer compresses
 * into the output buffer, which goes to the adapter when it fills, on a flush and at close. A
 * reader inflates into the caller's memory, checks each member's trailer and then looks for a
 * further header. A successful open must end in GzFileClose, which writes the trailer.
 */
#include "storage/GzFile.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "GzFileInternals.h"
#include "PathText.h"
#include "storage/IBaseStorage.h"

namespace Storage {

namespace {

constexpr unsigned kBufferSize = 16384;
constexpr size_t kModeCopy = 80;
constexpr int kOsCode = 0x0B;
constexpr unsigned char kMagic[2] = {0x1F, 0x8B};

// Header flag bits.
constexpr int kHeaderCrc = 0x02;
constexpr int kExtraField = 0x04;
constexpr int kOrigName = 0x08;
constexpr int kComment = 0x10;
// A header with one of these bits set is refused, since it could carry a field that CheckHeader
// can't step over.
constexpr int kReserved = 0xE0;

// Every access to the underlying file goes through one of these.
class Adapter {
public:
  virtual ~Adapter() = default;
  // Bytes moved; `failed` is set when the file reported an error.
  virtual size_t read(void* buffer, size_t count, bool& failed) = 0;
  // Callers judge a write by its count alone: fewer bytes than asked is a failure even when
  // `failed` is unset.
  virtual size_t write(const void* buffer, size_t count, bool& failed) = 0;
  virtual int seek(int64_t offset, int origin) = 0;
  virtual int64_t tell() = 0;
  virtual int flush() = 0;
  virtual int close() = 0;
};

class StreamAdapter final : public Adapter {
public:
  explicit StreamAdapter(std::unique_ptr<IBaseStream> stream) : stream_(std::move(stream)) {}
  size_t read(void* buffer, size_t count, bool& failed) override {
    failed = false;
    if (count == 0) return 0;
    uint64_t done = 0;
    // The cast loses nothing, as callers pass at most kBufferSize or a length that was an
    // `unsigned` already.
    failed = Failed(stream_->Read(buffer, static_cast<uint32_t>(count), done));
    return static_cast<size_t>(done);
  }
  size_t write(const void* buffer, size_t count, bool& failed) override {
    failed = false;
    if (count == 0) return 0;
    uint64_t done = 0;
    failed = Failed(stream_->Write(buffer, static_cast<uint32_t>(count), done));
    return static_cast<size_t>(done);
  }
  int seek(int64_t offset, int origin) override { return Succeeded(stream_->Seek(offset, origin)) ? 0 : -1; }
  int64_t tell() override {
    uint64_t position = 0;
    return Succeeded(stream_->Tell(position)) ? static_cast<int64_t>(position) : 0;
  }
  int flush() override { return 0; }
  int close() override {
    // Dropping the sole owner is what closes the stream.
    stream_.reset();
    return 0;
  }

private:
  std::unique_ptr<IBaseStream> stream_;
};

class FileAdapter final : public Adapter {
public:
  explicit FileAdapter(FILE* file) : file_(file) {}
  ~FileAdapter() override {
    // Covers an Open that gives up after the file was attached; after close() the pointer is null
    // and nothing is closed twice.
    if (file_ != nullptr) ::fclose(file_);
  }
  size_t read(void* buffer, size_t count, bool& failed) override {
    const size_t done = ::fread(buffer, 1, count, file_);
    // A short count is normal at the end of the file, so it counts as an error only when ferror
    // agrees.
    failed = done < count && ::ferror(file_) != 0;
    return done;
  }
  size_t write(const void* buffer, size_t count, bool& failed) override {
    const size_t done = ::fwrite(buffer, 1, count, file_);
    failed = done < count && ::ferror(file_) != 0;
    return done;
  }
  int seek(int64_t offset, int origin) override { return ::fseeko(file_, offset, origin); }
  int64_t tell() override { return ::ftello(file_); }
  int flush() override { return ::fflush(file_); }
  int close() override {
    const int result = ::fclose(file_);
    // The stream is gone after fclose whatever it returned; only its error is kept.
    file_ = nullptr;
    return result;
  }

private:
  FILE* file_;
};

struct Mode {
  char kind = 0;
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  std::string copied;  // the letters handed to the underlying open
};

// Reads the letters from left to right, so the last of several kinds, levels or strategies wins.
// Digits, 'f' and 'h' are meant for zlib and are kept out of `copied`, which fopen gets. L"wb9"
// gives kind 'w', level 9 and "wb"; L"ab" also gives kind 'w', but "ab" makes fopen append.
// Without 'r', 'w' or 'a' the mode is refused.
bool ParseMode(const wchar_t* text, Mode& mode) {
  for (const wchar_t* p = text; *p != 0; ++p) {
    if (*p == L'r') mode.kind = 'r';
    if (*p == L'w' || *p == L'a') mode.kind = 'w';
    if (*p >= L'0' && *p <= L'9') {
      mode.level = *p - L'0';
    } else if (*p == L'f') {
      mode.strategy = Z_FILTERED;
    } else if (*p == L'h') {
      mode.strategy = Z_HUFFMAN_ONLY;
    } else if (mode.copied.size() < kModeCopy - 1 && *p < 0x80) {
      mode.copied += static_cast<char>(*p);
    }
  }
  return mode.kind != 0;
}

}  // namespace

struct GzFile {
  z_stream zs{};
  // The last zlib result, or Z_ERRNO for a failed file access. In a reader Z_STREAM_END means a
  // finished file, and Z_DATA_ERROR or Z_ERRNO stays until GzFileRewind clears it.
  int status = Z_OK;
  // Set once the file yields no more bytes; zlib may still hold output at that moment.
  bool endOfInput = false;
  std::unique_ptr<Adapter> file;
  std::vector<unsigned char> input, output, scratch;
  uLong crc = 0;
  std::wstring path;
  // The data has no gzip header and is delivered as it stands, without inflate or a CRC check.
  bool transparent = false;
  char mode = 0;
  // Tells Free whether there is zlib state to end, as Open can fail before the init call succeeds.
  bool zlibStarted = false;
  // File offset just behind the first header, where GzFileRewind resumes; 0 in a reader means
  // there was no header.
  int64_t start = 0;
  // Uncompressed bytes taken in (writer) or delivered (reader) in all; those of the current member.
  uint64_t total = 0;
  uint64_t memberTotal = 0;
};

namespace {

// Deleter for the early returns in Open. Which zlib end call is right depends on `mode`, so `mode`
// has to be set before `zlibStarted`.
void Free(GzFile* gz) {
  if (gz == nullptr) return;
  if (gz->zlibStarted) {
    if (gz->mode == 'w') {
      deflateEnd(&gz->zs);
    } else {
      inflateEnd(&gz->zs);
    }
  }
  delete gz;
}

// Refills an empty input buffer; false at the end of the input or on an error.
bool Refill(GzFile* gz) {
  if (gz->endOfInput) return false;
  bool failed = false;
  const size_t got = gz->file->read(gz->input.data(), kBufferSize, failed);
  gz->zs.next_in = gz->input.data();
  gz->zs.avail_in = static_cast<uInt>(got);
  // An error is noted only when no bytes came with it; bytes that did arrive are used first.
  if (got == 0) {
    gz->endOfInput = true;
    if (failed) gz->status = Z_ERRNO;
    return false;
  }
  return true;
}

int GetByte(GzFile* gz) {
  if (gz->zs.avail_in == 0 && !Refill(gz)) return EOF;
  --gz->zs.avail_in;
  return *gz->zs.next_in++;
}

// The next little-endian 32-bit value; false when the input ends first.
bool GetLong(GzFile* gz, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = GetByte(gz);
    if (c == EOF) return false;
    // The lowest byte comes first: c2 41 24 35 gives 0x352441c2.
    value |= static_cast<uint32_t>(c) << (8 * i);
  }
  return true;
}

// Makes the next two input bytes (if the input holds them) lie in the buffer together, so that bytes read
// while looking for a header can be given back.
void GatherTwo(GzFile* gz) {
  if (gz->zs.avail_in >= 2 || gz->endOfInput) return;
  // A lone byte may sit at the very end of the buffer, so it moves to the front and the read
  // appends behind it. CheckHeader steps `next_in` back by up to two bytes, which works only while
  // both are still in the buffer.
  if (gz->zs.avail_in == 1) gz->input[0] = *gz->zs.next_in;
  bool failed = false;
  const size_t have = gz->zs.avail_in;
  const size_t got = gz->file->read(gz->input.data() + have, kBufferSize - have, failed);
  if (got == 0) {
    gz->endOfInput = true;
    if (failed) gz->status = Z_ERRNO;
  }
  gz->zs.next_in = gz->input.data();
  gz->zs.avail_in = static_cast<uInt>(have + got);
}

// Leaves its verdict in `status`: Z_OK with the header consumed, or with `transparent` set and the
// bytes given back; Z_STREAM_END when nothing is left; Z_DATA_ERROR for a damaged header. It runs
// at open and again behind each member's trailer, so plain bytes after a member are delivered as
// plain data.
void CheckHeader(GzFile* gz) {
  GatherTwo(gz);
  if (gz->status == Z_ERRNO) return;
  for (int i = 0; i < 2; ++i) {
    const int c = GetByte(gz);
    if (c != kMagic[i]) {
      // A mismatch on the second byte has to return the first one too, or plain data that starts
      // with 0x1F would lose it.
      if (i != 0) ++gz->zs.avail_in, --gz->zs.next_in;
      if (c != EOF) {
        ++gz->zs.avail_in, --gz->zs.next_in;
        gz->transparent = true;
      }
      gz->status = gz->zs.avail_in != 0 ? Z_OK : Z_STREAM_END;
      return;
    }
  }
  const int method = GetByte(gz);
  const int flags = GetByte(gz);
  if (method != Z_DEFLATED || flags == EOF || (flags & kReserved) != 0) {
    gz->status = Z_DATA_ERROR;
    return;
  }
  // Time, extra flags and OS code have no use here. A header cut in this stretch shows up in
  // `endOfInput` below.
  for (int i = 0; i < 6; ++i) GetByte(gz);
  // The optional fields follow each other in this fixed order, so each one present has to be
  // stepped over before the next can be found.
  if (flags & kExtraField) {
    const int low = GetByte(gz);
    const int high = GetByte(gz);
    // Two bytes, the low one first: 05 00 means five bytes to drop. A missing byte counts as 0.
    unsigned length = (low == EOF ? 0 : low) + ((high == EOF ? 0 : high) << 8);
    while (length-- != 0 && GetByte(gz) != EOF) {
    }
  }
  if (flags & kOrigName) {
    int c;
    while ((c = GetByte(gz)) != 0 && c != EOF) {
    }
  }
  if (flags & kComment) {
    int c;
    while ((c = GetByte(gz)) != 0 && c != EOF) {
    }
  }
  if (flags & kHeaderCrc) {
    GetByte(gz);
    GetByte(gz);
  }
  if (gz->status == Z_ERRNO) return;
  // `endOfInput` is set only when a byte was wanted and none came, so here it means the header was
  // cut, as in a file of 7 bytes. A file that stops right behind a full header passes, and the
  // first read finds the missing data.
  gz->status = gz->endOfInput ? Z_DATA_ERROR : Z_OK;
}

// A storage takes precedence, then a descriptor of 0 or more, then the path. Mode and zlib state
// are settled before the file is touched, so a refused mode neither creates nor truncates
// anything. Each early return lets the deleter release what exists so far.
GzFile* Open(const wchar_t* path, const wchar_t* modeText, int descriptor, IBaseStorage* storage) {
  if (path == nullptr || modeText == nullptr) return nullptr;
  auto gz = std::unique_ptr<GzFile, void (*)(GzFile*)>(new GzFile, Free);
  gz->crc = crc32(0L, Z_NULL, 0);
  gz->path = path;
  Mode mode;
  if (!ParseMode(modeText, mode)) return nullptr;
  gz->mode = mode.kind;
  if (gz->mode == 'w') {
    // Through zlib's own macro, which passes the version and record size of the zlib actually built against.
    if (deflateInit2(&gz->zs, mode.level, Z_DEFLATED, -MAX_WBITS, 8, mode.strategy) != Z_OK) return nullptr;
    gz->zlibStarted = true;
    gz->output.resize(kBufferSize);
    gz->zs.next_out = gz->output.data();
  } else {
    gz->input.resize(kBufferSize);
    gz->zs.next_in = gz->input.data();
    // Negative window bits select raw deflate data, because CheckHeader and GzFileRead deal with
    // the gzip header and trailer themselves.
    if (inflateInit2(&gz->zs, -MAX_WBITS) != Z_OK) return nullptr;
    gz->zlibStarted = true;
  }
  gz->zs.avail_out = kBufferSize;

  if (storage != nullptr) {
    // Only the copied letters count here. A lone 'a' is neither, so `result` stays E_FAIL and
    // appending to a storage stream is refused.
    const bool w = mode.copied.find('w') != std::string::npos;
    const bool r = mode.copied.find('r') != std::string::npos;
    std::unique_ptr<IBaseStream> stream;
    StorageResult result = E_FAIL;
    if (w && r) {
      result = storage->OpenStream(path, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stream);
    } else if (w) {
      result = storage->CreateStream(path, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE, stream);
    } else if (r) {
      result = storage->OpenStream(path, STGM_SHARE_EXCLUSIVE, stream);
    }
    if (Failed(result) || !stream) return nullptr;
    gz->file = std::make_unique<StreamAdapter>(std::move(stream));
  } else {
    // Descriptors this library opens never leak into child processes.
    const std::string fopenMode = mode.copied + "e";
    FILE* file = nullptr;
    if (descriptor >= 0) {
      // On success the FILE owns the descriptor, and closing the stream closes it as well.
      file = ::fdopen(descriptor, mode.copied.c_str());
    } else {
      std::string narrow;
      if (!NarrowPath(path, narrow)) return nullptr;
      file = ::fopen(narrow.c_str(), fopenMode.c_str());
    }
    if (file == nullptr) return nullptr;
    gz->file = std::make_unique<FileAdapter>(file);
  }

  if (gz->mode == 'w') {
    const unsigned char header[10] = {kMagic[0], kMagic[1], Z_DEFLATED, 0, 0, 0, 0, 0, 0, kOsCode};
    bool failed = false;
    // The header goes out at open, so a writer closed without any data still leaves a complete
    // gzip file.
    if (gz->file->write(header, sizeof header, failed) != sizeof header) return nullptr;
    gz->start = 10;
  } else {
    // A damaged header doesn't fail the open; it stays in `status` and the first read returns -1.
    CheckHeader(gz.get());
    // The file is ahead by what still lies in the buffer. For a 23-byte file with a 10-byte
    // header, tell gives 23 and 13 bytes are unread, so the data starts at 10.
    gz->start = gz->file->tell() - gz->zs.avail_in;
  }
  return gz.release();
}

// Writes out what the compressor produced; false (status Z_ERRNO) on a short write.
bool WriteOut(GzFile* gz, unsigned count) {
  bool failed = false;
  if (gz->file->write(gz->output.data(), count, failed) != count) {
    gz->status = Z_ERRNO;
    return false;
  }
  gz->zs.next_out = gz->output.data();
  gz->zs.avail_out = kBufferSize;
  return true;
}

// Alternates between emptying the output buffer and calling deflate. Deflate is finished when it
// leaves room in the buffer; `done` then allows one more round to write that last part before the
// loop ends.
int FlushCompressor(GzFile* gz, int flush) {
  // A write that stopped early can leave a count of bytes in the caller's buffer, which may be
  // gone by now.
  gz->zs.avail_in = 0;
  bool done = false;
  for (;;) {
    const unsigned pending = kBufferSize - gz->zs.avail_out;
    if (pending != 0 && !WriteOut(gz, pending)) return Z_ERRNO;
    if (done) break;
    gz->status = deflate(&gz->zs, flush);
    // With nothing pending, Z_BUF_ERROR only says that deflate had nothing to do, as when the same
    // flush is asked for twice.
    if (pending == 0 && gz->status == Z_BUF_ERROR) gz->status = Z_OK;
    done = gz->zs.avail_out != 0 || gz->status == Z_STREAM_END;
    if (gz->status != Z_OK && gz->status != Z_STREAM_END) break;
  }
  return gz->status == Z_STREAM_END ? Z_OK : gz->status;
}

// Reads and drops `count` uncompressed bytes; false when the data ends first or fails.
bool Skip(GzFile* gz, uint64_t count) {
  if (gz->scratch.empty()) gz->scratch.resize(kBufferSize);
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing. A count of 100000 takes six pieces of
    // 16384 and one of 1696 when the reads come back full.
    const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(count, kBufferSize));
    const int got = GzFileRead(gz, gz->scratch.data(), piece);
    if (got <= 0) return false;
    count -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

const std::wstring& GzFilePath(const GzFile* file) { return file->path; }

GzFile* GzFileOpen(const wchar_t* path, const wchar_t* mode) { return Open(path, mode, -1, nullptr); }

GzFile* GzFileOpenInStorage(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage) {
  // Open would take a null storage to mean a file path and open a file of that name.
  if (storage == nullptr) return nullptr;
  return Open(name, mode, -1, storage);
}

GzFile* GzFileOpenDescriptor(int descriptor, const wchar_t* mode) {
  // A negative number tells Open that there is no descriptor, and it would try the name as a path.
  if (descriptor < 0) return nullptr;
  // The longest name, with a ten-digit number, takes 15 characters and the terminator.
  wchar_t name[20];
  std::swprintf(name, 20, L"<fd:%d>", descriptor);
  return Open(name, mode, descriptor, nullptr);
}

// Returns the bytes delivered, 0 at the end and a negative value on failure. One call can run
// across several members: `start` marks where the output not yet in the CRC begins and moves up at
// each member's end.
int GzFileRead(GzFile* gz, void* buffer, unsigned length) {
  if (gz == nullptr || gz->mode != 'r') return Z_STREAM_ERROR;
  if (gz->status == Z_DATA_ERROR || gz->status == Z_ERRNO) return -1;
  if (gz->status == Z_STREAM_END || length == 0) return 0;
  auto* next = static_cast<Bytef*>(buffer);
  Bytef* start = next;
  gz->zs.next_out = next;
  gz->zs.avail_out = length;
  while (gz->zs.avail_out != 0) {
    if (gz->transparent) {
      const uInt before = gz->zs.avail_out;
      // Buffered bytes go first, and the rest is read straight into the caller's memory. With
      // 7000-byte reads of a 40000-byte plain file, the third call takes the last 2384 of the
      // 16384 buffered bytes and asks the file for 4616.
      unsigned n = std::min(gz->zs.avail_in, gz->zs.avail_out);
      if (n > 0) {
        std::memcpy(gz->zs.next_out, gz->zs.next_in, n);
        gz->zs.next_out += n;
        gz->zs.next_in += n;
        gz->zs.avail_out -= n;
        gz->zs.avail_in -= n;
      }
      if (gz->zs.avail_out > 0 && !gz->endOfInput) {
        bool failed = false;
        const size_t got = gz->file->read(gz->zs.next_out, gz->zs.avail_out, failed);
        gz->zs.avail_out -= static_cast<uInt>(got);
        if (failed) {
          gz->status = Z_ERRNO;
          return -1;
        }
      }
      // Adds only what this branch moved; bytes of a member that ended earlier in the same call
      // are in `total` already.
      gz->total += before - gz->zs.avail_out;
      const unsigned delivered = length - gz->zs.avail_out;
      if (delivered == 0) gz->endOfInput = true;
      return static_cast<int>(delivered);
    }
    if (gz->zs.avail_in == 0 && !gz->endOfInput) {
      Refill(gz);
      if (gz->status == Z_ERRNO) break;
    }
    const uInt outBefore = gz->zs.avail_out;
    const uInt inBefore = gz->zs.avail_in;
    gz->status = inflate(&gz->zs, Z_NO_FLUSH);
    if (gz->status == Z_NEED_DICT) gz->status = Z_DATA_ERROR;
    // Inflate had no input, made no output and can get no more, yet never reported the end of its
    // data.
    if (gz->status == Z_BUF_ERROR && gz->endOfInput && gz->zs.avail_in == 0 && outBefore == gz->zs.avail_out &&
        inBefore == 0) {
      // The input ended inside a member: its trailer never came.
      gz->status = Z_DATA_ERROR;
    }
    if (gz->status == Z_STREAM_END) {
      const uInt produced = static_cast<uInt>(gz->zs.next_out - start);
      gz->crc = crc32(gz->crc, start, produced);
      gz->memberTotal += produced;
      gz->total += produced;
      // Output from here on belongs to the next member and must not enter the finished CRC.
      start = gz->zs.next_out;
      uint32_t crc = 0, size = 0;
      // Each member carries the CRC and length of its own data.
      if (!GetLong(gz, crc) || crc != static_cast<uint32_t>(gz->crc) || !GetLong(gz, size) ||
          size != static_cast<uint32_t>(gz->memberTotal)) {
        if (gz->status != Z_ERRNO) gz->status = Z_DATA_ERROR;
      } else {
        CheckHeader(gz);
        // A following member starts with fresh inflate state, CRC and length. Any other status
        // ends the loop below.
        if (gz->status == Z_OK) {
          inflateReset(&gz->zs);
          gz->crc = crc32(0L, Z_NULL, 0);
          gz->memberTotal = 0;
        }
      }
    }
    // At the end of the input the loop goes on as long as inflate still yields output, since its
    // window can hold more than one call delivered.
    if (gz->status != Z_OK || (gz->endOfInput && gz->zs.avail_in == 0 && outBefore == gz->zs.avail_out)) break;
  }
  const uInt produced = static_cast<uInt>(gz->zs.next_out - start);
  gz->crc = crc32(gz->crc, start, produced);
  gz->memberTotal += produced;
  gz->total += produced;
  // Bytes that came before the damage are handed out first and the next call fails; a call that meets damage
  // or the cut end with nothing to hand out fails at once, as its 0 would read as a clean end.
  const int delivered = static_cast<int>(length - gz->zs.avail_out);
  if (delivered == 0 && (gz->status == Z_DATA_ERROR || gz->status == Z_ERRNO)) return -1;
  return delivered;
}

int GzFileWrite(GzFile* gz, const void* buffer, unsigned length) {
  if (gz == nullptr || gz->mode != 'w') return Z_STREAM_ERROR;
  // zlib's field isn't const, but deflate only reads from it.
  gz->zs.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
  gz->zs.avail_in = length;
  while (gz->zs.avail_in != 0) {
    if (gz->zs.avail_out == 0 && !WriteOut(gz, kBufferSize)) break;
    gz->status = deflate(&gz->zs, Z_NO_FLUSH);
    if (gz->status != Z_OK) break;
  }
  // Only bytes deflate took enter the CRC and the total, so both match the compressed data after a
  // short write.
  const unsigned taken = length - gz->zs.avail_in;
  gz->crc = crc32(gz->crc, static_cast<const Bytef*>(buffer), taken);
  gz->total += taken;
  return static_cast<int>(taken);
}

int GzFileGetc(GzFile* gz) {
  unsigned char c;
  // Bytes come back as 0 to 255, so 0xFF can't be mistaken for the -1 of an end or error.
  return GzFileRead(gz, &c, 1) == 1 ? c : -1;
}

int GzFilePutc(GzFile* gz, int byte) {
  const unsigned char c = static_cast<unsigned char>(byte);
  return GzFileWrite(gz, &c, 1) == 1 ? c : -1;
}

int GzFileFlush(GzFile* gz, int flush) {
  if (gz == nullptr || gz->mode != 'w') return Z_STREAM_ERROR;
  const int result = FlushCompressor(gz, flush);
  if (result != Z_OK) return result;
  if (gz->file->flush() != 0) gz->status = Z_ERRNO;
  return gz->status == Z_STREAM_END ? Z_OK : gz->status;
}

int64_t GzFileSeek(GzFile* gz, int64_t offset, int origin) {
  if (gz == nullptr || origin == 2 || gz->status == Z_ERRNO || gz->status == Z_DATA_ERROR) return -1;
  // A writer moves forward only, by compressing zeros. At 103 bytes, an absolute 50 becomes -53
  // and is refused.
  if (gz->mode == 'w') {
    if (origin == 0) offset -= static_cast<int64_t>(gz->total);
    if (offset < 0) return -1;
    // Only a reader's Skip puts data into `scratch`, so in a writer it stays all zeros.
    if (gz->scratch.empty()) gz->scratch.assign(kBufferSize, 0);
    while (offset > 0) {
      const unsigned piece = static_cast<unsigned>(std::min<int64_t>(offset, kBufferSize));
      const int taken = GzFileWrite(gz, gz->scratch.data(), piece);
      if (taken <= 0) return -1;
      offset -= taken;
    }
    return static_cast<int64_t>(gz->total);
  }
  if (origin == 1) offset += static_cast<int64_t>(gz->total);
  if (offset < 0) return -1;
  // In a file that is plain from its first byte, data and file offsets are equal, so the file can
  // seek directly once the buffered bytes are dropped.
  if (gz->transparent) {
    gz->zs.avail_in = 0;
    gz->zs.next_in = gz->input.data();
    gz->endOfInput = false;
    if (gz->file->seek(offset, SEEK_SET) < 0) return -1;
    gz->total = static_cast<uint64_t>(offset);
    return offset;
  }
  // Compressed data can't be entered midway. Forward, only the difference is skipped; backward,
  // the rewind sets the total to 0 and the whole offset is skipped from there.
  if (static_cast<uint64_t>(offset) >= gz->total) {
    offset -= static_cast<int64_t>(gz->total);
  } else if (GzFileRewind(gz) < 0) {
    return -1;
  }
  if (offset > 0 && !Skip(gz, static_cast<uint64_t>(offset))) return -1;
  return static_cast<int64_t>(gz->total);
}

int64_t GzFileTell(GzFile* gz) { return GzFileSeek(gz, 0, 1); }

int GzFileRewind(GzFile* gz) {
  if (gz == nullptr || gz->mode != 'r') return -1;
  gz->status = Z_OK;
  gz->endOfInput = false;
  gz->zs.avail_in = 0;
  gz->zs.next_in = gz->input.data();
  gz->crc = crc32(0L, Z_NULL, 0);
  gz->total = 0;
  gz->memberTotal = 0;
  if (gz->start == 0) {
    gz->transparent = true;
    return gz->file->seek(0, SEEK_SET);
  }
  inflateReset(&gz->zs);
  // Plain bytes behind a member may have switched this on, but the data at `start` is compressed.
  gz->transparent = false;
  return gz->file->seek(gz->start, SEEK_SET);
}

// Goes by the underlying file having run dry, not by the bytes delivered.
int GzFileEof(GzFile* gz) { return gz != nullptr && gz->mode == 'r' ? gz->endOfInput : 0; }

int GzFileSetParams(GzFile* gz, int level, int strategy) {
  if (gz == nullptr || gz->mode != 'w') return Z_STREAM_ERROR;
  // deflateParams may have to compress pending input with the old settings first, and needs output
  // room for that.
  if (gz->zs.avail_out == 0 && !WriteOut(gz, kBufferSize)) return Z_ERRNO;
  return deflateParams(&gz->zs, level, strategy);
}

int GzFileClose(GzFile* gz) {
  if (gz == nullptr) return Z_STREAM_ERROR;
  int result = Z_OK;
  if (gz->mode == 'w') {
    // A writer that already failed has no sound trailer to write; the failure stays its result.
    result = gz->status < 0 && gz->status != Z_BUF_ERROR ? gz->status : FlushCompressor(gz, Z_FINISH);
    if (result == Z_OK) {
      unsigned char trailer[8];
      // The size is kept modulo 2^32, the same cut the reader applies before it compares.
      const uint32_t crc = static_cast<uint32_t>(gz->crc), size = static_cast<uint32_t>(gz->total);
      for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));
      }
      bool failed = false;
      if (gz->file->write(trailer, sizeof trailer, failed) != sizeof trailer) result = Z_ERRNO;
    }
    if (deflateEnd(&gz->zs) != Z_OK && result == Z_OK) result = Z_STREAM_ERROR;
  } else {
    if (inflateEnd(&gz->zs) != Z_OK && result == Z_OK) result = Z_STREAM_ERROR;
  }
  gz->zlibStarted = false;
  if (gz->file) {
    // Cleared so that ESPIPE, which a file that can't seek may give, is known to come from this
    // close; it isn't counted as a failure.
    errno = 0;
    if (gz->file->close() != 0 && errno != ESPIPE && result == Z_OK) result = Z_ERRNO;
  }
  delete gz;
  return result;
}

}  // namespace Storage
