#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "text/CharSetConverter.h"

namespace Storage {
class IBaseStorage;
struct StreamFile;
}  // namespace Storage

// The stages the encoding-aware text files are built of: a byte source or sink (an ordinary file or a
// storage stream), 2048-byte buffers, the decoding reader, the encoding writer and the line-end translation.
// Each stage refers to the next one, which must outlive it; the text file owns the whole chain.
// Thread: a chain is used by one thread at a time.
namespace ucsIO {

// Last-error codes of a text file; a backend failure records the C library's error number instead.
constexpr int kErrorConverter = 0x23020000;
constexpr int kErrorUnconvertible = 0x23020001;
constexpr int kErrorMalformed = 0x23020002;
constexpr int kErrorNoMemory = 0x23020003;
constexpr int kErrorNoConverter = 0x23020004;

constexpr size_t kBufferSize = 2048;

class IReader {
public:
  virtual ~IReader() = default;
  // Up to `bytes` bytes; fewer only at the end of the data or on a failure (its code in `error`).
  virtual size_t read(void* buffer, size_t bytes, int& error) = 0;
};

class IWriter {
public:
  virtual ~IWriter() = default;
  // Takes what it can, advancing `data` and lowering `bytes`; false on a failure (its code in `error`).
  virtual bool write(const char*& data, size_t& bytes, int& error) = 0;
  virtual bool flush(int& error) = 0;
};

// The byte source or sink under a text file.
class IBackendFile : public IReader, public IWriter {
public:
  size_t read(void* buffer, size_t bytes, int& error) override { return readItems(buffer, 1, bytes, error); }
  bool write(const char*& data, size_t& bytes, int& error) override;
  bool flush(int& error) override;

  virtual bool rewind() = 0;
  virtual void close() = 0;
  // Whole items moved; a short transfer sets `error` (a short read at the end of the data does not).
  virtual size_t readItems(void* buffer, size_t itemSize, size_t count, int& error) = 0;
  virtual size_t writeItems(const void* data, size_t itemSize, size_t count, int& error) = 0;
  // 0 or the failure's code.
  virtual int flushFile() = 0;
  // Origin 0 start, 1 current, 2 end; 0 or the failure's code.
  virtual int seek(int64_t offset, int origin) = 0;
  virtual bool isOpen() const = 0;
  virtual std::wstring errorText(int code, const std::wstring& fileName) const = 0;
};

// An ordinary file. Modes "rb", "wb" and "ab+".
class StdBackendFile : public IBackendFile {
public:
  ~StdBackendFile() override { close(); }
  // False with the C library's error number in `error` when the file does not open.
  bool open(const std::wstring& path, const char* mode, int& error);
  bool rewind() override;
  void close() override;
  size_t readItems(void* buffer, size_t itemSize, size_t count, int& error) override;
  size_t writeItems(const void* data, size_t itemSize, size_t count, int& error) override;
  int flushFile() override;
  int seek(int64_t offset, int origin) override;
  bool isOpen() const override { return file_ != nullptr; }
  std::wstring errorText(int code, const std::wstring& fileName) const override;

private:
  FILE* file_ = nullptr;
};

// A stream of a compound storage, read only. The storage must outlive it.
class StorageBackendFile : public IBackendFile {
public:
  ~StorageBackendFile() override { close(); }
  bool open(Storage::IBaseStorage* storage, const std::wstring& name);
  bool rewind() override { return seek(0, 0) == 0; }
  void close() override;
  size_t readItems(void* buffer, size_t itemSize, size_t count, int& error) override;
  size_t writeItems(const void* data, size_t itemSize, size_t count, int& error) override;
  int flushFile() override { return 0; }
  int seek(int64_t offset, int origin) override;
  bool isOpen() const override { return file_ != nullptr; }
  std::wstring errorText(int code, const std::wstring& fileName) const override;

private:
  Storage::StreamFile* file_ = nullptr;
};

// A 2048-byte buffer filled from a reader, with a window of bytes not yet consumed.
class IIteratorReader {
public:
  explicit IIteratorReader(IReader& source) : source_(source) {}
  const char* data() const { return buffer_ + begin_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t bytes) { begin_ += bytes; }
  // Moves the unconsumed rest to the front and reads into the free space; whether the window is non-empty.
  bool refill(int& error);
  // Bytes the last refill added.
  size_t added() const { return added_; }

private:
  IReader& source_;
  alignas(8) char buffer_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t added_ = 0;
};

// Called with the place of a decoding failure: the line index (line feeds delivered before it) and the byte
// column (bytes delivered since the last line feed). May throw.
class IConverterReadError {
public:
  virtual ~IConverterReadError() = default;
  virtual void readError(int line, int column) = 0;
};

// Called with a wide character the output encoding cannot hold (the offset is always -1). May throw.
class IConverterWriterError {
public:
  virtual ~IConverterWriterError() = default;
  virtual void writeError(wchar_t character, int offset) = 0;
};

// Decodes the bytes of a raw window into wide text. After a failure it delivers nothing more.
class ConverterReader : public IReader {
public:
  ConverterReader(IIteratorReader& raw, UCS::CharSetConverter& converter, IConverterReadError& callback,
                  int& lastError)
      : raw_(raw), converter_(converter), callback_(callback), lastError_(lastError) {}
  size_t read(void* buffer, size_t bytes, int& error) override;
  // The data ended inside a character.
  bool truncated() const { return truncated_; }

private:
  void count(const char* delivered, size_t bytes);

  IIteratorReader& raw_;
  UCS::CharSetConverter& converter_;
  IConverterReadError& callback_;
  int& lastError_;
  bool stopped_ = false;
  bool truncated_ = false;
  int line_ = 0;
  int column_ = 0;
};

// A writer whose buffer a converter may fill in place.
class IIteratorWriter : public IWriter {
public:
  virtual char* space() = 0;
  virtual size_t spaceLeft() const = 0;
  virtual void commit(size_t bytes) = 0;
  // Hands the buffered bytes to the next writer.
  virtual bool drain(int& error) = 0;
};

// A 2048-byte buffer in front of another writer.
class BufferedWriter : public IIteratorWriter {
public:
  explicit BufferedWriter(IWriter& next) : next_(next) {}
  bool write(const char*& data, size_t& bytes, int& error) override;
  bool flush(int& error) override { return drain(error) && next_.flush(error); }
  char* space() override { return buffer_ + used_; }
  size_t spaceLeft() const override { return kBufferSize - used_; }
  void commit(size_t bytes) override { used_ += bytes; }
  bool drain(int& error) override;

private:
  IWriter& next_;
  alignas(8) char buffer_[kBufferSize];
  size_t used_ = 0;
};

// Writes each line feed that does not follow a carriage return as carriage return and line feed.
class TranslateNewlineWriter : public IWriter {
public:
  explicit TranslateNewlineWriter(IWriter& next) : next_(next) {}
  bool write(const char*& data, size_t& bytes, int& error) override;
  bool flush(int& error) override { return next_.flush(error); }

private:
  IWriter& next_;
  bool afterReturn_ = false;
};

// Encodes wide text into the buffer behind it. After a failure every write fails.
class ConverterWriter : public IWriter {
public:
  ConverterWriter(IIteratorWriter& next, UCS::CharSetConverter& converter, IConverterWriterError& callback,
                  int& lastError)
      : next_(next), converter_(converter), callback_(callback), lastError_(lastError) {}
  bool write(const char*& data, size_t& bytes, int& error) override;
  bool flush(int& error) override { return next_.flush(error); }

private:
  IIteratorWriter& next_;
  UCS::CharSetConverter& converter_;
  IConverterWriterError& callback_;
  int& lastError_;
  bool failed_ = false;
};

}  // namespace ucsIO
