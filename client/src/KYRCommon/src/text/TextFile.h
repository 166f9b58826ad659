#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "text/CharSetConverter.h"
#include "text/TextIO.h"

namespace ucsIO {

// What the input and the output text files share: the byte source or sink, the converter when the file's
// encoding is not the one in memory, the names and the first failure.
class TextIOFile {
public:
  TextIOFile() = default;
  virtual ~TextIOFile() = default;
  TextIOFile(const TextIOFile&) = delete;
  TextIOFile& operator=(const TextIOFile&) = delete;

  bool isOpen() const { return open_ && backend_ != nullptr && backend_->isOpen(); }
  // 0, a code of TextIO.h, or the C library's error number of a backend failure.
  int lastError() const { return lastError_; }
  // The first failure's message (empty without one).
  const std::wstring& failureMessage() const { return message_; }
  // The file's encoding as given to the converter, without "//translit".
  const std::wstring& encoding() const { return encoding_; }

protected:
  std::unique_ptr<IBackendFile> backend_;
  std::unique_ptr<UCS::CharSetConverter> converter_;
  std::wstring encoding_;
  std::wstring fileName_;
  std::wstring message_;
  int lastError_ = 0;
  bool open_ = false;
};

// Reads text in the encoding its byte-order mark names, else the requested one, else the locale's code set,
// and delivers it as wide text line by line.
//
// Failure: open returns false (nothing thrown). A decoding failure ends the text at the failing character
// (readLine then reports the end); with ThrowOnReadError it throws HBX_Template::Exception with the message.
class TextInputFile : public TextIOFile, public IConverterReadError {
public:
  enum Flags { ThrowOnReadError = 64 };

  ~TextInputFile() override { close(); }
  // `encoding` and `internal` may be null. The internal encoding must be one whose unit is a wchar_t (the
  // default, "WCHAR_T").
  bool open(const std::wstring& fileName, int flags, const wchar_t* encoding = nullptr,
            const wchar_t* internal = nullptr);
  // Copies the next line into `buffer` (at most capacity - 1 characters, always terminated): a line end
  // (CR LF, CR or LF) becomes one line feed, counted. 0 at the end of the data, on a failure, or when the
  // capacity is 1 or less. A line longer than the buffer comes in parts.
  size_t readLine(wchar_t* buffer, size_t capacity);
  void close();
  void readError(int line, int column) override;

protected:
  // With backend_ open: finds the mark, picks the encodings and builds the reader chain.
  bool setUpReader(int flags, const wchar_t* encoding, const wchar_t* internal);

private:
  bool fillUnit();
  void endInsideCharacter();

  size_t markLength_ = 0;
  int flags_ = 0;
  std::unique_ptr<IIteratorReader> raw_;
  std::unique_ptr<ConverterReader> decoder_;
  std::unique_ptr<IIteratorReader> window_;
  bool ended_ = false;
};

// The same on a stream of a compound storage (a packed application's "Header" and file lists).
class StgTextInputFile : public TextInputFile {
public:
  // Without a storage: the stream name is opened as a file name.
  bool open(Storage::IBaseStorage* storage, const std::wstring& streamName, int flags,
            const wchar_t* encoding = nullptr, const wchar_t* internal = nullptr);
};

// Writes wide text in a named encoding: "char" (or none) is the locale's code set, "wchar_t" and
// "UNIASC_ENCODING" UTF-16LE, any other name as iconv knows it.
//
// Text is converted when a 2048-byte buffer drains, so a character the encoding cannot hold surfaces in the
// writeString that overflows the buffer or in close: HBX_Template::Exception with the message, unless
// NoThrowOnWriteError (the write then returns false); the file then refuses further writes. The characters
// before it reach the file. The destructor closes without throwing.
class TextOutputFile : public TextIOFile, public IConverterWriterError {
public:
  enum Flags {
    Append = 1,
    NoByteOrderMark = 2,
    NoNewlineTranslation = 8,
    Transliterate = 16,
    NoThrowOnWriteError = 32,
  };

  ~TextOutputFile() override;
  bool open(const std::wstring& fileName, int flags, const wchar_t* encoding = nullptr,
            const wchar_t* internal = nullptr);
  // `length` 0: the whole zero-terminated text. False when a write fails.
  bool writeString(const wchar_t* text, bool addLineFeed, size_t length = 0);
  // Flushes the chain down to the file (its result is not reported) and releases everything; throws as
  // described above, once.
  void close();
  void writeError(wchar_t character, int offset) override;

private:
  void release();

  int flags_ = 0;
  std::unique_ptr<BufferedWriter> back_;
  std::unique_ptr<ConverterWriter> encoder_;
  std::unique_ptr<TranslateNewlineWriter> translator_;
  std::unique_ptr<BufferedWriter> front_;
};

}  // namespace ucsIO
