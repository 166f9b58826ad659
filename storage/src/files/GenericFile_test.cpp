/*
 * Exercises the generic file calls and the storage stream functions beneath them against a new
 * storage file in a temporary folder. The usual path is to write through a handle, close it, and
 * compare the raw bytes or read them back through another handle. The name table and the error
 * text outlive a single test, so each record that got a name has to be closed before its test
 * ends.
 */
#include "storage/GenericFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "FilesTestSupport.h"
#include "storage/StorageUtils.h"

namespace Storage {
namespace {

using test::readFile;
using test::streamBytes;
using test::wide;
using test::writeFile;

class GenericFiles : public ::testing::Test {
protected:
  void SetUp() override {
    storage_ = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, true);
    ASSERT_NE(nullptr, storage_);
  }
  // Reads until null and keeps every piece, so a line longer than size - 1 characters shows up as
  // several entries.
  std::vector<std::wstring> Lines(StreamFile* file, int size) {
    std::vector<std::wstring> lines;
    std::vector<wchar_t> buffer(static_cast<size_t>(size));
    while (StreamFileGets(buffer.data(), size, file) != nullptr) lines.emplace_back(buffer.data());
    return lines;
  }

  // Declared before storage_ so that it is destroyed after it: the storage goes while its folder
  // still exists.
  kyrtest::TempDir dir_;
  std::unique_ptr<IBaseStorage> storage_;
};

TEST_F(GenericFiles, AStreamOpenedForWritingIsAnsiTextWithoutAMark) {
  GenericFile file;
  ASSERT_NE(nullptr, GFopen(L"text", L"w", storage_.get(), &file));
  EXPECT_EQ(GF_STREAM, file.flags);
  // Without a letter for the encoding, a mode of "w" alone means ANSI text.
  EXPECT_EQ(L't', GFmodeLetter(&file));
  // Starting at -1 shows that the call itself set the value to 0.
  int error = -1;
  EXPECT_EQ(5u, GFwrite("12345", 1, 5, &file, &error));
  EXPECT_EQ(0, error);
  int isStorage = -1, large = -1;
  EXPECT_TRUE(GFstorageInfo(&file, &isStorage, &large));
  EXPECT_EQ(1, isStorage);
  EXPECT_EQ(1, large);
  GFclose(&file);
  EXPECT_EQ(0u, file.flags);
  EXPECT_EQ(nullptr, file.handle);
  EXPECT_EQ(nullptr, file.name);
  EXPECT_FALSE(GFstorageInfo(&file, &isStorage, &large));
  // Read only after GFclose; the five bytes stand alone with no mark before them.
  EXPECT_EQ("12345", streamBytes(*storage_, L"text"));
}

TEST_F(GenericFiles, TheUnicodeMarkIsWrittenAndFound) {
  StreamFile* w = StreamFileOpen(storage_.get(), L"u", L"wu");
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(L'u', StreamFileModeLetter(w));
  // Seven units of two bytes make 14; the mark at the start of the stream is not counted.
  EXPECT_EQ(14, StreamFilePuts(L"h\u00e9llo\r\n", w));  // bytes
  EXPECT_EQ(6, StreamFilePuts(L"\U0001F600z", w));      // a pair of units, then one
  StreamFileClose(w);
  // The mark ff fe, then each unit low byte first; the last three units are D83D, DE00 and 'z'.
  EXPECT_EQ("fffe" "6800e9006c006c006f000d000a00" "3dd800de7a00", test::hex(streamBytes(*storage_, L"u")));

  StreamFile* r = StreamFileOpen(storage_.get(), L"u", L"r");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(L'u', StreamFileModeLetter(r));
  wchar_t line[64];
  ASSERT_NE(nullptr, StreamFileGets(line, 64, r));
  // Reading as text drops the carriage return that was written and keeps the line feed.
  EXPECT_EQ(std::wstring(L"h\u00e9llo\n"), line);
  StreamFileClose(r);

  // The same bytes read as binary, and a stream without the mark read as ANSI from its first byte.
  r = StreamFileOpen(storage_.get(), L"u", L"rb");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(L'b', StreamFileModeLetter(r));
  // A buffer of 3 holds two characters and the terminator, here just the two bytes of the mark,
  // which binary reading does not skip.
  ASSERT_NE(nullptr, StreamFileGets(line, 3, r));
  EXPECT_EQ(std::wstring(L"\u00ff\u00fe"), line);
  StreamFileClose(r);
  // These two bytes are the mark in reverse order, which is not recognised and so comes back as
  // text.
  test::putStream(*storage_, L"plain", "\xfe\xffxy");
  r = StreamFileOpen(storage_.get(), L"plain", L"rt");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(L't', StreamFileModeLetter(r));
  EXPECT_EQ(std::vector<std::wstring>{L"\u00fe\u00ffxy"}, Lines(r, 64));
  StreamFileClose(r);
}

TEST_F(GenericFiles, ModesThatContradictThemselvesFail) {
  test::putStream(*storage_, L"s", "data");
  // "rw" goes with neither 't' nor 'u', 'b' excludes both, and a mode without 'r' or 'w' names no
  // direction.
  for (const wchar_t* mode : {L"rwt", L"rwu", L"wbu", L"rbt", L"tu", L"", L"x", L"b"}) {
    EXPECT_EQ(nullptr, StreamFileOpen(storage_.get(), L"s", mode)) << mode;
  }
  StreamFile* both = StreamFileOpen(storage_.get(), L"s", L"rw");
  ASSERT_NE(nullptr, both);
  // Opened both ways, a stream is binary by default, where "r" or "w" alone gives text.
  EXPECT_EQ(L'b', StreamFileModeLetter(both));
  StreamFileClose(both);
  StreamFile* narrow = StreamFileOpenA(storage_.get(), "s", "rb");
  ASSERT_NE(nullptr, narrow);
  EXPECT_EQ(4, StreamFileSize(narrow));
  StreamFileClose(narrow);
  EXPECT_EQ(nullptr, StreamFileOpenA(storage_.get(), std::string(300, 'n').c_str(), "r"));
  EXPECT_EQ(nullptr, StreamFileOpen(nullptr, L"s", L"r"));
}

TEST_F(GenericFiles, LinesAreSplitAtLineFeedsWithoutCarriageReturns) {
  test::putStream(*storage_, L"abcd", "ab\r\ncd");
  StreamFile* file = StreamFileOpen(storage_.get(), L"abcd", L"r");
  ASSERT_NE(nullptr, file);
  wchar_t line[8];
  // Room for the terminator only: the call fails and consumes nothing, since the lines below still
  // begin with "ab".
  EXPECT_EQ(nullptr, StreamFileGets(line, 1, file));
  EXPECT_EQ((std::vector<std::wstring>{L"ab\n", L"cd"}), Lines(file, 8));
  EXPECT_EQ(S_OK, StreamFileSeek(file, 0, 0));
  // Two characters fit a piece: "ab" fills the first, the carriage return is skipped, and the line
  // feed makes a piece of its own.
  EXPECT_EQ((std::vector<std::wstring>{L"ab", L"\n", L"cd"}), Lines(file, 3));  // longer lines come in pieces
  StreamFileClose(file);

  // Exactly one buffer without a line end; then a line across two buffers.
  test::putStream(*storage_, L"full", std::string(4096, 'x'));
  file = StreamFileOpen(storage_.get(), L"full", L"rb");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(std::vector<std::wstring>{std::wstring(4096, L'x')}, Lines(file, 5000));
  wchar_t more[8];
  EXPECT_EQ(nullptr, StreamFileGets(more, 8, file));
  StreamFileClose(file);
  // The second line starts at byte 4001 and runs on past byte 4096, so it has to be joined from
  // two fills.
  test::putStream(*storage_, L"across", std::string(4000, 'y') + "\n" + std::string(200, 'z') + "\n");
  file = StreamFileOpen(storage_.get(), L"across", L"r");
  EXPECT_EQ((std::vector<std::wstring>{std::wstring(4000, L'y') + L"\n", std::wstring(200, L'z') + L"\n"}),
            Lines(file, 5000));
  StreamFileClose(file);
}

TEST_F(GenericFiles, AnsiTextIsWrittenWholeInTheCodeSet) {
  // Under UTF-8 every one of these characters takes two bytes: a piece of 1,024 of them needs 2,048.
  const std::wstring accented(1500, L'\u00e9');
  StreamFile* file = StreamFileOpen(storage_.get(), L"a", L"w");
  ASSERT_NE(nullptr, file);
  // An ANSI stream counts characters, 1500 here for 3000 bytes, whereas the Unicode stream above
  // counted bytes.
  EXPECT_EQ(1500, StreamFilePuts(accented.c_str(), file));
  // Even empty text gives 1, so 0 is not the answer for a successful call with nothing to write.
  EXPECT_EQ(1, StreamFilePuts(L"", file));
  EXPECT_EQ(6, StreamFilePrintf(file, L"%ls-%03d|", L"n", 7));
  EXPECT_EQ(-1, StreamFilePuts(L"\xD800", file));  // a lone surrogate has no multibyte form
  const std::wstring tooLong(3000, L'L');
  // Formatted output is cut at 2047 characters, and the result tells the length after the cut.
  EXPECT_EQ(2047, StreamFilePrintf(file, L"%ls", tooLong.c_str()));
  StreamFileClose(file);
  std::string expected;
  for (int i = 0; i < 1500; ++i) expected += "\xc3\xa9";
  // Nothing of the refused surrogate appears between the formatted texts.
  EXPECT_EQ(expected + "n-007|" + std::string(2047, 'L'), streamBytes(*storage_, L"a"));

  // A stream opened for reading takes no text.
  storage_.reset();
  auto readOnly = StgOpenStorageFile(wide(dir_.file("p.kyp")), 0x10);
  StreamFile* reader = StreamFileOpen(readOnly.get(), L"a", L"r");
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(-1, StreamFilePuts(L"x", reader));
  StreamFileClose(reader);
}

TEST_F(GenericFiles, PlainFilesTakeLinesOnlyAsUtf16) {
  GenericFile file;
  ASSERT_NE(nullptr, GFopen(wide(dir_.file("plain.txt")).c_str(), L"w", nullptr, &file));
  EXPECT_EQ(GF_PLAIN, file.flags);
  // Without "u" the text is discarded though the result is 0; the file holds only "raw" in the
  // end.
  EXPECT_EQ(0, GFputs(L"dropped", &file));
  int error = -1;
  EXPECT_EQ(3u, GFwrite("raw", 1, 3, &file, &error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(0, GFmodeLetter(&file));
  GFclose(&file);
  EXPECT_EQ("raw", readFile(dir_.file("plain.txt")));

  ASSERT_NE(nullptr, GFopen(wide(dir_.file("u.txt")).c_str(), L"wu", nullptr, &file));
  EXPECT_EQ(GF_PLAIN | GF_UNICODE, file.flags);
  EXPECT_EQ(0, GFputs(L"line \u00e9\n", &file));
  GFclose(&file);
  // The file begins with the mark although the text given to GFputs has none.
  EXPECT_EQ("fffe" "6c0069006e0065002000e9000a00", test::hex(readFile(dir_.file("u.txt"))));
  ASSERT_NE(nullptr, GFopen(wide(dir_.file("u.txt")).c_str(), L"ru", nullptr, &file));
  wchar_t line[32];
  ASSERT_NE(nullptr, GFgets(line, 32, &file));
  // The mark is not handed out as part of the first line.
  EXPECT_EQ(std::wstring(L"line \u00e9\n"), line);
  EXPECT_EQ(nullptr, GFgets(line, 32, &file));
  // Offset 2 lies just behind the mark. A plain file answers 0 for success, not the position.
  EXPECT_EQ(0, GFseek(&file, 2, 0));
  int isStorage = -1, large = -1;
  EXPECT_TRUE(GFstorageInfo(&file, &isStorage, &large));
  EXPECT_EQ(0, isStorage);
  EXPECT_EQ(1, large);
  GFclose(&file);

  // The folder does not exist, so the open fails and leaves neither handle nor name; there is
  // nothing to close.
  EXPECT_EQ(nullptr, GFopen(wide(dir_.file("missing/x")).c_str(), L"r", nullptr, &file));
  EXPECT_EQ(nullptr, file.handle);
  EXPECT_EQ(nullptr, file.name);
}

TEST_F(GenericFiles, AGivenOpenerOpensPlainFilesOnly) {
  // Both are static so that the lambda can reach them without a capture.
  static std::wstring seen;
  static GenericFile* record = nullptr;
  const GFPlainOpener opener = [](const wchar_t* path, const wchar_t* mode, IBaseStorage* storage, GenericFile* file) {
    seen = std::wstring(path) + L"|" + mode + (storage == nullptr ? L"|no storage" : L"|storage");
    record = file;
    // A real FILE is needed here, because GFclose passes it to fclose.
    return std::fopen("/dev/null", "r");
  };
  GenericFile file;
  ASSERT_NE(nullptr, GFopenWith(L"some/path", L"rb", nullptr, &file, opener));
  EXPECT_EQ(L"some/path|rb|no storage", seen);
  EXPECT_EQ(&file, record);
  EXPECT_EQ(GF_PLAIN | GF_BINARY, file.flags);
  EXPECT_EQ(L"some/path", std::wstring(GFname(&file)));
  GFclose(&file);
  seen.clear();
  ASSERT_NE(nullptr, GFopenWith(L"in-storage", L"w", storage_.get(), &file, opener));
  // Still empty after being cleared: with a storage given, the opener was never called.
  EXPECT_EQ(L"", seen);
  EXPECT_EQ(GF_STREAM, file.flags);
  GFclose(&file);
}

TEST_F(GenericFiles, GzipAndInputStreamKinds) {
  GenericFile file;
  const std::string text = test::sampleData(30000);
  // The same steps run for a gzip stream in the storage and for a gzip file on disk.
  for (IBaseStorage* storage : {storage_.get(), static_cast<IBaseStorage*>(nullptr)}) {
    const std::wstring name = storage != nullptr ? L"gz" : wide(dir_.file("f.gz"));
    ASSERT_NE(nullptr, GFgzopen(name.c_str(), L"wb", storage, &file));
    EXPECT_EQ((storage != nullptr ? GF_GZIP_STREAM : GF_GZIP_FILE) | GF_BINARY, file.flags);
    int error = -1;
    // Counted in items of 10 bytes, so 30000 bytes give 3000.
    EXPECT_EQ(text.size() / 10, GFwrite(text.data(), 10, text.size() / 10, &file, &error));
    EXPECT_EQ(0, GFflush(&file));
    EXPECT_EQ(0, GFputs(L"no lines", &file));
    GFclose(&file);
    ASSERT_NE(nullptr, GFgzopen(name.c_str(), L"r", storage, &file));
    std::string back(text.size(), '\0');
    EXPECT_EQ(text.size(), GFread(&back[0], 1, text.size(), &file, &error));
    EXPECT_EQ(text, back);
    wchar_t line[8];
    EXPECT_EQ(nullptr, GFgets(line, 8, &file));
    // A gzip seek answers with the new position, unlike the 0 of plain files and input streams.
    EXPECT_EQ(5, GFseek(&file, 5, 0));
    GFclose(&file);
  }

  std::istringstream input("input bytes");
  GFopenInputStream(&file, &input);
  EXPECT_EQ(GF_INPUT_STREAM, file.flags);
  char buffer[16] = {};
  int error = -1;
  // Three items of two bytes take the first six characters.
  EXPECT_EQ(3u, GFread(buffer, 2, 3, &file, &error));
  EXPECT_EQ("input ", std::string(buffer, 6));
  EXPECT_EQ(0u, GFwrite("x", 1, 1, &file, &error));
  EXPECT_EQ(0, GFseek(&file, 0, 0));
  // Asking for 16 bytes where 11 remain runs into the end and sets the stream's fail state, which
  // the next seek has to clear.
  EXPECT_EQ(11u, GFread(buffer, 1, 16, &file, &error));
  EXPECT_EQ(0, GFseek(&file, 6, 0));  // after the end was reached
  EXPECT_EQ(5u, GFread(buffer, 1, 16, &file, &error));
  EXPECT_EQ(L"Unknown Name", std::wstring(GFname(&file)));
  // The stream is a local object, so the close must only let go of it.
  GFclose(&file);
}

// Relies on all 40 slots being free at the start, so a name leaked by an earlier test in the same
// process would make this one fail.
TEST_F(GenericFiles, TheNameTableHoldsFortyNames) {
  std::vector<GenericFile> files(41);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::wstring name = L"n" + std::to_wstring(i);
    ASSERT_NE(nullptr, GFopen(name.c_str(), L"w", storage_.get(), &files[i]));
    // The 41st file opens and works like the others; only its name is missing.
    EXPECT_EQ(i < 40 ? name : L"Unknown Name", std::wstring(GFname(&files[i])));
  }
  const wchar_t* freed = files[3].name;
  GFclose(&files[3]);
  GFsetName(&files[40], L"late");
  EXPECT_EQ(L"late", std::wstring(GFname(&files[40])));
  EXPECT_EQ(freed, files[40].name);  // the slot a closed file gave back
  // 256 characters leave no place for the terminator. The old name "late" is given up all the
  // same.
  GFsetName(&files[40], std::wstring(256, L'x').c_str());  // does not fit a slot
  EXPECT_EQ(L"Unknown Name", std::wstring(GFname(&files[40])));
  EXPECT_EQ(L"", std::wstring(GFname(nullptr)));
  // files[3] is closed a second time here, which finds a null handle and does nothing.
  for (auto& file : files) GFclose(&file);
  GenericFile again;
  ASSERT_NE(nullptr, GFopen(L"again", L"w", storage_.get(), &again));
  // The table was filled to its limit, so this name can only come from a slot given back.
  EXPECT_EQ(L"again", std::wstring(GFname(&again)));
  GFclose(&again);
}

TEST_F(GenericFiles, ErrorTextsComeFromTheSystemAndTheStorage) {
  GenericFile file;
  EXPECT_EQ(L"The system cannot find the file specified.", std::wstring(GFerrorText(&file, 2)));
  // Copied into a string, because the returned pointer is the shared buffer that the next call may
  // rewrite.
  const std::wstring before = GFerrorText(&file, 2);
  EXPECT_EQ(before, std::wstring(GFerrorText(&file, 999999)));  // no text: the buffer keeps its last one

  *StgGetLastError() = 0;
  ASSERT_EQ(nullptr, GFopen(L"absent", L"r", storage_.get(), &file));
  // The failed open still marks the record as a stream, which sends the lookup with code 0 to the
  // storage's last error.
  EXPECT_EQ(GF_STREAM, file.flags);
  // The name is registered only after a successful open, so %1 becomes "Unknown Name".
  EXPECT_EQ(L"Unknown Name could not be found.", std::wstring(GFerrorText(&file, 0)));
  ASSERT_NE(nullptr, GFopen(L"present", L"w", storage_.get(), &file));
  EXPECT_EQ(L"present already exists.", std::wstring(GFerrorText(&file, STG_E_FILEALREADYEXISTS)));
  GFclose(&file);

  *StgGetLastError() = 0;
  // For a plain record code 0 consults the system's last error and then errno, so both must be 0
  // to reach "Unknown Error".
  SetLastSystemError(0);
  errno = 0;
  GenericFile plain;
  EXPECT_EQ(L"Unknown Error", std::wstring(GFerrorText(&plain, 0)));
  ASSERT_EQ(nullptr, GFopen(wide(dir_.file("missing")).c_str(), L"r", nullptr, &plain));
  EXPECT_EQ(L"The system cannot find the file specified.", std::wstring(GFerrorText(&plain, 0)));
}

}  // namespace
}  // namespace Storage
