/*
 * Exercises the path and file helpers on real files in temporary directories, with a map standing
 * in as the variable resolver. Tables drive the expansion and open-mode cases; the other tests
 * build up state step by step, so the order of their calls matters. Resolver and current directory
 * belong to the whole process, so tests have to put them back for the ones that follow.
 */
#include "storage/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/LogCapture.h"
#include "PlainFileTestSupport.h"

namespace Storage {
namespace {

using test::ReadFile;
using test::Wide;
using test::WriteFile;

class MapResolver : public PathVariableResolver {
public:
  explicit MapResolver(std::map<std::wstring, std::wstring> values) : values_(std::move(values)) {}
  std::optional<std::wstring> resolve(const std::wstring& name) override {
    auto it = values_.find(name);
    // An absent name gives nullopt, while a name mapped to an empty string counts as resolved;
    // that is why "x%EMPTY%y" becomes "xy" with result 1.
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

private:
  std::map<std::wstring, std::wstring> values_;
};

// Registers a resolver for one test and removes it again.
struct ScopedResolver {
  explicit ScopedResolver(PathVariableResolver* resolver) { SetPathVariableResolver(resolver); }
  // Clears the global pointer. Declaring the scope after its resolver makes it go first, so the
  // pointer never outlives the object.
  ~ScopedResolver() { SetPathVariableResolver(nullptr); }
};

TEST(ExpandPathVariables, ResolvesPairsAndKeepsUnknownOnes) {
  MapResolver resolver({{L"A", L"/alpha"}, {L"HOME", L"/home/u"}, {L"EMPTY", L""}, {L"PCT", L"%B%"}});
  const struct {
    bool withResolver;
    const wchar_t* path;
    const wchar_t* expanded;
    int result;
  } cases[] = {
      {false, L"%A%/x", L"%A%/x", -1},
      {false, L"/plain/path", L"/plain/path", 0},
      {true, L"/plain/path", L"/plain/path", 0},
      {true, L"50% done", L"50% done", 0},
      {true, L"%A%%B%", L"/alpha%B%", -1},
      {true, L"%HOME%/docs/%A%", L"/home/u/docs//alpha", 1},
      {true, L"x%EMPTY%y", L"xy", 1},
      {true, L"%B%A%", L"%B/alpha", -1},
      {true, L"%PCT%", L"%B%", 1},  // inserted text is not expanded again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
    ScopedResolver scope(c.withResolver ? &resolver : nullptr);
    std::wstring out;
    // A capacity of 260 leaves room for 259 characters, far more than any row needs, so cutting
    // plays no part here.
    EXPECT_EQ(c.result, ExpandPathVariables(c.path, out, 260));
    EXPECT_EQ(c.expanded, out);
  }
  // Needed again because each loop pass unregistered the resolver at its end.
  ScopedResolver scope(&resolver);
  std::wstring out;
  // The full expansion is longer than the 7 characters that capacity 8 allows; the result stays 1
  // because the variable itself was resolved.
  EXPECT_EQ(1, ExpandPathVariables(L"%HOME%/documents", out, 8));
  EXPECT_EQ(L"/home/u", out) << "cut to capacity - 1";
}

TEST(FileUtilities, OverLongPathsAreRefusedNotCut) {
  kyrtest::TempDir dir;
  // The expansion of %LONG% is one path that, cut at 259 characters, would name an existing file.
  // An existing file whose path is exactly what a cut at 259 characters would leave.
  std::string existing = dir.path() + "/";
  // At most 58 characters come before the padding, so the subtraction below cannot wrap and the
  // padding is at least 201 characters long.
  ASSERT_LT(existing.size(), 259u - 200);
  existing += std::string(259 - existing.size(), 'k');
  ASSERT_EQ(259u, existing.size());
  WriteFile(existing, "keep");
  const std::wstring tooLong = Wide(existing) + L"zz";
  MapResolver resolver({{L"LONG", tooLong}});
  ScopedResolver scope(&resolver);
  // The same 261-character path arrives once through a variable and once directly, so the limit is
  // shown to apply after expansion.
  for (const std::wstring& path : {std::wstring(L"%LONG%"), tooLong}) {
    EXPECT_FALSE(FileExists(path));
    errno = 0;
    // Mode "w" makes a wrong cut visible: it would empty the existing file, which is read back
    // after the loop.
    EXPECT_EQ(nullptr, OpenPlainFile(path, "w"));
    EXPECT_EQ(ENAMETOOLONG, errno);
  }
  EXPECT_EQ("keep", ReadFile(existing));
  std::wstring expanded;
  EXPECT_FALSE(ExpandPathForSystem(tooLong, expanded));
  EXPECT_TRUE(expanded.empty());
  EXPECT_TRUE(ExpandPathForSystem(Wide(existing), expanded)) << "259 characters fit";
  EXPECT_EQ(Wide(existing), expanded);
}

TEST(FileUtilities, FileExistsAndReadOnlyFlag) {
  kyrtest::TempDir dir;
  WriteFile(dir.file("rw"), "x");
  WriteFile(dir.file("ro"), "x");
  ::chmod(dir.file("ro").c_str(), 0444);
  // Starts at a value the function does not produce, so the 0 below proves that it was written.
  int readOnly = -1;
  EXPECT_TRUE(FileExists(Wide(dir.file("rw")), &readOnly));
  EXPECT_EQ(0, readOnly);
  EXPECT_TRUE(FileExists(Wide(dir.file("ro")), &readOnly));
  EXPECT_EQ(1, readOnly);
  EXPECT_FALSE(FileExists(Wide(dir.path())));
  EXPECT_FALSE(FileExists(Wide(dir.file("none"))));
  MapResolver resolver({{L"DIR", Wide(dir.path())}});
  ScopedResolver scope(&resolver);
  EXPECT_TRUE(FileExists(L"%DIR%/rw"));
  FILE* file = OpenPlainFile(L"%DIR%/rw", "rb");
  ASSERT_NE(nullptr, file);
  std::fclose(file);
}

// Reads from the current position to the end, so a mark already skipped on opening is not part of
// the result. The caller still closes the file.
std::string ReadAll(FILE* file) {
  std::string data;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
  return data;
}

TEST(OpenPlainFile, ByteOrderMarkOnReadingAndWriting) {
  kyrtest::TempDir dir;
  // The explicit length of 6 keeps the zero bytes, which would otherwise end the string early.
  WriteFile(dir.file("utf16"), std::string("\xFF\xFEh\0i\0", 6));
  WriteFile(dir.file("ansi"), "hi");
  FILE* file = OpenPlainFile(Wide(dir.file("utf16")), "r");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(2, std::ftell(file));
  EXPECT_EQ(std::string("h\0i\0", 4), ReadAll(file));
  EXPECT_NE(0, ::fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) << "not inherited by child processes";
  std::fclose(file);
  // The "u" does not force a mark on reading: a file without one is read from offset 0.
  file = OpenPlainFile(Wide(dir.file("ansi")), "ru");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(0, std::ftell(file));
  EXPECT_EQ("hi", ReadAll(file));
  std::fclose(file);
  EXPECT_EQ(nullptr, OpenPlainFile(Wide(dir.file("none")), "r"));

  // Each row writes "ab" and compares the whole file. The literals are split after \xFE because a
  // and b are hex digits and would be taken into the escape. In the "r+u" row the write replaces
  // the first two bytes of "xyzw" and adds no mark.
  const struct {
    const char* mode;
    const char* before;  // nullptr: no file
    std::string after;
  } cases[] = {
      {"wu", "old", std::string("\xFF\xFE" "ab", 4)},
      {"au", nullptr, std::string("\xFF\xFE" "ab", 4)},
      {"au", "", std::string("\xFF\xFE" "ab", 4)},
      {"au", "xy", "xyab"},
      {"r+u", "xyzw", "abzw"},
      {"w+u", "old", std::string("\xFF\xFE" "ab", 4)},
      {"w", "old", "ab"},
      {"wb", "old", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.before ? c.before : "(none)"));
    const std::string path = dir.file("out");
    ::unlink(path.c_str());
    // The file from the previous row is removed first, so a null entry really starts without one.
    if (c.before) WriteFile(path, c.before);
    file = OpenPlainFile(Wide(path), c.mode);
    ASSERT_NE(nullptr, file);
    std::fwrite("ab", 1, 2, file);
    std::fclose(file);
    EXPECT_EQ(c.after, ReadFile(path));
  }
}

TEST(RotateFileVersions, KeepsNumberedOlderVersions) {
  kyrtest::TempDir dir;
  const std::string base = dir.file("log");
  // Each file holds its own starting suffix, so its contents tell later which version moved where.
  auto put = [&](const std::string& suffix) { WriteFile(base + suffix, suffix.empty() ? "current" : suffix); };
  put("");
  put("-1");
  put("-2");
  put("-3");
  RotateFileVersions(Wide(base), 3);
  EXPECT_FALSE(FileExists(Wide(base)));
  EXPECT_EQ("current", ReadFile(base + "-1"));
  EXPECT_EQ("-1", ReadFile(base + "-2"));
  EXPECT_EQ("-2", ReadFile(base + "-3"));
  EXPECT_FALSE(FileExists(Wide(base + "-4")));

  put("");
  // Depth 1 deletes -1 and moves the plain file there; -2 and -3 lie outside the range.
  RotateFileVersions(Wide(base), 1);
  EXPECT_EQ("current", ReadFile(base + "-1"));
  EXPECT_FALSE(FileExists(Wide(base)));
  EXPECT_EQ("-1", ReadFile(base + "-2")) << "untouched beyond the depth";

  // Gaps are skipped; a pair rotates both paths.
  ::unlink((base + "-1").c_str());
  put("");
  WriteFile(dir.file("other"), "o");
  // With -1 missing, -2 is deleted and nothing takes its place, while the plain file still moves
  // to -1.
  RotateFilePair(Wide(base), Wide(dir.file("other")), 2);
  EXPECT_EQ("current", ReadFile(base + "-1"));
  EXPECT_FALSE(FileExists(Wide(base + "-2"))) << "the oldest kept version is deleted";
  EXPECT_EQ("-2", ReadFile(base + "-3"));
  EXPECT_EQ("o", ReadFile(dir.file("other-1")));
}

TEST(CurrentDirectoryStack, PushPopAndDepthLimit) {
  kyrtest::TempDir dir;
  const std::wstring start = CurrentDirectory();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(1, PopCurrentDirectory()) << "empty stack";
  // A failed push must not add an entry, or the 64 pushes below would not all fit.
  EXPECT_EQ(1, PushCurrentDirectory(Wide(dir.file("missing"))));
  EXPECT_EQ(start, CurrentDirectory());
  // The first push saves the starting folder and the other 63 save the temporary one, so the last
  // pop leads back to the start.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, PushCurrentDirectory(Wide(dir.path()))) << i;
  char real[4096];
  // getcwd reports the path with symbolic links resolved, so the expected path is resolved the
  // same way.
  ASSERT_NE(nullptr, ::realpath(dir.path().c_str(), real));
  EXPECT_EQ(Wide(real), CurrentDirectory());
  EXPECT_EQ(1, PushCurrentDirectory(Wide("/"))) << "the 65th push";
  EXPECT_EQ(Wide(real), CurrentDirectory());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, PopCurrentDirectory()) << i;
  EXPECT_EQ(start, CurrentDirectory());
  EXPECT_EQ(1, PopCurrentDirectory());
}

}  // namespace
}  // namespace Storage
