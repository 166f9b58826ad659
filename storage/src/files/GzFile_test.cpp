/*
 * Tests the gzip streams through their public calls, on files in a temporary directory, on storage
 * streams and on descriptors. Gzip and Gunzip do a whole write or read in one step, and ReadAll
 * also reports the result that ended the reads, which tells a clean end (0) from damage (-1).
 * Expected bytes come from fixed hex strings or from the gzip, zcat and python3 commands, so those
 * have to be installed.
 */
#include "storage/GzFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "FilesTestSupport.h"
#include "GzFileInternals.h"

namespace Storage {
namespace {

using test::hex;
using test::readFile;
using test::shell;
using test::unhex;
using test::wide;
using test::writeFile;

// Everything a reader delivers, in reads of `piece` bytes; `last` receives the result that ended it.
std::string ReadAll(GzFile* gz, int& last, unsigned piece = 7000) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    // `&buffer[0]` needs at least one byte, so `piece` must not be 0.
    last = GzFileRead(gz, &buffer[0], piece);
    if (last <= 0) break;
    out.append(buffer, 0, static_cast<size_t>(last));
  }
  return out;
}

// `last` is left untouched when the open fails, so callers preset it to 99, which no finished run
// of reads leaves behind.
std::string Gunzip(const std::string& path, int& last, unsigned piece = 7000) {
  GzFile* gz = GzFileOpen(wide(path).c_str(), L"rb");
  if (gz == nullptr) return "<no open>";
  std::string out = ReadAll(gz, last, piece);
  GzFileClose(gz);
  return out;
}

bool Gzip(const std::string& path, const std::string& data, const wchar_t* mode = L"wb") {
  GzFile* gz = GzFileOpen(wide(path).c_str(), mode);
  if (gz == nullptr) return false;
  // Empty data skips the write and tests a file made by open and close alone.
  const bool wrote = data.empty() || GzFileWrite(gz, data.data(), static_cast<unsigned>(data.size())) ==
                                         static_cast<int>(data.size());
  // The close comes first in the condition, so the stream is released even after a short write.
  return GzFileClose(gz) == GZ_OK && wrote;
}

class GzipStreams : public ::testing::Test {
protected:
  kyrtest::TempDir dir_;
};

TEST_F(GzipStreams, AbcIsWrittenAsTheFixedHeaderDeflateDataAndTrailer) {
  // Ten header bytes, five of deflate data, then the CRC and the length 3, both with the low byte
  // first.
  const std::string expected = "1f8b080000000000000b" "4b4c4a0600" "c2412435" "03000000";
  const std::string path = dir_.file("abc.gz");
  ASSERT_TRUE(Gzip(path, "abc"));
  EXPECT_EQ(expected, hex(readFile(path)));

  std::unique_ptr<IBaseStorage> storage;
  ASSERT_EQ(S_OK, CreatePortableStorage(wide(dir_.file("p.kyp")), 0, false, storage));
  GzFile* gz = GzFileOpenInStorage(L"abc", L"w", storage.get());
  ASSERT_NE(nullptr, gz);
  EXPECT_EQ(3, GzFileWrite(gz, "abc", 3));
  // The trailer is written only by the close, so the stream has to be closed before its bytes are
  // compared.
  EXPECT_EQ(GZ_OK, GzFileClose(gz));
  EXPECT_EQ(expected, hex(test::streamBytes(*storage, L"abc")));
}

TEST_F(GzipStreams, GzipZcatAndPythonReadWhatIsWritten) {
  const std::string data = test::sampleData(100000);
  const std::string path = dir_.file("data.gz");
  writeFile(dir_.file("data"), data);
  ASSERT_TRUE(Gzip(path, data));
  // `gzip -t` checks CRC and length without showing the data; the two commands after it compare
  // the content.
  EXPECT_EQ(0, shell("gzip -t " + path).status);
  const auto zcat = shell("zcat " + path + " | cmp - " + dir_.file("data"));
  EXPECT_EQ(0, zcat.status) << zcat.output;
  // The script exits with the result of `!=`, so equal data gives False and thus status 0.
  const auto py = shell("python3 -c \"import gzip,sys; sys.exit(gzip.open(sys.argv[1]).read() != open(sys.argv[2], "
                        "\\\"rb\\\").read())\" " + path + " " + dir_.file("data"));
  EXPECT_EQ(0, py.status) << py.output;
}

TEST_F(GzipStreams, ReadsWhatGzipAndPythonWriteWithEveryHeaderFieldAndManyMembers) {
  const std::string a = test::sampleData(70000), b = "second member\n";
  writeFile(dir_.file("a"), a);
  writeFile(dir_.file("b"), b);
  // gzip -N keeps the name; python adds the extra field, a comment and the header CRC by hand.
  ASSERT_EQ(0, shell("gzip -N -c " + dir_.file("a") + " > " + dir_.file("multi.gz") + " && gzip -c " +
                     dir_.file("b") + " >> " + dir_.file("multi.gz")).status);
  // The flag byte 0x1e is 0x02 + 0x04 + 0x08 + 0x10, which sets header CRC, extra field, name and
  // comment together. The extra field has length 5 and holds "xtra!". Behind this member come an
  // empty one and one with "tail", so the reader must go on past a member that delivers nothing.
  const std::string script =
      "import gzip,zlib,struct,sys\n"
      "data=open(sys.argv[1],\"rb\").read()\n"
      "c=zlib.compressobj(6,zlib.DEFLATED,-15); body=c.compress(data)+c.flush()\n"
      "h=b\"\\x1f\\x8b\\x08\\x1e\\x00\\x00\\x00\\x00\\x00\\x03\"+struct.pack(\"<H\",5)+b\"xtra!\"+b\"name\\0\"+b\"comment\\0\"\n"
      "h+=struct.pack(\"<H\",zlib.crc32(h)&0xffff)\n"
      "t=struct.pack(\"<II\",zlib.crc32(data),len(data))\n"
      "open(sys.argv[2],\"wb\").write(h+body+t+gzip.compress(b\"\")+gzip.compress(b\"tail\",mtime=0))\n";
  writeFile(dir_.file("make.py"), script);
  ASSERT_EQ(0, shell("python3 " + dir_.file("make.py") + " " + dir_.file("b") + " " + dir_.file("fields.gz")).status);

  int last = 99;
  EXPECT_EQ(a + b, Gunzip(dir_.file("multi.gz"), last));
  EXPECT_EQ(0, last);
  EXPECT_EQ(b + "tail", Gunzip(dir_.file("fields.gz"), last));
  EXPECT_EQ(0, last);
}

TEST_F(GzipStreams, PlainDataIsReadUnchangedAndAnEmptyStreamEndsAtOnce) {
  // The single byte is a file too short to hold both magic bytes; the large sample doesn't fit
  // into one input buffer, so later reads go to the file directly.
  for (const std::string& plain : {std::string("x"), std::string("plain text, no gzip"), test::sampleData(40000)}) {
    writeFile(dir_.file("plain"), plain);
    int last = 99;
    EXPECT_EQ(plain, Gunzip(dir_.file("plain"), last));
    EXPECT_EQ(0, last);
  }
  // With no bytes at all the open still succeeds, and CheckHeader sets Z_STREAM_END, so the first
  // read gives 0 and not an error.
  writeFile(dir_.file("empty"), "");
  GzFile* gz = GzFileOpen(wide(dir_.file("empty")).c_str(), L"r");
  ASSERT_NE(nullptr, gz);
  char c;
  EXPECT_EQ(0, GzFileRead(gz, &c, 1));
  EXPECT_EQ(GZ_OK, GzFileClose(gz));
}

TEST_F(GzipStreams, DamagedDataIsRefusedAfterTheGoodDataOfItsMember) {
  // The cases below cut this by offset: header 0 to 9, deflate data 10 to 14, CRC 15 to 18, length
  // 19 to 22.
  const std::string good = unhex("1f8b080000000000000b4b4c4a0600c241243503000000");
  struct Case {
    const char* what;
    std::string bytes;
    // What the reads hand out before they fail. A wrong CRC or length still delivers "abc", as the
    // trailer can be checked only after the data.
    std::string delivered;
  } cases[] = {
      {"method 7", unhex("1f8b07") + good.substr(3), ""},
      {"reserved flag 0x20", unhex("1f8b0820") + good.substr(4), ""},
      {"header cut short", good.substr(0, 7), ""},
      {"wrong CRC", good.substr(0, 15) + unhex("00000000") + good.substr(19), "abc"},
      {"wrong length", good.substr(0, 19) + unhex("04000000"), "abc"},
      {"trailer cut short", good.substr(0, 20), "abc"},
      {"member cut short", good.substr(0, 12), "a"},
      {"second member damaged", good + good.substr(0, 15) + unhex("01000000") + good.substr(19), "abcabc"},
  };
  // The open itself must succeed even for a damaged header, or Gunzip would return "<no open>" and
  // leave 99 in `last`.
  for (const Case& c : cases) {
    writeFile(dir_.file("bad.gz"), c.bytes);
    int last = 99;
    EXPECT_EQ(c.delivered, Gunzip(dir_.file("bad.gz"), last)) << c.what;
    EXPECT_EQ(-1, last) << c.what;
  }
}

// Every cut of a stream after its fixed header, and every byte of its data and trailer changed, is found: the
// reads end with -1, never with the 0 of a clean end, whatever the read that meets the damage delivered before
// it. zcat agrees that the files are damaged.
TEST_F(GzipStreams, EveryCutAndEveryChangedByteEndsTheReadsWithAnError) {
  const std::string data = test::sampleData(8000);
  ASSERT_TRUE(Gzip(dir_.file("good.gz"), data));
  const std::string good = readFile(dir_.file("good.gz"));
  // Makes sure the loops below have a fair number of bytes to work on.
  ASSERT_GT(good.size(), 100u);
  int last = 99;
  ASSERT_EQ(data, Gunzip(dir_.file("good.gz"), last));
  ASSERT_EQ(0, last);
  std::vector<std::string> damaged;
  // Starts behind the header because a cut to 0 bytes would be an empty stream, which ends
  // cleanly.
  for (size_t cut = 10; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  // Header bytes are left alone: a changed time byte goes unnoticed, and a changed magic byte
  // turns the file into plain data.
  for (size_t at = 10; at < good.size(); ++at) {
    std::string changed = good;
    // XOR with a value other than 0 changes the byte whatever it was.
    changed[at] = static_cast<char>(changed[at] ^ 0x55);
    damaged.push_back(changed);
  }
  for (size_t i = 0; i < damaged.size(); ++i) {
    writeFile(dir_.file("bad.gz"), damaged[i]);
    // Two sizes make the damage fall at different places within a read, both after delivered bytes
    // and with none.
    for (const unsigned piece : {61u, 2048u}) {
      last = 99;
      Gunzip(dir_.file("bad.gz"), last, piece);
      ASSERT_EQ(-1, last) << "case " << i << ", reads of " << piece;
    }
    // Each check starts a shell, so only cases 0, 401, 802 and so on are compared with zcat.
    if (i % 401 == 0) {
      EXPECT_NE(0, shell("zcat " + dir_.file("bad.gz") + " >/dev/null").status) << "case " << i;
    }
  }
}

TEST_F(GzipStreams, ModeLettersChooseKindLevelStrategyAndTheUnderlyingOpen) {
  std::unique_ptr<IBaseStorage> storage;
  ASSERT_EQ(S_OK, CreatePortableStorage(wide(dir_.file("p.kyp")), 0, false, storage));
  // The letter 'a' passes ParseMode as a writer, but a storage stream is opened only for 'w' or
  // 'r'.
  EXPECT_EQ(nullptr, GzFileOpenInStorage(L"s", L"a", storage.get()));
  EXPECT_EQ(nullptr, GzFileOpenInStorage(L"s", L"b9", storage.get()));
  // Refused for want of a kind letter, before any file is opened.
  EXPECT_EQ(nullptr, GzFileOpen(wide(dir_.file("x")).c_str(), L"9b"));
  EXPECT_EQ(nullptr, GzFileOpenInStorage(L"missing", L"r", storage.get()));
  EXPECT_EQ(nullptr, GzFileOpenInStorage(nullptr, L"r", storage.get()));
  EXPECT_EQ(nullptr, GzFileOpen(wide(dir_.file("x")).c_str(), nullptr));

  // The deflate body for level 9, the filtered and the Huffman-only strategy, as zlib makes it on its own.
  const std::string data = test::sampleData(20000);
  writeFile(dir_.file("data"), data);
  // Pairs each mode with the zlib arguments Open should derive from it. The -15 asks for raw
  // deflate data, -1 is the default level that "wh" leaves in place, and 8 is the memory level
  // Open passes.
  const struct {
    const wchar_t* mode;
    const char* python;
  } cases[] = {{L"wb9", "9,zlib.DEFLATED,-15"},
               {L"w1", "1,zlib.DEFLATED,-15"},
               {L"wh", "-1,zlib.DEFLATED,-15,8,zlib.Z_HUFFMAN_ONLY"},
               {L"w5f", "5,zlib.DEFLATED,-15,8,zlib.Z_FILTERED"}};
  std::string script = "import zlib,sys\nd=open(sys.argv[1],\"rb\").read()\n";
  for (const auto& c : cases) {
    // Prints one line of hex per case, in the order in which the loop below reads them back.
    script += std::string("o=zlib.compressobj(") + c.python + "); print((o.compress(d)+o.flush()).hex())\n";
  }
  writeFile(dir_.file("bodies.py"), script);
  const auto py = shell("python3 " + dir_.file("bodies.py") + " " + dir_.file("data"));
  ASSERT_EQ(0, py.status) << py.output;
  std::istringstream bodies(py.output);
  for (const auto& c : cases) {
    std::string body;
    std::getline(bodies, body);
    ASSERT_TRUE(Gzip(dir_.file("out.gz"), data, c.mode));
    const std::string written = readFile(dir_.file("out.gz"));
    // Drops the 10 header bytes and the 8 trailer bytes, 18 in all, to leave the deflate data.
    EXPECT_EQ(body, hex(written.substr(10, written.size() - 18)));
  }

  // "a" on a plain file appends a member, which the reader then reads as well.
  ASSERT_TRUE(Gzip(dir_.file("app.gz"), "one"));
  // Appending writes a whole new header and trailer, so the file then holds two members.
  ASSERT_TRUE(Gzip(dir_.file("app.gz"), "two", L"ab"));
  int last = 99;
  EXPECT_EQ("onetwo", Gunzip(dir_.file("app.gz"), last));
}

TEST_F(GzipStreams, SeekingRewindingAndTheEndFlag) {
  const std::string data = test::sampleData(100000);
  GzFile* w = GzFileOpen(wide(dir_.file("s.gz")).c_str(), L"w");
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(-1, GzFileSeek(w, 0, 2));
  EXPECT_EQ(GZ_STREAM_ERROR, GzFileRewind(w) == -1 ? GZ_STREAM_ERROR : 0);
  // The null buffer is never touched, as the check of the stream's kind comes first.
  EXPECT_EQ(GZ_STREAM_ERROR, GzFileRead(w, nullptr, 1));
  EXPECT_EQ(3, GzFileWrite(w, "abc", 3));
  // 3 bytes written plus 100 zeros give position 103, so the absolute 50 after it lies behind and
  // is refused.
  EXPECT_EQ(103, GzFileSeek(w, 100, 1));
  EXPECT_EQ(-1, GzFileSeek(w, 50, 0));
  EXPECT_EQ(static_cast<int>(data.size()), GzFileWrite(w, data.data(), static_cast<unsigned>(data.size())));
  EXPECT_EQ('z', GzFilePutc(w, 'z'));
  EXPECT_EQ(GZ_OK, GzFileFlush(w, 2));
  // Follows data written at the default level, so the file changes level midway and must still
  // read back whole.
  EXPECT_EQ(GZ_OK, GzFileSetParams(w, 9, 0));
  EXPECT_EQ(GZ_OK, GzFileClose(w));
  const std::string all = "abc" + std::string(100, '\0') + data + "z";

  GzFile* r = GzFileOpen(wide(dir_.file("s.gz")).c_str(), L"r");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(GZ_STREAM_ERROR, GzFileWrite(r, "x", 1));
  EXPECT_EQ(GZ_STREAM_ERROR, GzFileFlush(r, 2));
  EXPECT_EQ(-1, GzFileSeek(r, 0, 2));
  EXPECT_EQ(50000, GzFileSeek(r, 50000, 0));
  EXPECT_EQ(all[50000], GzFileGetc(r));
  // The getc moved the position to 50001, and 10 more make 50011.
  EXPECT_EQ(50011, GzFileSeek(r, 10, 1));
  EXPECT_EQ(all[50011], GzFileGetc(r));
  EXPECT_EQ(7, GzFileSeek(r, 7, 0));  // backwards: rewinds and skips
  EXPECT_EQ(7, GzFileTell(r));
  EXPECT_EQ(all[7], GzFileGetc(r));
  // The position is 8 here, so the target would be -92; the call is refused before anything moves.
  EXPECT_EQ(-1, GzFileSeek(r, -100, 1));
  // One byte past the end: the skip runs out of data, which leaves the reader at its end until the
  // rewind below.
  EXPECT_EQ(-1, GzFileSeek(r, static_cast<int64_t>(all.size()) + 1, 0));
  EXPECT_EQ(0, GzFileRewind(r));
  int last = 0;
  EXPECT_EQ(all, ReadAll(r, last, 4096));
  EXPECT_EQ(0, last);
  EXPECT_EQ(1, GzFileEof(r));
  EXPECT_EQ(-1, GzFileGetc(r));
  EXPECT_EQ(GZ_OK, GzFileClose(r));
}

TEST_F(GzipStreams, PlainDataIsSoughtWithSixtyFourBitOffsets) {
  // A sparse file past 4 GiB: the position after a seek is not cut to 32 bits.
  const std::string path = dir_.file("sparse");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 5 GiB + 123 is 5368709243; cut to 32 bits it would be 1073741947, inside the hole.
  const int64_t far = (int64_t{5} << 30) + 123;
  ASSERT_EQ(4, ::pwrite(fd, "mark", 4, far));
  ::close(fd);
  GzFile* gz = GzFileOpen(wide(path).c_str(), L"r");
  ASSERT_NE(nullptr, gz);
  // The file starts with zeros from the hole, not with the magic bytes, so it is read as plain
  // data and the seek goes straight to the file.
  EXPECT_EQ(far, GzFileSeek(gz, far, 0));
  char buffer[8] = {};
  // Eight bytes are asked for, but the file ends behind the four of "mark".
  EXPECT_EQ(4, GzFileRead(gz, buffer, 8));
  EXPECT_EQ("mark", std::string(buffer, 4));
  EXPECT_EQ(far + 4, GzFileTell(gz));
  EXPECT_EQ(GZ_OK, GzFileClose(gz));
}

TEST_F(GzipStreams, DescriptorsAreNamedByNumber) {
  EXPECT_EQ(nullptr, GzFileOpenDescriptor(-1, L"r"));
  ASSERT_TRUE(Gzip(dir_.file("d.gz"), "through a descriptor"));
  const int fd = ::open(dir_.file("d.gz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GzFile* gz = GzFileOpenDescriptor(fd, L"rb");
  ASSERT_NE(nullptr, gz);
  EXPECT_EQ(L"<fd:" + std::to_wstring(fd) + L">", GzFilePath(gz));
  int last = 0;
  EXPECT_EQ("through a descriptor", ReadAll(gz, last));
  EXPECT_EQ(GZ_OK, GzFileClose(gz));
  // fcntl fails on a descriptor that is no longer open, which shows that GzFileClose closed the
  // one it was given.
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));  // closed with the stream
}

}  // namespace
}  // namespace Storage
