/*
 * Carries text between wide characters in memory and encoded bytes in a file or storage stream
 * through a chain of small stages. On reading, a backend fills a raw window and the converter
 * decodes from it; on writing, the converter encodes straight into a byte buffer that drains into
 * the next writer. The writers share one contract: the caller's pointer and count move by what was
 * accepted, even on failure. Buffered bytes go on only through a later write, a drain or a flush;
 * no destructor here sends them.
 */
#include "text/TextIO.h"

#include <cerrno>
#include <cstring>

#include "KYRCommon/TextConversion.h"
#include "common/SystemError.h"
#include "storage/GenericFile.h"

namespace ucsIO {

bool IBackendFile::write(const char*& data, size_t& bytes, int& error) {
  const size_t written = writeItems(data, 1, bytes, error);
  data += written;
  bytes -= written;
  return bytes == 0;
}

bool IBackendFile::flush(int& error) {
  error = flushFile();
  return error == 0;
}

bool StdBackendFile::open(const std::wstring& path, const char* mode, int& error) {
  close();
  // "e": the descriptor is not handed to programs this process starts.
  file_ = std::fopen(KYRCommon::wideStringToUtf8(path).c_str(), (std::string(mode) + "e").c_str());
  error = file_ == nullptr ? errno : 0;
  return file_ != nullptr;
}

bool StdBackendFile::rewind() { return file_ != nullptr && std::fseek(file_, 0, SEEK_SET) == 0; }

void StdBackendFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

size_t StdBackendFile::readItems(void* buffer, size_t itemSize, size_t count, int& error) {
  if (file_ == nullptr) {
    error = EBADF;
    return 0;
  }
  const size_t items = std::fread(buffer, itemSize, count, file_);
  // A short count alone is ambiguous: the end of the data leaves ferror clear and reports 0, while
  // a real failure reports errno.
  error = items < count && std::ferror(file_) ? errno : 0;
  return items;
}

size_t StdBackendFile::writeItems(const void* data, size_t itemSize, size_t count, int& error) {
  if (file_ == nullptr) {
    error = EBADF;
    return 0;
  }
  const size_t items = std::fwrite(data, itemSize, count, file_);
  error = items < count ? errno : 0;
  return items;
}

int StdBackendFile::flushFile() {
  if (file_ == nullptr) return EBADF;
  return std::fflush(file_) == 0 ? 0 : errno;
}

int StdBackendFile::seek(int64_t offset, int origin) {
  if (file_ == nullptr) return EBADF;
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  return ::fseeko(file_, static_cast<off_t>(offset), whence) == 0 ? 0 : errno;
}

std::wstring StdBackendFile::errorText(int code, const std::wstring&) const {
  return KYRCommon::utf8StringToWide(Common::errnoText(code));
}

bool StorageBackendFile::open(Storage::IBaseStorage* storage, const std::wstring& name) {
  close();
  file_ = Storage::StreamFileOpen(storage, name, L"rb");
  return file_ != nullptr;
}

void StorageBackendFile::close() {
  if (file_ != nullptr) Storage::StreamFileClose(file_);
  file_ = nullptr;
}

size_t StorageBackendFile::readItems(void* buffer, size_t itemSize, size_t count, int& error) {
  if (file_ == nullptr) {
    error = EBADF;
    return 0;
  }
  Storage::StorageResult status = Storage::S_OK;
  const size_t items = Storage::StreamFileRead(buffer, itemSize, count, file_, &status);
  error = Storage::Failed(status) ? static_cast<int>(status) : 0;
  return items;
}

size_t StorageBackendFile::writeItems(const void*, size_t, size_t, int& error) {
  error = EBADF;  // opened for reading only
  return 0;
}

int StorageBackendFile::seek(int64_t offset, int origin) {
  if (file_ == nullptr) return EBADF;
  return static_cast<int>(Storage::StreamFileSeek(file_, offset, origin));
}

std::wstring StorageBackendFile::errorText(int code, const std::wstring&) const {
  // Only the low 16 bits are looked up, so a code of 0x80030002 is described as error 2.
  return KYRCommon::utf8StringToWide(Common::win32ErrorText(static_cast<unsigned>(code) & 0xFFFF));
}

// Makes room by sliding the unread bytes to the front. With begin_ 2040 and end_ 2048, 8 bytes
// move to offset 0 and up to 2040 can be read behind them. Pointers taken from data() earlier no
// longer match the window.
bool IIteratorReader::refill(int& error) {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  added_ = end_ < kBufferSize ? source_.read(buffer_ + end_, kBufferSize - end_, error) : 0;
  end_ += added_;
  // True can also come with added_ at 0, when only old bytes remain; a caller that needs new bytes
  // must check added() too.
  return end_ > begin_;
}

// Alternates between converting the window and refilling it once it is empty. Undecoded bytes stay
// in the window for the next call, and line_ and column_ continue across calls.
size_t ConverterReader::read(void* buffer, size_t bytes, int& error) {
  char* const start = static_cast<char*>(buffer);
  char* out = start;
  size_t outLeft = bytes;
  while (!stopped_ && outLeft >= sizeof(wchar_t)) {
    if (raw_.size() == 0 && !raw_.refill(error)) break;
    const char* in = raw_.data();
    size_t inLeft = raw_.size();
    int result;
    try {
      result = converter_.convert(in, inLeft, out, outLeft);
    } catch (const UCS::SystemException&) {
      raw_.consume(static_cast<size_t>(in - raw_.data()));
      stopped_ = true;
      lastError_ = kErrorConverter;
      break;
    } catch (const UCS::Exception& failure) {
      raw_.consume(static_cast<size_t>(in - raw_.data()));
      stopped_ = true;
      lastError_ = dynamic_cast<const UCS::MalformedCharacterException*>(&failure) != nullptr ? kErrorMalformed
                                                                                             : kErrorUnconvertible;
      // The position must include this call's output before the callback reports it. The callback
      // may throw, so stopped_ and lastError_ are already set.
      count(start, static_cast<size_t>(out - start));
      const size_t delivered = static_cast<size_t>(out - start);
      callback_.readError(line_, column_);
      return delivered;
    }
    raw_.consume(static_cast<size_t>(in - raw_.data()));
    if (result == 2) break;
    if (result == 1) {
      // The window ends inside a character: more bytes, or the data ends there.
      if (!raw_.refill(error) || raw_.added() == 0) {
        truncated_ = true;
        stopped_ = true;
        break;
      }
    }
  }
  count(start, static_cast<size_t>(out - start));
  return static_cast<size_t>(out - start);
}

void ConverterReader::count(const char* delivered, size_t bytes) {
  for (size_t i = 0; i + sizeof(wchar_t) <= bytes; i += sizeof(wchar_t)) {
    wchar_t c;
    std::memcpy(&c, delivered + i, sizeof c);
    if (c == L'\n') {
      ++line_;
      column_ = 0;
    } else {
      column_ += static_cast<int>(sizeof(wchar_t));
    }
  }
}

// Older bytes are drained before newer ones pass, which keeps the order. With 2000 bytes held, 100
// more do not fit in the 48 left: the 2000 go out and the 100 are buffered. Blocks above 2048
// bypass the buffer, which is empty by then.
bool BufferedWriter::write(const char*& data, size_t& bytes, int& error) {
  if (bytes > spaceLeft() && !drain(error)) return false;
  if (bytes > kBufferSize) return next_.write(data, bytes, error);
  std::memcpy(buffer_ + used_, data, bytes);
  used_ += bytes;
  data += bytes;
  bytes = 0;
  return true;
}

bool BufferedWriter::drain(int& error) {
  const char* data = buffer_;
  size_t left = used_;
  const bool ok = next_.write(data, left, error);
  // What the next writer did not take moves to the front, so a later drain sends it first and
  // nothing twice.
  if (left > 0) std::memmove(buffer_, data, left);
  used_ = left;
  return ok;
}

// Splits the text into runs and puts returns between them: a, line feed, b goes out as a, then a
// return, then line feed and b. afterReturn_ lasts between calls, so a return ending one call and
// a feed starting the next stay a single pair.
bool TranslateNewlineWriter::write(const char*& data, size_t& bytes, int& error) {
  static const wchar_t kReturn = L'\r';
  while (bytes >= sizeof(wchar_t)) {
    // The run up to the next line feed that needs a carriage return.
    size_t run = 0;
    // The scan works on a copy; the member follows only the characters the next writer accepted,
    // so a partial write leaves the right state for resuming.
    bool afterReturn = afterReturn_;
    for (; run + sizeof(wchar_t) <= bytes; run += sizeof(wchar_t)) {
      wchar_t c;
      std::memcpy(&c, data + run, sizeof c);
      if (c == L'\n' && !afterReturn) break;
      afterReturn = c == L'\r';
    }
    if (run > 0) {
      size_t left = run;
      const char* from = data;
      const bool ok = next_.write(from, left, error);
      const size_t taken = run - left;
      data += taken;
      bytes -= taken;
      if (taken > 0) {
        wchar_t last;
        std::memcpy(&last, data - sizeof(wchar_t), sizeof last);
        afterReturn_ = last == L'\r';
      }
      if (!ok) return false;
    }
    if (bytes >= sizeof(wchar_t)) {
      // A line feed without its carriage return: the return goes first, the feed starts the next run.
      const char* from = reinterpret_cast<const char*>(&kReturn);
      size_t left = sizeof kReturn;
      if (!next_.write(from, left, error)) return false;
      afterReturn_ = true;
    }
  }
  return true;
}

bool ConverterWriter::write(const char*& data, size_t& bytes, int& error) {
  if (failed_) return false;
  while (bytes > 0) {
    if (next_.spaceLeft() == 0 && !next_.drain(error)) return false;
    char* const start = next_.space();
    char* out = start;
    size_t outLeft = next_.spaceLeft();
    int result;
    try {
      result = converter_.convert(data, bytes, out, outLeft);
    } catch (const UCS::UnmappableCharacterException&) {
      // Characters encoded before the bad one are committed and flushed first, because the
      // callback may throw. A flush failure is ignored so that the conversion error stays the one
      // reported.
      next_.commit(static_cast<size_t>(out - start));
      int ignored = 0;
      next_.flush(ignored);
      lastError_ = kErrorUnconvertible;
      failed_ = true;
      wchar_t character = 0;
      if (bytes >= sizeof character) std::memcpy(&character, data, sizeof character);
      callback_.writeError(character, -1);
      return false;
    } catch (const UCS::Exception&) {
      next_.commit(static_cast<size_t>(out - start));
      lastError_ = kErrorConverter;
      failed_ = true;
      return false;
    }
    next_.commit(static_cast<size_t>(out - start));
    if (result == 2) {
      // Full does not mean zero bytes left: with 1 byte free and a 3-byte UTF-8 character next,
      // the check at the top of the loop passes, yet only a drain lets the conversion go on.
      if (!next_.drain(error)) return false;
    } else if (result == 1) {
      // Part of a wide character: nothing a writer of whole characters hands over.
      lastError_ = kErrorConverter;
      failed_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace ucsIO
