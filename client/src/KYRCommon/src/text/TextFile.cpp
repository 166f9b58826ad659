/*
 * Reads and writes text files through chains of small stages, each built on the one nearer the
 * file. Reading pulls bytes from backend_ through raw_ and decoder_ into window_, from which
 * readLine copies; when file and memory share an encoding, window_ sits directly on backend_.
 * Writing pushes wide text through front_, translator_, encoder_ and back_ to backend_, leaving
 * out the stages that are not needed. The file object is also the converter stages' error handler:
 * readError and writeError build the message and decide whether to throw. Each chain is set up by
 * open and taken down from the text end towards the file.
 */
#include "text/TextFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace ucsIO {
namespace {

// The length is stored because a mark may contain zero bytes, so it cannot be measured as a
// string.
struct Mark {
  const unsigned char* bytes;
  size_t length;
  const wchar_t* encoding;
  int codePage;
};

const unsigned char kUtf32Be[] = {0x00, 0x00, 0xFE, 0xFF};
const unsigned char kUtf32Le[] = {0xFF, 0xFE, 0x00, 0x00};
const unsigned char kUtf16Be[] = {0xFE, 0xFF};
const unsigned char kUtf16Le[] = {0xFF, 0xFE};
const unsigned char kUtf8[] = {0xEF, 0xBB, 0xBF};

// In the order they are looked for: the four-byte marks first, as FF FE also starts the UTF-32LE mark.
const Mark kMarks[] = {
    {kUtf32Be, 4, L"UTF-32BE", 12001}, {kUtf32Le, 4, L"UTF-32LE", 12000}, {kUtf16Be, 2, L"UTF-16BE", 1201},
    {kUtf16Le, 2, L"UTF-16LE", 1200},  {kUtf8, 3, L"UTF-8", 65001},
};

// The mark at the start of `head`, or null.
const Mark* findMark(const unsigned char* head, size_t length) {
  for (const Mark& mark : kMarks) {
    // The length test comes first, so a file shorter than a mark is not compared beyond the bytes
    // read. FF FE 61 00 fails the UTF-32LE mark at its third byte and goes on to match UTF-16LE
    // with length 2.
    if (length >= mark.length && std::memcmp(head, mark.bytes, mark.length) == 0) return &mark;
  }
  return nullptr;
}

// The mark an encoding is written with, or null.
const Mark* markOf(const std::wstring& encoding) {
  for (const Mark& mark : kMarks) {
    // Compared as charsets, so an alias such as "UTF8" finds the UTF-8 mark too; ISO-8859-1 has
    // none and gives null.
    if (UCS::sameCharset(encoding, mark.encoding)) return &mark;
  }
  return nullptr;
}

std::wstring localeCharset() {
  std::wstring name;
  UCS::currentCharset(name);
  return name;
}

// Pads to at least four digits: 0x41 gives "0041", 0x1F600 gives "1F600".
std::wstring hex4(wchar_t c) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%04X", static_cast<unsigned>(c));
  return text;
}

}  // namespace

bool TextInputFile::open(const std::wstring& fileName, int flags, const wchar_t* encoding, const wchar_t* internal) {
  close();
  lastError_ = 0;
  flags_ = flags;
  fileName_ = fileName;
  auto backend = std::make_unique<StdBackendFile>();
  int error = 0;
  const bool opened = backend->open(fileName, "rb", error);
  // Kept even when it did not open; isOpen stays false because open_ is set only once the whole
  // chain stands.
  backend_ = std::move(backend);
  if (!opened) {
    lastError_ = error;
    return false;
  }
  return setUpReader(flags, encoding, internal);
}

bool TextInputFile::setUpReader(int flags, const wchar_t* encoding, const wchar_t* internal) {
  flags_ = flags;
  unsigned char head[4];
  int error = 0;
  const size_t got = backend_->readItems(head, 1, sizeof head, error);
  const Mark* mark = got > 0 ? findMark(head, got) : nullptr;
  markLength_ = mark != nullptr ? mark->length : 0;
  // Goes back to just behind the mark: offset 3 after a UTF-8 mark, offset 0 without one, so that
  // the probed bytes are read again as text.
  if (backend_->seek(static_cast<int64_t>(markLength_), 0) != 0) return false;

  // A mark overrides the caller's encoding: a file starting EF BB BF is read as UTF-8 even if
  // ISO-8859-1 was requested.
  if (mark != nullptr) {
    encoding_ = mark->encoding;
  } else if (encoding != nullptr && *encoding != L'\0') {
    encoding_ = encoding;
  } else {
    encoding_ = localeCharset();
  }
  std::wstring inside;
  if (internal != nullptr && *internal != L'\0') {
    inside = internal;
  } else {
    UCS::internalCharset(inside);
  }

  // The bytes already are the wide text in memory, so no converter is opened, and decoder_ stays
  // null; fillUnit relies on that.
  if (UCS::sameCharset(encoding_, inside)) {
    window_ = std::make_unique<IIteratorReader>(*backend_);
  } else {
    converter_ = std::make_unique<UCS::CharSetConverter>();
    if (!converter_->open(encoding_, inside)) {
      converter_.reset();
      lastError_ = kErrorNoConverter;
      return false;
    }
    raw_ = std::make_unique<IIteratorReader>(*backend_);
    decoder_ = std::make_unique<ConverterReader>(*raw_, *converter_, *this, lastError_);
    window_ = std::make_unique<IIteratorReader>(*decoder_);
  }
  ended_ = false;
  open_ = true;
  return true;
}

void TextInputFile::close() {
  // Consumers go before their sources, so no stage outlives what it was built on. lastError_ and
  // message_ are left alone and can still be read after closing.
  window_.reset();
  decoder_.reset();
  raw_.reset();
  converter_.reset();
  backend_.reset();
  open_ = false;
}

void TextInputFile::readError(int line, int column) {
  if (message_.empty()) {
    message_ = L"Reading file: '" + fileName_ + L"': Cannot convert input character(s) at (" +
               std::to_wstring(line + 1) + L"," + std::to_wstring(column / static_cast<int>(sizeof(wchar_t)) + 1) +
               L") using the input encoding: " + encoding_ + L".";
  }
  if ((flags_ & ThrowOnReadError) != 0) throw HBX_Template::Exception(message_);
}

void TextInputFile::endInsideCharacter() {
  // Set before the throw, so a later readLine finds the end instead of refilling.
  ended_ = true;
  lastError_ = kErrorMalformed;
  message_ = L"Reading file: '" + fileName_ +
             L"': unexpected end of file, perhaps caused by using the wrong character encoding: \"" + encoding_ +
             L"\".";
  if ((flags_ & ThrowOnReadError) != 0) throw HBX_Template::Exception(message_);
}

// Makes the window hold at least one whole character; false at the end of the data.
bool TextInputFile::fillUnit() {
  // Loops because one refill may add less than a whole wchar_t.
  while (window_->size() < sizeof(wchar_t)) {
    if (ended_) return false;
    int error = 0;
    window_->refill(error);
    if (window_->added() == 0) {
      if (error != 0 && lastError_ == 0) lastError_ = error;
      // A cut character shows in two ways: without a converter as odd bytes left in the window,
      // with one as a sequence the decoder could not finish.
      if (window_->size() > 0 || (decoder_ != nullptr && decoder_->truncated())) {
        endInsideCharacter();
      }
      ended_ = true;
      return false;
    }
  }
  return true;
}

size_t TextInputFile::readLine(wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return 0;
  buffer[0] = L'\0';
  if (!open_ || window_ == nullptr || capacity <= 1) return 0;
  size_t stored = 0;
  while (stored < capacity - 1 && fillUnit()) {
    // Copy straight from the window up to a line end or the limit.
    const char* data = window_->data();
    // Bounded by the whole characters at hand and the room left before the terminator. With
    // capacity 512, a line of 511 characters fills the buffer and its line end comes alone in the
    // next call.
    const size_t units = std::min(window_->size() / sizeof(wchar_t), capacity - 1 - stored);
    size_t i = 0;
    wchar_t c = 0;
    for (; i < units; ++i) {
      // The window holds bytes with no promise of wchar_t alignment, hence memcpy instead of a
      // cast.
      std::memcpy(&c, data + i * sizeof(wchar_t), sizeof c);
      if (c == L'\r' || c == L'\n') break;
      buffer[stored++] = c;
    }
    window_->consume(i * sizeof(wchar_t));
    // No line end was met, so the loop fetches more data or stops at the limit.
    if (i == units) continue;
    window_->consume(sizeof(wchar_t));
    // The line feed of a CR LF pair may lie in the next fill, so the window is filled again before
    // looking. At the end of the data a lone CR still ends its line.
    if (c == L'\r' && fillUnit()) {
      wchar_t next;
      std::memcpy(&next, window_->data(), sizeof next);
      if (next == L'\n') window_->consume(sizeof(wchar_t));
    }
    buffer[stored++] = L'\n';
    break;
  }
  buffer[stored] = L'\0';
  return stored;
}

bool StgTextInputFile::open(Storage::IBaseStorage* storage, const std::wstring& streamName, int flags,
                            const wchar_t* encoding, const wchar_t* internal) {
  if (storage == nullptr) return TextInputFile::open(streamName, flags, encoding, internal);
  close();
  lastError_ = 0;
  fileName_ = streamName;
  auto backend = std::make_unique<StorageBackendFile>();
  const bool opened = backend->open(storage, streamName);
  backend_ = std::move(backend);
  if (!opened) return false;
  return setUpReader(flags, encoding, internal);
}

TextOutputFile::~TextOutputFile() {
  try {
    close();
  } catch (...) {
    // The caller did not close; a destructor cannot report.
  }
}

bool TextOutputFile::open(const std::wstring& fileName, int flags, const wchar_t* encoding, const wchar_t* internal) {
  release();
  lastError_ = 0;
  flags_ = flags;
  fileName_ = fileName;
  auto backend = std::make_unique<StdBackendFile>();
  int error = 0;
  // Appending also needs read access, to look for a mark at the start.
  const bool opened = backend->open(fileName, (flags & Append) != 0 ? "ab+" : "wb", error);
  backend_ = std::move(backend);
  if (!opened) {
    lastError_ = error;
    return false;
  }

  const Mark* found = nullptr;
  size_t existing = 0;
  if ((flags & Append) != 0) {
    unsigned char head[4];
    backend_->seek(0, 0);
    // Stays 0 for a new or empty file, the only case in which a mark is written further down.
    existing = backend_->readItems(head, 1, sizeof head, error);
    found = existing > 0 ? findMark(head, existing) : nullptr;
    backend_->seek(0, 2);
  }

  // The locale's code set is written without a mark: small files stay as a plain program reads them.
  bool fromLocale = false;
  // Appended text must match what is there, so an existing mark wins over the requested name.
  if (found != nullptr) {
    encoding_ = found->encoding;
  } else if (encoding == nullptr || *encoding == L'\0' || std::wcscmp(encoding, L"char") == 0) {
    encoding_ = localeCharset();
    fromLocale = true;
  } else if (std::wcscmp(encoding, L"wchar_t") == 0 || std::wcscmp(encoding, L"UNIASC_ENCODING") == 0) {
    encoding_ = L"UTF-16LE";
  } else {
    encoding_ = encoding;
  }
  if (encoding_.empty()) {
    encoding_ = localeCharset();
    fromLocale = true;
  }
  std::wstring inside;
  if (internal != nullptr && *internal != L'\0') {
    inside = internal;
  } else {
    UCS::internalCharset(inside);
  }

  IWriter* sink = backend_.get();
  if (!UCS::sameCharset(encoding_, inside)) {
    converter_ = std::make_unique<UCS::CharSetConverter>();
    // The suffix goes to the converter only; encoding_ stays plain for the mark lookup and the
    // messages.
    const std::wstring target = (flags & Transliterate) != 0 ? encoding_ + L"//translit" : encoding_;
    if (!converter_->open(inside, target)) {
      converter_.reset();
      lastError_ = kErrorNoConverter;
      return false;
    }
    back_ = std::make_unique<BufferedWriter>(*backend_);
    encoder_ = std::make_unique<ConverterWriter>(*back_, *converter_, *this, lastError_);
    sink = encoder_.get();
  }
  // Written straight to backend_, past the converter and newline stages, since these bytes are
  // already encoded and must come before any text.
  if ((flags & NoByteOrderMark) == 0 && existing == 0 && !fromLocale) {
    if (const Mark* mark = markOf(encoding_)) {
      const char* bytes = reinterpret_cast<const char*>(mark->bytes);
      size_t length = mark->length;
      backend_->write(bytes, length, error);
    }
  }
  if ((flags & NoNewlineTranslation) == 0) {
    // Sits in front of the encoder, so it handles wide characters, before they take the file's
    // encoding.
    translator_ = std::make_unique<TranslateNewlineWriter>(*sink);
    sink = translator_.get();
  }
  front_ = std::make_unique<BufferedWriter>(*sink);
  open_ = true;
  return true;
}

bool TextOutputFile::writeString(const wchar_t* text, bool addLineFeed, size_t length) {
  if (!open_ || front_ == nullptr || text == nullptr) return false;
  if (length == 0) length = std::wcslen(text);
  int error = 0;
  const char* data = reinterpret_cast<const char*>(text);
  size_t bytes = length * sizeof(wchar_t);
  if (!front_->write(data, bytes, error)) {
    // Keeps an earlier code, such as one the encoder stage has already stored.
    if (error != 0 && lastError_ == 0) lastError_ = error;
    return false;
  }
  if (addLineFeed) {
    static const wchar_t kFeed = L'\n';
    data = reinterpret_cast<const char*>(&kFeed);
    bytes = sizeof kFeed;
    if (!front_->write(data, bytes, error)) {
      if (error != 0 && lastError_ == 0) lastError_ = error;
      return false;
    }
  }
  return true;
}

void TextOutputFile::close() {
  if (front_ != nullptr) {
    int error = 0;
    try {
      front_->flush(error);
    } catch (...) {
      // Releasing before the rethrow leaves front_ null, so a second close, also the destructor's,
      // does not flush or throw again.
      release();
      throw;
    }
  }
  release();
}

void TextOutputFile::release() {
  open_ = false;
  front_.reset();
  translator_.reset();
  encoder_.reset();
  back_.reset();
  converter_.reset();
  backend_.reset();
}

void TextOutputFile::writeError(wchar_t character, int) {
  if (message_.empty()) {
    // The left-to-right marks keep a right-to-left character from reordering the quotes around it.
    message_ = L"Writing file \"" + fileName_ + L"\": Cannot convert the unicode character '\u200E" +
               std::wstring(1, character) + L"\u200E' (U+" + hex4(character) + L") to the output encoding: " +
               encoding_ + L".";
  }
  // Throwing is the default here, whereas reading throws only on request.
  if ((flags_ & NoThrowOnWriteError) == 0) throw HBX_Template::Exception(message_);
}

}  // namespace ucsIO
