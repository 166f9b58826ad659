/*
 * Checks the text files end to end, on real files in a temporary directory. Input tests write
 * exact bytes, open them and compare the lines, the chosen encoding and the recorded failure.
 * Output tests write through TextOutputFile, close it so that its buffers reach the disk, then
 * compare the bytes with literals or with what the system's iconv produces. The tests that depend
 * on the locale's code set fix it with ScopedCtype first. The last one reads the same kind of text
 * from a stream inside a storage file.
 */
#include "text/TextFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "storage/StorageUtils.h"
#include "testing/FileBytes.h"
#include "testing/ScopedCtype.h"
#include "testing/TempDir.h"

namespace ucsIO {
namespace {

using kyrtest::readFileBytes;
using kyrtest::writeFileBytes;

// What the system's iconv makes of `text` (UTF-8) in `encoding`.
std::string iconvBytes(const std::string& text, const std::string& encoding, const kyrtest::TempDir& dir) {
  writeFileBytes(dir.file("iconv-in"), text);
  const std::string command =
      "iconv -f UTF-8 -t " + encoding + " " + dir.file("iconv-in") + " > " + dir.file("iconv-out");
  // Runs through the shell, so the tests need iconv on the path; a non-zero exit is reported
  // together with the command.
  EXPECT_EQ(0, std::system(command.c_str())) << command;
  return readFileBytes(dir.file("iconv-out"));
}

// The bytes in xxd's plain hexadecimal form: a failure then shows the bytes as the peer tool prints them.
std::string hexOf(const std::string& path) {
  const std::string out = path + ".hex";
  // xxd breaks its output into lines; tr removes the breaks so that one unbroken string is
  // compared.
  std::system(("xxd -p " + path + " | tr -d '\\n' > " + out).c_str());
  return readFileBytes(out);
}

// Stops at the first 0, which means the end of the data or a failure alike, so callers check
// lastError or the message separately. A line that does not fit the capacity gives several
// entries.
std::vector<std::wstring> readLines(TextInputFile& file, size_t capacity = 512) {
  std::vector<std::wstring> lines;
  std::vector<wchar_t> buffer(capacity);
  while (file.readLine(buffer.data(), capacity) > 0) lines.emplace_back(buffer.data());
  return lines;
}

class TextFileTest : public ::testing::Test {
protected:
  // Members are initialised in this order, and each path builds on the one before, so the order
  // must stay.
  kyrtest::TempDir dir_{"textfile"};
  std::string path_ = dir_.file("f.txt");
  // Widens byte by byte, which is right for an ASCII path.
  std::wstring widePath_ = std::wstring(path_.begin(), path_.end());
};

TEST_F(TextFileTest, AByteOrderMarkNamesTheEncodingElseTheRequestedOneElseTheLocale) {
  struct Case {
    std::string bytes;
    const wchar_t* requested;
    const wchar_t* encoding;
    std::vector<std::wstring> lines;
  };
  // Literals with zero bytes carry an explicit length, as the string would otherwise end at the
  // first zero. Some are split before "a", which a hex escape would take as another digit. A mark
  // yields "UTF-8" and the locale "UTF8", so the spelling shows which rule chose the encoding. The
  // empty file and the lone FF still open; they just give no lines.
  const Case cases[] = {
      {"\xEF\xBB\xBF" "a\xC3\xA9\n", L"ISO-8859-1", L"UTF-8", {L"a\u00e9\n"}},
      {std::string("\xFF\xFE\x00\x00" "a\x00\x00\x00", 8), nullptr, L"UTF-32LE", {L"a"}},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00" "a", 8), nullptr, L"UTF-32BE", {L"a"}},
      {std::string("\xFF\xFE" "a\x00\xE9\x00", 6), nullptr, L"UTF-16LE", {L"a\u00e9"}},
      {std::string("\xFE\xFF\x00" "a", 4), nullptr, L"UTF-16BE", {L"a"}},
      {"a\xE9\n", L"ISO-8859-1", L"ISO-8859-1", {L"a\u00e9\n"}},
      {"a\xC3\xA9\n", nullptr, L"UTF8", {L"a\u00e9\n"}},
      {"a\xC3\xA9\n", L"", L"UTF8", {L"a\u00e9\n"}},
      {"", nullptr, L"UTF8", {}},
      {"\xFF", nullptr, L"UTF8", {}},
  };
  kyrtest::ScopedCtype locale("C.UTF-8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    writeFileBytes(path_, c.bytes);
    TextInputFile file;
    ASSERT_TRUE(file.open(widePath_, 0, c.requested));
    EXPECT_EQ(c.encoding, file.encoding());
    EXPECT_EQ(c.lines, readLines(file));
  }
}

TEST_F(TextFileTest, LineEndsBecomeOneLineFeed) {
  struct Case {
    std::string bytes;
    std::vector<std::wstring> lines;
  };
  // "y\r" has nothing after the CR to look at, and "\r\r\n" is two line ends: a lone CR, then a CR
  // LF pair.
  const Case cases[] = {
      {"a\r\nb\rc\n", {L"a\n", L"b\n", L"c\n"}},
      {"x", {L"x"}},
      {"y\r", {L"y\n"}},
      {"\n\n", {L"\n", L"\n"}},
      {"\r\r\n", {L"\n", L"\n"}},
  };
  for (const Case& c : cases) {
    writeFileBytes(path_, c.bytes);
    TextInputFile file;
    ASSERT_TRUE(file.open(widePath_, 0, L"UTF-8"));
    EXPECT_EQ(c.lines, readLines(file));
  }
}

TEST_F(TextFileTest, LinesLongerThanTheBufferComeInParts) {
  const std::string line510(510, 'a'), line511(511, 'b');
  // Across the 2048-byte buffers too: the carriage return and its line feed in different fills.
  const std::string spread = std::string(2047, 'c') + "\r\nd";
  writeFileBytes(path_, line510 + "\n" + line511 + "\n" + spread);
  TextInputFile file;
  ASSERT_TRUE(file.open(widePath_, 0, L"UTF-8"));
  const std::vector<std::wstring> lines = readLines(file, 512);
  // Guards the fixed indexes below.
  ASSERT_GE(lines.size(), 3u);
  // 510 characters and the line feed make 511, the most a capacity of 512 can return beside the
  // terminator.
  EXPECT_EQ(std::wstring(510, L'a') + L"\n", lines[0]);
  // Here the characters alone take all 511 places, so the line feed follows as an entry of its
  // own.
  EXPECT_EQ(std::wstring(511, L'b'), lines[1]);
  EXPECT_EQ(L"\n", lines[2]);
  std::wstring rest;
  // The 2047 characters come as four parts of 511 and one of 3 with the line feed, then "d";
  // joining them checks that nothing is lost or doubled at the seams.
  for (size_t i = 3; i < lines.size(); ++i) rest += lines[i];
  EXPECT_EQ(std::wstring(2047, L'c') + L"\nd", rest);
  wchar_t one[1] = {L'z'};
  EXPECT_EQ(0u, file.readLine(one, 1));
  // The terminator is written although the call returns 0.
  EXPECT_EQ(L'\0', one[0]);
}

TEST_F(TextFileTest, OutputEncodingsMarksAndLineEndsMatchIconv) {
  struct Case {
    const wchar_t* encoding;
    int flags;
    std::string mark;
    const char* iconvName;
    const char* text;  // as iconv is given it
  };
  // The text column already holds the translated line ends, as iconv leaves them alone. The mark
  // is separate because iconv writes none for these encoding names.
  const Case cases[] = {
      {L"char", 0, "", "UTF-8", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {nullptr, 0, "", "UTF-8", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"UTF-8", 0, "\xEF\xBB\xBF", "UTF-8", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"wchar_t", 0, "\xFF\xFE", "UTF-16LE", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"UNIASC_ENCODING", TextOutputFile::NoByteOrderMark, "", "UTF-16LE", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"UTF-16BE", 0, "\xFE\xFF", "UTF-16BE", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"UTF-32LE", 0, std::string("\xFF\xFE\x00\x00", 4), "UTF-32LE", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"ISO-8859-1", 0, "", "ISO-8859-1", "one\r\ntwo\r\n\xC3\xA9\r\n"},
      {L"char", TextOutputFile::NoNewlineTranslation, "", "UTF-8", "one\ntwo\r\n\xC3\xA9\n"},
  };
  kyrtest::ScopedCtype locale("C.UTF-8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iconvName);
    {
      TextOutputFile file;
      ASSERT_TRUE(file.open(widePath_, c.flags, c.encoding));
      EXPECT_TRUE(file.writeString(L"one\ntwo\r", false));
      // This line feed completes the CR that ended the previous write. The pair must come out as
      // one CR LF, so the translation has to remember the last character between calls.
      EXPECT_TRUE(file.writeString(L"\n\u00e9", true));
      file.close();
    }
    writeFileBytes(dir_.file("expected"), c.mark + iconvBytes(c.text, c.iconvName, dir_));
    EXPECT_EQ(hexOf(dir_.file("expected")), hexOf(path_));
  }
}

TEST_F(TextFileTest, AppendingKeepsTheEncodingOfTheExistingMark) {
  // An FF FE mark followed by "a" in UTF-16LE.
  writeFileBytes(path_, std::string("\xFF\xFE" "a\x00", 4));
  {
    TextOutputFile file;
    ASSERT_TRUE(file.open(widePath_, TextOutputFile::Append, L"char"));
    EXPECT_EQ(L"UTF-16LE", file.encoding());
    // Nothing closes the file explicitly; the destructor at the end of the block flushes it.
    file.writeString(L"b", true);
  }
  // Four old bytes and six new ones for "b", CR and LF: "char" was overruled by the mark, and no
  // second mark was added.
  EXPECT_EQ(std::string("\xFF\xFE" "a\x00" "b\x00\r\x00\n\x00", 10), readFileBytes(path_));
}

TEST_F(TextFileTest, AnUnconvertibleCharacterFailsWithItsMessageAndKeepsWhatCameBefore) {
  TextOutputFile file;
  ASSERT_TRUE(file.open(widePath_, 0, L"ISO-8859-1"));
  // Four characters stay in the buffer, so nothing is converted yet and the write succeeds; the
  // failure surfaces in close.
  EXPECT_TRUE(file.writeString(L"ab\u20acc", false));
  try {
    file.close();
    ADD_FAILURE() << "no exception";
  } catch (const HBX_Template::Exception& error) {
    EXPECT_EQ(L"Writing file \"" + widePath_ +
                  L"\": Cannot convert the unicode character '\u200e\u20ac\u200e' (U+20AC) to the output "
                  L"encoding: ISO-8859-1.",
              error.wideWhat());
  }
  file.close();  // once only
  // The "c" behind the failing character is lost, while the two before it are kept.
  EXPECT_EQ("ab", readFileBytes(path_));
}

TEST_F(TextFileTest, WithoutThrowingTheWriteFailsAndTheFileRefusesMore) {
  TextOutputFile file;
  ASSERT_TRUE(file.open(widePath_, TextOutputFile::NoThrowOnWriteError, L"ISO-8859-1"));
  // Longer than the buffer, so it is converted at once.
  const std::wstring longText = std::wstring(600, L'a') + L"\u20ac";
  // With a four-byte wchar_t the text takes 2404 bytes, more than the 2048 of the buffer, so the
  // failure shows here and not in close.
  EXPECT_FALSE(file.writeString(longText.c_str(), false));
  // This text could be converted, but the file has already failed; the final check shows that no
  // "b" arrived.
  EXPECT_FALSE(file.writeString(std::wstring(600, L'b').c_str(), false));
  EXPECT_EQ(kErrorUnconvertible, file.lastError());
  EXPECT_NE(std::wstring::npos, file.failureMessage().find(L"(U+20AC)"));
  file.close();
  EXPECT_EQ(std::string(600, 'a'), readFileBytes(path_));
}

TEST_F(TextFileTest, TransliterationWritesANearCharacter) {
  {
    TextOutputFile file;
    ASSERT_TRUE(file.open(widePath_, TextOutputFile::Transliterate, L"ISO-8859-1"));
    // The name is reported without the transliteration suffix the converter was given.
    EXPECT_EQ(L"ISO-8859-1", file.encoding());
    file.writeString(L"\u20ac", false);
    file.close();
  }
  // One character becomes three bytes; the replacement comes from the system's iconv tables.
  EXPECT_EQ("EUR", readFileBytes(path_));
}

TEST_F(TextFileTest, ADecodingFailureEndsTheTextAndNamesItsPlace) {
  // The literal is split after FF because "c" and "d" are hex digits and would join the escape.
  writeFileBytes(path_, "first\nab\xFF" "cd\nthird\n");
  {
    TextInputFile file;
    ASSERT_TRUE(file.open(widePath_, 0, L"UTF-8"));
    // "ab" is delivered without a line feed, and nothing after the bad byte follows, not even the
    // intact third line.
    EXPECT_EQ((std::vector<std::wstring>{L"first\n", L"ab"}), readLines(file));
    EXPECT_EQ(kErrorUnconvertible, file.lastError());
    // Second line, third character, both counted from 1.
    EXPECT_EQ(L"Reading file: '" + widePath_ + L"': Cannot convert input character(s) at (2,3) using the input "
                                               L"encoding: UTF-8.",
              file.failureMessage());
  }
  TextInputFile file;
  ASSERT_TRUE(file.open(widePath_, TextInputFile::ThrowOnReadError, L"UTF-8"));
  std::vector<std::wstring> lines;
  EXPECT_THROW(lines = readLines(file), HBX_Template::Exception);
}

TEST_F(TextFileTest, AStrayOddByteEndsTheTextAsAnUnexpectedEnd) {
  struct Case {
    std::string bytes;
    const wchar_t* encoding;
  };
  // UTF-16LE goes through the converter; UTF-32LE is the wide text in memory and is read as it stands.
  const Case cases[] = {
      {std::string("\xFF\xFE" "a\x00\n\x00" "b", 7), L"UTF-16LE"},
      {std::string("\xFF\xFE\x00\x00" "a\x00\x00\x00\n\x00\x00\x00" "b\x00", 14), L"UTF-32LE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    writeFileBytes(path_, c.bytes);
    const std::wstring message = L"Reading file: '" + widePath_ +
                                 L"': unexpected end of file, perhaps caused by using the wrong character "
                                 L"encoding: \"" + std::wstring(c.encoding) + L"\".";
    {
      TextInputFile file;
      ASSERT_TRUE(file.open(widePath_, 0));
      EXPECT_EQ(std::vector<std::wstring>{L"a\n"}, readLines(file));
      EXPECT_EQ(kErrorMalformed, file.lastError());
      EXPECT_EQ(message, file.failureMessage());
    }
    TextInputFile file;
    ASSERT_TRUE(file.open(widePath_, TextInputFile::ThrowOnReadError));
    wchar_t line[64];
    // The whole line before the cut, "a" and its line feed, still arrives; the exception belongs
    // to the next call.
    EXPECT_EQ(2u, file.readLine(line, 64));
    try {
      file.readLine(line, 64);
      ADD_FAILURE() << "no exception";
    } catch (const HBX_Template::Exception& error) {
      EXPECT_EQ(message, error.wideWhat());
    }
  }
}

TEST_F(TextFileTest, AMissingFileDoesNotOpen) {
  TextInputFile input;
  EXPECT_FALSE(input.open(L"/nonexistent/file", 0));
  EXPECT_EQ(ENOENT, input.lastError());
  EXPECT_FALSE(input.isOpen());
  TextOutputFile output;
  EXPECT_FALSE(output.open(L"/nonexistent/file", 0));
  // Writing to a file that did not open is refused with false, not an exception.
  EXPECT_FALSE(output.writeString(L"x", true));
}

TEST_F(TextFileTest, ReadsAStreamOfAStorage) {
  const std::wstring storagePath = widePath_ + L".stg";
  {
    auto storage = Storage::StgCreateStorageFile(storagePath, false, 1, false);
    ASSERT_TRUE(storage);
    std::unique_ptr<Storage::IBaseStream> stream;
    ASSERT_TRUE(Storage::Succeeded(storage->CreateStream(L"Header", Storage::STGM_CREATE | Storage::STGM_READWRITE, stream)));
    // The mark is 2 bytes and the nine UTF-16LE characters 18; the count is needed because every
    // second byte is zero.
    const std::string bytes = std::string("\xFF\xFE", 2) + std::string("N\0a\0m\0e\0:\0 \0x\0\r\0\n\0", 18);
    uint64_t written = 0;
    stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written);
    // The stream is let go before the commit, and the storage itself at the end of the block,
    // before the file is opened again for reading.
    stream.reset();
    storage->Commit();
  }
  auto storage = Storage::StgOpenStorageFile(storagePath, Storage::STGM_READ | Storage::STGM_SHARE_DENY_WRITE);
  ASSERT_TRUE(storage);
  StgTextInputFile file;
  ASSERT_TRUE(file.open(storage.get(), L"Header", 0));
  EXPECT_EQ(std::vector<std::wstring>{L"Name: x\n"}, readLines(file));
  StgTextInputFile missing;
  // The storage is valid but lacks this stream, so open returns false without throwing.
  EXPECT_FALSE(missing.open(storage.get(), L"NoSuchStream", 0));
}

}  // namespace
}  // namespace ucsIO
