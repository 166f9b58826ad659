/*
 * Checks the compound file reader and writer against independent programs and against deliberately
 * damaged files. Most tests start from a flat list of elements, which becomes JSON for a Python
 * peer script, nodes in memory, or both. Trees are compared as text: describe() flattens one to
 * sorted lines of paths, sizes and CRCs, so sibling order does not affect the result. The peers
 * run through the shell and exchange files with the tests in a temporary directory. The hostile
 * cases write one good file, patch bytes at known offsets in copies of it, and expect a particular
 * status from the reader.
 */
#include "platform/CompoundFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace Platform {
namespace Compound {
namespace {

// The status stays -1 when the shell could not be started or did not exit normally, so a
// comparison with 0 also catches those cases.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a peer program through the shell, bounded in time; stdout and stderr together.
Ran run(const std::string& command) {
  Ran r;
  // The redirection merges stderr into the output, so a peer's warning also breaks the tests that
  // compare the output exactly. When the limit expires, timeout itself exits with 124, which
  // arrives here as an ordinary non-zero status.
  FILE* p = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The path is single-quoted for the shell, and callers append further arguments, quoting them in
// the same way.
std::string script(const std::string& name) {
  return "/usr/bin/python3 '" + kyrtest::sourceDir() + "/platform/tests/compound/" + name + "'";
}

// The bytes the peer scripts put in a stream: (seed + i * 7) mod 251.
std::vector<uint8_t> pattern(uint64_t size, int seed) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // With seed 1 the bytes run 1, 8, 15 and so on, and at i = 36 the sum 253 wraps to 2. The
  // pattern repeats after 251 bytes, a prime that does not divide a sector size, so neighbouring
  // 512-byte sectors differ and swapped or repeated ones show up in a comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((seed + (i % 251) * 7) % 251);
  return bytes;
}

// The common reflected CRC-32, with the register inverted before and after. The table is built on
// the first call and kept for later ones.
uint32_t crc32(const std::vector<uint8_t>& bytes) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Both conversions copy unit by unit without any encoding, so they are exact for ASCII names,
// which is what the element lists here use.
std::string narrow(const std::u16string& name) { return std::string(name.begin(), name.end()); }
std::u16string unitsOf(const std::string& name) { return std::u16string(name.begin(), name.end()); }

// Expects a stream node. An empty stream returns before its content is touched, and a short read
// is recorded as a test failure without stopping the caller, which then gets the buffer as it
// stands.
std::vector<uint8_t> contentOf(const Node& node) {
  std::vector<uint8_t> bytes(static_cast<size_t>(node.Size()));
  if (!bytes.empty()) {
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), node.content->Read(0, bytes.data(), bytes.size()));
  }
  return bytes;
}

// The tree in the form ole_check.py prints: sorted "storage PATH" and "stream PATH SIZE CRC" lines.
std::string describe(const Node& root) {
  std::vector<std::string> lines;
  // The lambda is held in a std::function and captures it by reference so that it can call itself
  // for nested storages. The root's own name never enters a path, because the walk starts with an
  // empty one.
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& node, const std::string& path) {
    for (const auto& child : node.children) {
      const std::string childPath = path.empty() ? narrow(child->name) : path + "/" + narrow(child->name);
      if (child->isStorage) {
        lines.push_back("storage " + childPath);
        walk(*child, childPath);
      } else {
        char crc[16];
        std::snprintf(crc, sizeof(crc), "%08x", crc32(contentOf(*child)));
        lines.push_back("stream " + childPath + " " + std::to_string(child->Size()) + " " + crc);
      }
    }
  };
  walk(root, "");
  std::sort(lines.begin(), lines.end());
  std::string out;
  // Newlines go between lines and not after the last one, which is why callers add "\n" before
  // comparing with the output of ole_check.py.
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// A file that cannot be opened gives IoError, so a test expecting Corrupt or NotCompound cannot
// pass merely because its file is absent.
Status readPath(const std::string& path, std::shared_ptr<Node>& root, ReadInfo* info = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::IoError;
  const Status status = ReadFile(fd, root, info);
  ::close(fd);
  return status;
}

Status writePath(const std::string& path, const Node& root) {
  // Truncation matters when a path is reused: without it, the tail of a longer earlier file would
  // remain after the new contents.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::IoError;
  const Status status = WriteFile(fd, root);
  ::close(fd);
  return status;
}

// One entry of a tree to build: a path ("a/b/c"), a size (-1 for a storage) and the pattern's seed.
struct Element {
  std::string path;
  int64_t size;
  int seed;
};

// Gives, for example, [["small",5,1],["store",-1,0]]. Nothing is escaped, and callers put the
// result inside single quotes on a command line, so paths must not contain quotes or backslashes.
std::string layoutJson(const std::vector<Element>& elements) {
  std::string json = "[";
  for (const auto& e : elements) {
    json += (json.size() > 1 ? "," : "") + std::string("[\"") + e.path + "\"," + std::to_string(e.size) + "," +
            std::to_string(e.seed) + "]";
  }
  return json + "]";
}

// The same tree as nodes in memory.
std::shared_ptr<Node> treeOf(const std::vector<Element>& elements) {
  auto root = std::make_shared<Node>();
  root->isStorage = true;
  for (const auto& e : elements) {
    Node* parent = root.get();
    std::string rest = e.path;
    // Walks down one storage per slash: for "store/sub/x" the parent becomes "store", then "sub",
    // and "x" is left as the node's name. A storage must therefore come before its contents in the
    // list, since the lookup finds only nodes already added.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
      parent = parent->Find(unitsOf(rest.substr(0, slash))).get();
    }
    auto node = std::make_shared<Node>();
    node->name = unitsOf(rest);
    // A negative size marks a storage, which gets no content. Size 0 is still a stream, with an
    // empty buffer as its content.
    node->isStorage = e.size < 0;
    if (e.size >= 0) node->content = std::make_shared<BufferContent>(pattern(static_cast<uint64_t>(e.size), e.seed));
    parent->children.push_back(node);
  }
  return root;
}

// Storages nested `depth` deep, with a small stream at each level.
std::vector<Element> deepTree(int depth) {
  std::vector<Element> elements;
  std::string path;
  for (int i = 0; i < depth; ++i) {
    // Depth 2 yields d0, d0/s, d0/d1 and d0/d1/s: two elements per level, parents first as
    // treeOf() needs. The nesting test relies on this count to locate the last directory entry.
    path += (path.empty() ? "" : "/") + std::string("d") + std::to_string(i);
    elements.push_back({path, -1, 0});
    elements.push_back({path + "/s", 10 + i, i});
  }
  return elements;
}

// A stream just large enough that 109 FAT sectors (the header's DIFAT) cannot map the file at 512-byte sectors.
constexpr int64_t kPastHeaderDifat = 109ll * 128 * 512 + 4096;

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// another.
class CompoundFile : public ::testing::Test {
protected:
  kyrtest::TempDir dir_;
};

TEST_F(CompoundFile, ReadsFilesThatLibgsfWroteWithEitherSectorSize) {
  struct Case {
    const char* label;
    unsigned blockSize;
    uint16_t major;
    std::vector<Element> elements;
  };
  // Streams below 4096 bytes live in the mini stream and larger ones in ordinary sectors, so 4095
  // and 4096 sit on either side of that boundary.
  std::vector<Element> mixed = {{"small", 5, 1},       {"mini", 4095, 2},   {"cutoff", 4096, 3},
                                {"big", 70000, 4},     {"empty", 0, 5},     {"store", -1, 0},
                                {"store/inner", 300, 6}, {"store/sub", -1, 0}, {"store/sub/x", 9000, 7}};
  std::vector<Element> wide;
  // Sizes go from 0 to 4403 bytes. Streams up to s110 (4070 bytes) stay below the 4096-byte cutoff
  // and s111 (4107 bytes) is the first above it, so one directory mixes both kinds of storage.
  for (int i = 0; i < 120; ++i) wide.push_back({"s" + std::to_string(i), i * 37, i});
  const std::vector<Case> cases = {
      {"mixed v3", 512, 3, mixed},
      {"mixed v4", 4096, 4, mixed},
      {"deep v3", 512, 3, deepTree(60)},
      {"deep v4", 4096, 4, deepTree(60)},
      {"wide v4", 4096, 4, wide},
      {"DIFAT v3", 512, 3, {{"huge", kPastHeaderDifat, 9}, {"tail", 100, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("gsf.cfb");
    ::unlink(path.c_str());
    const Ran made = run(script("gsf_write.py") + " '" + path + "' " + std::to_string(c.blockSize) + " '" +
                         layoutJson(c.elements) + "'");
    ASSERT_EQ(0, made.status) << made.output;
    std::shared_ptr<Node> root;
    ReadInfo info;
    ASSERT_EQ(Status::Ok, readPath(path, root, &info));
    EXPECT_EQ(c.major, info.majorVersion);
    EXPECT_EQ(c.blockSize, info.sectorSize);
    // The expected text comes from the element list itself and not from our writer, so an error
    // shared by our reader and writer could not hide here.
    EXPECT_EQ(describe(*treeOf(c.elements)), describe(*root));
  }
}

TEST_F(CompoundFile, ReadsTheTreeThatGsfCreateoleMadeFromFolders) {
  const std::string in = dir_.file("in");
  ASSERT_EQ(0, run("mkdir -p '" + in + "/docs/old' && printf 'hello' > '" + in + "/note' && head -c 20000 /dev/zero |"
                   " tr '\\0' 'z' > '" + in + "/docs/zeds' && printf 'x' > '" + in + "/docs/old/one'")
                   .status);
  const std::string path = dir_.file("made.cfb");
  // cd is a shell builtin, which timeout cannot execute, hence the inner sh. Changing directory
  // first lets the names be given relative to the input folder.
  const Ran made = run("sh -c \"cd '" + in + "' && gsf createole '" + path + "' note docs\"");
  ASSERT_EQ(0, made.status) << made.output;
  std::shared_ptr<Node> root;
  ASSERT_EQ(Status::Ok, readPath(path, root));
  EXPECT_EQ(describe(*root) + "\n", run(script("ole_check.py") + " '" + path + "'").output);
  // The entry was created as "note", so this lookup also checks that names are matched without
  // regard to case.
  auto note = root->Find(u"NOTE");
  ASSERT_TRUE(note);
  const auto bytes = contentOf(*note);
  EXPECT_EQ("hello", std::string(bytes.begin(), bytes.end()));
  auto old = root->Find(u"docs")->Find(u"old");
  ASSERT_TRUE(old && old->isStorage);
  EXPECT_EQ(1u, old->Find(u"one")->Size());
}

TEST_F(CompoundFile, ReadsStreamsThatOlefileRewrote) {
  const std::string path = dir_.file("rewritten.cfb");
  std::vector<Element> elements = {{"mini", 700, 1}, {"s", -1, 0}, {"s/big", 9000, 2}};
  ASSERT_EQ(0, run(script("gsf_write.py") + " '" + path + "' 512 '" + layoutJson(elements) + "'").status);
  // The last argument is the seed of the replacement pattern. The sizes stay at 700 and 9000
  // bytes, one on each side of the mini stream cutoff, so both kinds of storage are rewritten and
  // the new seeds tell fresh bytes from old ones.
  const Ran rewrote = run(script("ole_rewrite.py") + " '" + path + "' mini 40") ;
  ASSERT_EQ(0, rewrote.status) << rewrote.output;
  ASSERT_EQ(0, run(script("ole_rewrite.py") + " '" + path + "' s/big 41").status);
  std::shared_ptr<Node> root;
  ASSERT_EQ(Status::Ok, readPath(path, root));
  EXPECT_EQ(pattern(700, 40), contentOf(*root->Find(u"mini")));
  EXPECT_EQ(pattern(9000, 41), contentOf(*root->Find(u"s")->Find(u"big")));
}

TEST_F(CompoundFile, WrittenFilesPassOlefileGsfAnd7z) {
  std::vector<Element> many;
  // The remainder makes sizes rise and fall: n94 has 4982 bytes and n95 only 35. Streams for the
  // mini stream and for ordinary sectors thus alternate in runs through one large directory.
  for (int i = 0; i < 300; ++i) many.push_back({"n" + std::to_string(i), (i * 53) % 5000, i});
  struct Case {
    const char* label;
    std::vector<Element> elements;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"mixed", {{"small", 5, 1}, {"mini", 4095, 2}, {"cutoff", 4096, 3}, {"big", 70000, 4}, {"empty", 0, 5},
                 {"Store", -1, 0}, {"Store/inner", 300, 6}, {"Store/sub", -1, 0}, {"Store/sub/x", 9000, 7}}},
      {"deep", deepTree(40)},
      {"many", many},
      {"DIFAT", {{"huge", kPastHeaderDifat, 9}, {"tail", 100, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the file name. The gsf cat check after the loop opens "mixed.cfb", so
    // renaming that case means changing the path there too.
    const std::string path = dir_.file(std::string(c.label) + ".cfb");
    auto tree = treeOf(c.elements);
    ASSERT_EQ(Status::Ok, writePath(path, *tree));
    const Ran checked = run(script("ole_check.py") + " '" + path + "'");
    ASSERT_EQ(0, checked.status) << checked.output;
    EXPECT_EQ(describe(*tree) + "\n", checked.output);
    const Ran listed = run("gsf list '" + path + "'");
    EXPECT_EQ(0, listed.status) << listed.output;
    EXPECT_EQ(0, run("7zz t '" + path + "'").status);
    std::shared_ptr<Node> back;
    ASSERT_EQ(Status::Ok, readPath(path, back));
    EXPECT_EQ(describe(*tree), describe(*back));
  }
  // gsf cat gives a stream's bytes back as they went in.
  const std::string mixed = dir_.file("mixed.cfb");
  const Ran cat = run("gsf cat '" + mixed + "' Store/sub/x");
  ASSERT_EQ(0, cat.status);
  const auto expected = pattern(9000, 7);
  // Both strings are built from byte ranges with explicit lengths, so zero bytes in the pattern do
  // not cut the comparison short.
  EXPECT_EQ(std::string(expected.begin(), expected.end()), cat.output);
  EXPECT_NE(std::string::npos, run("7zz l '" + mixed + "'").output.find("Compound"));
}

TEST_F(CompoundFile, ScratchBytesMoveToAnUnnamedFilePastTheirBound) {
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  {
    ScratchContent scratch;
    const auto head = pattern(1000, 1);
    ASSERT_TRUE(scratch.Write(0, head.data(), head.size()));
    const auto tail = pattern(ScratchContent::kScratchInMemory, 2);
    // Starting 5000 bytes past the in-memory bound forces the spill and also leaves a hole after
    // the first 1000 bytes.
    const uint64_t at = ScratchContent::kScratchInMemory + 5000;
    ASSERT_TRUE(scratch.Write(at, tail.data(), tail.size()));
    EXPECT_EQ(at + tail.size(), scratch.Size());
    std::vector<uint8_t> back(static_cast<size_t>(scratch.Size()));
    ASSERT_EQ(static_cast<int64_t>(back.size()), scratch.Read(0, back.data(), back.size()));
    // The hole between the two writes must read back as zeros, so the expected buffer starts
    // zeroed and only the two written ranges are copied in.
    std::vector<uint8_t> expected(back.size(), 0);
    std::copy(head.begin(), head.end(), expected.begin());
    std::copy(tail.begin(), tail.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(expected == back);
    EXPECT_EQ("", run("ls -A '" + dir_.path() + "'").output) << "the spilled bytes have no name";
    BufferContent copy(pattern(5000, 3));
    ScratchContent filled;
    ASSERT_TRUE(filled.Fill(copy));
    std::vector<uint8_t> filledBack(5000);
    ASSERT_EQ(5000, filled.Read(0, filledBack.data(), filledBack.size()));
    EXPECT_EQ(pattern(5000, 3), filledBack);
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(CompoundFile, SiblingsAreOrderedByLengthThenByUpperCase) {
  // Length decides before letters do: "Z" comes before "aa" although Z follows A in the alphabet.
  // Only names of equal length are compared by their upper-case form, which covers accented
  // letters too.
  EXPECT_LT(CompareNames(u"Z", u"aa"), 0);
  EXPECT_EQ(0, CompareNames(u"abc", u"ABC"));
  EXPECT_EQ(0, CompareNames(u"\u00e9t\u00e9", u"\u00c9T\u00c9"));
  EXPECT_LT(CompareNames(u"ABC", u"abd"), 0);
  EXPECT_FALSE(IsValidName(u""));
  // A name may have at most 31 UTF-16 units, since the 64-byte name field of a directory entry
  // also holds a terminator.
  EXPECT_FALSE(IsValidName(std::u16string(32, u'a')));
  EXPECT_TRUE(IsValidName(std::u16string(31, u'a')));
  for (const char16_t* bad : {u"a/b", u"a\\b", u"a:b", u"a!b"}) EXPECT_FALSE(IsValidName(bad));
}

// A small file of our own writer whose structures the hostile cases then break.
class HostileFiles : public CompoundFile {
protected:
  void SetUp() override {
    auto tree = treeOf({{"big", 5000, 1}, {"mini", 300, 2}, {"dir", -1, 0}, {"dir/inner", 100, 3}});
    ASSERT_EQ(Status::Ok, writePath(path_, *tree));
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Copies four bytes in the host's order, which matches the file's little-endian fields on a
  // little-endian machine. It reads the undamaged bytes_, so offsets computed through it stay
  // right while a copy is being broken.
  uint32_t get32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, &bytes_[at], 4);
    return v;
  }
  void put32(std::vector<char>& b, size_t at, uint32_t v) const { std::memcpy(&b[at], &v, 4); }
  // Sector 0 follows the 512-byte header, so id 0 maps to offset 512 and id 3 to 2048.
  size_t sectorAt(uint32_t id) const { return (static_cast<size_t>(id) + 1) * 512; }
  // Header offset 76 holds the number of the first FAT sector. That sector has 128 four-byte
  // entries, so this is valid for ids below 128.
  size_t fatEntry(uint32_t id) const { return sectorAt(get32(76)) + 4 * id; }
  // Directory entries in the order the writer gives them: root, then its children sorted by name
  // ("big", "dir", "mini"), then "inner".
  size_t entry(uint32_t id) const { return sectorAt(get32(48)) + 128 * id; }

  Status readBytes(const std::vector<char>& b) {
    const std::string broken = dir_.file("broken.cfb");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before readPath() opens it.
    std::ofstream(broken, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
    std::shared_ptr<Node> root;
    return readPath(broken, root);
  }

  std::string path_ = dir_.file("good.cfb");
  std::vector<char> bytes_;
};

TEST_F(HostileFiles, AreRefusedWithTheirStatus) {
  // The untouched file must be readable first; otherwise a refusal below would say nothing about
  // the damage.
  ASSERT_EQ(Status::Ok, readBytes(bytes_));
  const uint32_t bigStart = get32(entry(1) + 116);
  ASSERT_EQ(0u, bigStart);  // the big stream's chain is sectors 0..9
  struct Case {
    const char* label;
    std::function<void(std::vector<char>&)> damage;
    Status expected;
  };
  // Within a directory entry the patched offsets are 64 for the name length, 66 for the type, 68
  // and 72 for the siblings, 76 for the child, 116 for the start sector and 120 for the size. As
  // an example of a broken chain, pointing FAT entry 5 at sector 2 gives 2, 3, 4, 5, 2 without
  // end, while ending the chain at sector 3 leaves 4 sectors, or 2048 bytes, for a 5000-byte
  // stream.
  const std::vector<Case> cases = {
      {"empty file", [](std::vector<char>& b) { b.clear(); }, Status::NotCompound},
      {"short file", [](std::vector<char>& b) { b.resize(300); }, Status::NotCompound},
      {"no signature", [](std::vector<char>& b) { b[0] = 'X'; }, Status::NotCompound},
      {"version 5", [&](std::vector<char>& b) { b[26] = 5; }, Status::BadHeader},
      {"version 3 with 4096-byte sectors", [&](std::vector<char>& b) { b[30] = 12; }, Status::BadHeader},
      {"byte order", [&](std::vector<char>& b) { b[28] = 0; }, Status::BadHeader},
      {"header only", [](std::vector<char>& b) { b.resize(512); }, Status::Corrupt},
      {"cycle in a stream chain", [&](std::vector<char>& b) { put32(b, fatEntry(5), 2); }, Status::Corrupt},
      {"chain to itself", [&](std::vector<char>& b) { put32(b, fatEntry(0), 0); }, Status::Corrupt},
      {"chain past the file", [&](std::vector<char>& b) { put32(b, fatEntry(3), 0x00FFFFFF); }, Status::Corrupt},
      {"chain into a special value", [&](std::vector<char>& b) { put32(b, fatEntry(3), 0xFFFFFFFD); }, Status::Corrupt},
      {"chain cut short", [&](std::vector<char>& b) { put32(b, fatEntry(3), 0xFFFFFFFE); }, Status::Corrupt},
      {"stream size past its chain", [&](std::vector<char>& b) { put32(b, entry(1) + 120, 900000); }, Status::Corrupt},
      {"two streams share sectors",
       [&](std::vector<char>& b) {
         // Entry 3 is "mini". Growing it from 300 to 5000 bytes lifts it over the cutoff, so its
         // start is now taken as an ordinary sector number; start 0 then puts it on the chain that
         // "big" already owns.
         put32(b, entry(3) + 120, 5000);
         put32(b, entry(3) + 116, 0);
       },
       Status::Corrupt},
      {"start sector out of range", [&](std::vector<char>& b) { put32(b, entry(1) + 116, 0x7FFFFFFF); },
       Status::Corrupt},
      {"directory loop to the root", [&](std::vector<char>& b) { put32(b, entry(2) + 76, 0); }, Status::Corrupt},
      {"directory loop to itself", [&](std::vector<char>& b) { put32(b, entry(1) + 68, 1); }, Status::Corrupt},
      {"sibling id out of range", [&](std::vector<char>& b) { put32(b, entry(1) + 72, 9999); }, Status::Corrupt},
      {"child id out of range", [&](std::vector<char>& b) { put32(b, entry(0) + 76, 0xFFFFFFF0); }, Status::Corrupt},
      {"reached entry of no type", [&](std::vector<char>& b) { b[entry(4) + 66] = 0; }, Status::Corrupt},
      {"root of another type", [&](std::vector<char>& b) { b[entry(0) + 66] = 1; }, Status::Corrupt},
      {"name length odd", [&](std::vector<char>& b) { b[entry(1) + 64] = 7; }, Status::Corrupt},
      {"name length past the field", [&](std::vector<char>& b) { b[entry(1) + 64] = 80; }, Status::Corrupt},
      {"two entries of one name",
       [&](std::vector<char>& b) { std::memcpy(&b[entry(3)], &b[entry(1)], 66); }, Status::Corrupt},
      {"mini chain loop", [&](std::vector<char>& b) { put32(b, sectorAt(get32(60)) + 4 * 1, 0); }, Status::Corrupt},
      {"mini stream past the root's chain", [&](std::vector<char>& b) { put32(b, entry(0) + 120, 60000); },
       Status::Corrupt},
      {"FAT count past the file", [&](std::vector<char>& b) { put32(b, 44, 0x10000000); }, Status::Corrupt},
      {"FAT sector out of range", [&](std::vector<char>& b) { put32(b, 76, 0xABCDEF); }, Status::Corrupt},
      {"FAT sector twice", [&](std::vector<char>& b) { put32(b, 44, 2); put32(b, 80, get32(76)); }, Status::Corrupt},
      {"DIFAT longer than the file", [&](std::vector<char>& b) { put32(b, 44, 200); put32(b, 68, 2); put32(b, 72, 3); },
       Status::Corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case damages a fresh copy, so faults do not add up and the order of the cases does not
    // matter.
    std::vector<char> broken = bytes_;
    c.damage(broken);
    EXPECT_EQ(c.expected, readBytes(broken));
  }
}

TEST_F(HostileFiles, StoragesNestedPastTheBoundAreRefusedAndNotWritten) {
  auto deep = treeOf(deepTree(static_cast<int>(kMaxNestingDepth)));
  EXPECT_EQ(Status::Corrupt, writePath(dir_.file("deep.cfb"), *deep));
  const std::string bound = dir_.file("bound.cfb");
  // One level less than the refused tree must succeed both ways, which pins the limit exactly:
  // kMaxNestingDepth - 1 nested storages are accepted and kMaxNestingDepth are not.
  ASSERT_EQ(Status::Ok, writePath(bound, *treeOf(deepTree(static_cast<int>(kMaxNestingDepth) - 1))));
  std::shared_ptr<Node> root;
  ASSERT_EQ(Status::Ok, readPath(bound, root));
  // The deepest stream (the last entry) turned into a storage one level past the bound.
  std::ifstream in(bound, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  uint32_t directory = 0;
  std::memcpy(&directory, &bytes[48], 4);
  // The root is entry 0 and each level adds a storage and a stream, so the last id is twice the
  // number of levels. With 2 levels the entries are 0 to 4 and the last is 4. This again needs the
  // directory's sectors to be adjacent.
  const size_t last = (directory + 1) * 512 + 128 * (2 * (kMaxNestingDepth - 1));
  // These two checks confirm that the computed offset really is the stream "s" (type 2) before its
  // type is changed to 1, a storage. If the writer's entry order changes, the test stops here
  // instead of damaging some other entry.
  ASSERT_EQ('s', bytes[last]);
  ASSERT_EQ(2, bytes[last + 66]);
  bytes[last + 66] = 1;
  EXPECT_EQ(Status::Corrupt, readBytes(bytes));
}

}  // namespace
}  // namespace Compound
}  // namespace Platform
