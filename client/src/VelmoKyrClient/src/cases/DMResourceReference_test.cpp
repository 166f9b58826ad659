/*
 * Checks how a KYR: path is taken apart. A table drives one parameterised test over validity, root
 * state and component names, and two plain tests cover the split into bucket path and label.
 * References are built straight from a text with a null second argument, so the answers come from
 * the path text alone. Refused paths go through the same getters as good ones and must give empty
 * lists, not leftovers.
 */
#include "cases/DMResourceReference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using SFS::DMResourceReference;
using Names = std::vector<std::wstring>;

// One row of the table. A refused path expects root false and no names; a path that folds to the
// root is valid and has no names either, so an empty list alone does not tell the two apart.
struct PathCase {
  const wchar_t* path;
  bool valid;
  bool root;
  Names components;
};

class PathParsing : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParsing, GivesTheNamesBelowTheRootOrRefusesThePath) {
  const PathCase& c = GetParam();
  const DMResourceReference ref(c.path, nullptr);
  EXPECT_EQ(c.valid, ref.isValid());
  EXPECT_EQ(c.root, ref.isRoot());
  EXPECT_EQ(c.components, ref.components());
}

// In KYR:/a/b/../../c/ the two ".." take off b and then a, which leaves c. In the row ending in
// Bob\Cases three ".." take off M, Cases and Ann, so Bob lands under Env.
INSTANTIATE_TEST_SUITE_P(
    Table, PathParsing,
    ::testing::Values(
        // Roots, the prefix in any letter case.
        PathCase{L"KYR:", true, true, {}}, PathCase{L"kyr:\\", true, true, {}}, PathCase{L"KYR:/", true, true, {}},
        PathCase{L"Kyr:", true, true, {}},
        // Not a path of this file system.
        PathCase{L"", false, false, {}}, PathCase{L"KYR:abc", false, false, {}},
        PathCase{L"C:\\cases\\a.data", false, false, {}}, PathCase{L"KY", false, false, {}},
        PathCase{L"/KYR:/a", false, false, {}},
        // Forbidden characters after the prefix; the prefix's own colon is allowed.
        PathCase{L"KYR:\\Cases\\a?b.data", false, false, {}}, PathCase{L"KYR:\\Cases\\c:d", false, false, {}},
        PathCase{L"KYR:\\a*", false, false, {}}, PathCase{L"KYR:\\a<b", false, false, {}},
        PathCase{L"KYR:\\a>b", false, false, {}}, PathCase{L"KYR:\\a|b", false, false, {}},
        PathCase{L"KYR:\\a\"b", false, false, {}}, PathCase{L"KYR:\\a\tb", false, false, {}},
        PathCase{L"KYR:\\a\nb", false, false, {}},
        // Mixed separators; one trailing separator is dropped, case is kept.
        PathCase{L"KYR:/UserData\\Env/", true, false, {L"UserData", L"Env"}},
        PathCase{L"kyr:\\UserData\\Env\\Ann\\Cases\\Model\\run1.data", true, false,
                 {L"UserData", L"Env", L"Ann", L"Cases", L"Model", L"run1.data"}},
        PathCase{L"KYR:/Ünïcode/Run1.DATA", true, false, {L"Ünïcode", L"Run1.DATA"}},
        PathCase{L"KYR:/ a /b. ", true, false, {L" a ", L"b. "}},
        // An empty name addresses no folder of its own.
        PathCase{L"KYR:/a//b", false, false, {}}, PathCase{L"KYR:/a//", false, false, {}},
        PathCase{L"KYR://a", false, false, {}},
        // "." and ".." fold; nothing may climb above the root.
        PathCase{L"KYR:/a/./b/../c", true, false, {L"a", L"c"}}, PathCase{L"KYR:/./a", true, false, {L"a"}},
        PathCase{L"KYR:/a/..", true, false, {}}, PathCase{L"KYR:/a/b/../../c/", true, false, {L"c"}},
        PathCase{L"KYR:/..", false, false, {}}, PathCase{L"KYR:/../x", false, false, {}},
        PathCase{L"KYR:/a/../../b", false, false, {}},
        PathCase{L"KYR:\\UserData\\Env\\Ann\\Cases\\M\\..\\..\\..\\Bob\\Cases", true, false,
                 {L"UserData", L"Env", L"Bob", L"Cases"}},
        // Only exact "." and ".." fold.
        PathCase{L"KYR:/a/.../b/..c", true, false, {L"a", L"...", L"b", L"..c"}}));

TEST(DMResourceReferenceTest, CaseFileSplitsIntoBucketPathAndLabel) {
  const DMResourceReference ref(L"KYR:\\UserData\\Env\\Ann\\Cases\\Model\\run1.data", nullptr);
  // Seeded with stale text so that a call which appends instead of replacing fails the test.
  Names path{L"stale"}, label{L"stale"};
  ref.GetPathAndLabel(path, label, false);
  EXPECT_EQ((Names{L"UserData", L"Env", L"Ann", L"Cases", L"Model"}), path);
  EXPECT_EQ(Names{L"run1.data"}, label);
  // With true the last name stays in the path and the label comes back empty.
  ref.GetPathAndLabel(path, label, true);
  EXPECT_EQ((Names{L"UserData", L"Env", L"Ann", L"Cases", L"Model", L"run1.data"}), path);
  EXPECT_TRUE(label.empty());
  EXPECT_EQ(L"KYR:\\UserData\\Env\\Ann\\Cases\\Model\\run1.data", ref.GetResourcePath());
}

TEST(DMResourceReferenceTest, RootAndRefusedPathsSplitIntoNothing) {
  // KYR:/a/.. is valid and folds to the root, while the last two are refused; all four must split
  // and print alike.
  for (const wchar_t* p : {L"kyr:/", L"KYR:/a/..", L"KYR:/../etc", L"KYR:abc"}) {
    const DMResourceReference ref(p, nullptr);
    Names path{L"stale"}, label{L"stale"};
    ref.GetPathAndLabel(path, label, true);
    EXPECT_TRUE(path.empty()) << ref.GetResourcePath();
    EXPECT_TRUE(label.empty());
    EXPECT_EQ(L"KYR:", ref.GetResourcePath());
  }
  // A lone name has nothing above it, so with false the path is empty and the name goes into the
  // label.
  const DMResourceReference single(L"KYR:/top", nullptr);
  Names path, label;
  single.GetPathAndLabel(path, label, false);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(Names{L"top"}, label);
}

}  // namespace
