/*
 * Checks that paths with either kind of slash split into the expected root and segments, and that
 * forbidden characters stop the parse with a fixed message.
 */
#include "KYRCommon/PathBuilder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kInvalid[] =
    "path contains invalid characters (one of '\"', '*', '<', '>', '?', '|', ':', or an ASCII control character)";

TEST(PathBuilder, SplitsIntoRootAndSegments) {
  struct Case {
    std::wstring path;
    std::wstring root;
    std::vector<std::wstring> segments;
    std::wstring normalised;
  };
  // In the path with two leading separators the first becomes the root and the second only closes
  // an empty piece, so "server" is an ordinary segment. The last column shows that doubled and
  // trailing separators do not come back.
  const Case cases[] = {
      {L"\\a\\b", L"/", {L"a", L"b"}, L"/a/b"},
      {L"C:\\data\\x.bin", L"C:/", {L"data", L"x.bin"}, L"C:/data/x.bin"},
      {L"d:/x", L"d:/", {L"x"}, L"d:/x"},
      {L"a//b\\", L"", {L"a", L"b"}, L"a/b"},
      {L"\\\\server\\share", L"/", {L"server", L"share"}, L"/server/share"},
      {L"", L"", {}, L""},
      {L"/", L"/", {}, L"/"},
      {L"caf\u00e9/na\u00efve", L"", {L"caf\u00e9", L"na\u00efve"}, L"caf\u00e9/na\u00efve"},
  };
  for (const Case& c : cases) {
    PathBuilder builder(c.path);
    builder.parse();
    EXPECT_EQ(builder.getRoot(), c.root);
    EXPECT_EQ(builder.getSegments(), c.segments);
    EXPECT_EQ(builder.getPath(), c.normalised);
    // A path that is empty or just a root has no last segment, so asking for the file name must
    // throw.
    if (c.segments.empty()) {
      try {
        builder.getFileName();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no filename specified");
      }
    } else {
      EXPECT_EQ(builder.getFileName(), c.segments.back());
    }
  }
}

TEST(PathBuilder, RefusesInvalidCharacters) {
  // "C:" is too short for a drive root and "C:x" lacks the separator, so their colons are refused;
  // in "C:/a:b" it is the second colon.
  for (const std::wstring path : {L"C:", L"C:x", L"C:/a:b", L"a?b", L"a\tb", L"a\"b", L"a*b", L"a<b", L"a>b", L"a|b",
                                  L"/a/b\x1f"}) {
    PathBuilder builder(path);
    try {
      builder.parse();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kInvalid);
    }
    // Characters are checked before any splitting, so a refused path leaves no partial list.
    EXPECT_TRUE(builder.getSegments().empty());
  }
  // The root is set before that check and therefore stays after the failure.
  PathBuilder rooted(L"C:/a?");
  EXPECT_THROW(rooted.parse(), std::runtime_error);
  EXPECT_EQ(rooted.getRoot(), L"C:/");
}

}  // namespace
