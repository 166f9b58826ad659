/*
 * Exercises the substitution through its public functions. Most behaviour is checked by a table of
 * rows, each compiled, run and freed by one helper that gathers both status values and the result.
 * Separate tests cover rejected patterns, missing arguments, null texts, a match that exhausts the
 * library's limits, and a large number of matches.
 */
#include "substitution/Substitution.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kyrtools {
namespace {

// status comes from compiling, replaced from running; a negative replaced means the run failed and
// result stayed empty.
struct Outcome {
  int status = 0;
  int replaced = 0;
  std::string result;
  bool built = false;
};

// Runs even when compiling gave no job: runSubstitution then answers kSubstitutionBadJob, so a
// rejected pattern shows up in replaced as well as in built.
Outcome substitute(const char* pattern, const char* replacement, const char* options, const std::string& subject) {
  Outcome run;
  SubstitutionJob* job = compileSubstitution(pattern, replacement, options, &run.status);
  run.built = job != nullptr;
  char* out = nullptr;
  size_t outLength = 0;
  run.replaced = runSubstitution(job, subject.data(), subject.size(), &out, &outLength);
  // The buffer may be read and freed only after a run that succeeded. The byte after the counted
  // length has to be the terminating zero.
  if (run.replaced >= 0) {
    EXPECT_EQ('\0', out[outLength]);
    run.result.assign(out, outLength);
    std::free(out);
  }
  freeSubstitution(job);
  return run;
}

// subject and result are std::string so that rows can hold zero bytes; the rows that do pass an
// explicit length, as a plain literal would end at the first zero.
struct Row {
  const char* name;
  const char* pattern;
  const char* replacement;
  const char* options;
  std::string subject;
  int status;
  int replaced;
  std::string result;
};

class SubstitutionTable : public ::testing::TestWithParam<Row> {};

// The row's name is printed on a mismatch, since the generated test names carry only an index.
TEST_P(SubstitutionTable, GivesTheResultAndCounts) {
  const Row& row = GetParam();
  const Outcome run = substitute(row.pattern, row.replacement, row.options, row.subject);
  EXPECT_EQ(row.status, run.status) << row.name;
  EXPECT_EQ(row.replaced, run.replaced) << row.name;
  EXPECT_EQ(row.result, run.result) << row.name;
}

// Expected status is 0 except for the row with $9, where the job is built with a warning and still
// replaces its match. In the "x*" row the matches lie at 0, 1 and 2 of "ab", which gives "-a-b-".
INSTANTIATE_TEST_SUITE_P(
    Rows, SubstitutionTable,
    ::testing::Values(
        Row{"global, caseless, multi-line", "ab", "X", "mgi", "ab AB\nab", 0, 3, "X X\nX"},
        Row{"first only without g", "ab", "X", "", "ab ab ab", 0, 1, "X ab ab"},
        Row{"escaped dollar is literal", "(b)", "\\$1", "g", "abc", 0, 1, "a$1c"},
        Row{"dollar digit is the group", "(b)", "[$1]", "g", "abc", 0, 1, "a[b]c"},
        Row{"group beyond the pattern's inserts nothing", "(b)", "[$9]", "g", "abc", -14, 1, "a[]c"},
        Row{"dollar at the end is literal", "b", "x$", "", "abc", 0, 1, "ax$c"},
        Row{"dollar before another character is literal", "b", "$x", "", "abc", 0, 1, "a$xc"},
        Row{"empty matches everywhere, the end included", "x*", "-", "g", "ab", 0, 3, "-a-b-"},
        Row{"empty match ahead of the start replaced once", "(?=b)", "-", "g", "ab", 0, 1, "a-b"},
        Row{"optional group that did not take part", "a(x)?b", "<$1>", "g", "ab axb", 0, 2, "<> <x>"},
        Row{"no match copies the subject", "zz", "X", "g", "abc", 0, 0, "abc"},
        Row{"whole match, last group, before and after", "(b)(c)", "[$&|$+|$`|$']", "", "abcd", 0, 1,
            "a[bc|c|a|d]d"},
        Row{"escapes in the replacement", "b", "\\t\\n\\r\\\\\\q", "", "abc", 0, 1, "a\t\n\r\\qc"},
        Row{"zero byte from the replacement", "b", "\\0", "", "abc", 0, 1, std::string("a\0c", 3)},
        Row{"trailing backslash dropped", "b", "x\\", "", "abc", 0, 1, "axc"},
        Row{"literal replacement with T", "(b)", "$1\\n", "gT", "abcb", 0, 2, "a$1\\nc$1\\n"},
        Row{"dot-all with s", "a.b", "X", "s", "a\nb", 0, 1, "X"},
        Row{"dot stops at a line feed without s", "a.b", "X", "", "a\nb", 0, 0, "a\nb"},
        Row{"ungreedy with U", "a.*b", "X", "U", "aXbYb", 0, 1, "XYb"},
        Row{"extended syntax with x", "a b # comment", "X", "x", "ab", 0, 1, "X"},
        Row{"subject with zero bytes", "b", "X", "g", std::string("\0b\0b", 4), 0, 2, std::string("\0X\0X", 4)},
        Row{"greedy quoted path spans the line", "\".*Lib\\\\?\"", "\"/new\"", "mgi",
            "x \"a\" \"C:\\Lib\\\"\n\"Lib\"", 0, 2, "x \"/new\"\n\"/new\""}));

// The missing parenthesis is noticed at the end of "ab(c", hence offset 4.
TEST(Substitution, RejectedPatternGivesNoJobAndItsOffset) {
  int status = -1;
  EXPECT_EQ(nullptr, compileSubstitution("ab(c", "x", "g", &status));
  EXPECT_EQ(4, status);
  // Reset to a negative value, so the check below passes only if the call wrote an offset.
  status = -1;
  EXPECT_EQ(nullptr, compileSubstitution("*a", "x", "", &status));
  EXPECT_GE(status, 0);
}

// A null subject is refused even with length 0, and freeing a null job does nothing.
TEST(Substitution, MissingJobOrSubjectIsABadJob) {
  char* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(kSubstitutionBadJob, runSubstitution(nullptr, "abc", 3, &out, &length));
  int status = 0;
  SubstitutionJob* job = compileSubstitution("a", "b", "", &status);
  ASSERT_NE(nullptr, job);
  EXPECT_EQ(kSubstitutionBadJob, runSubstitution(job, nullptr, 0, &out, &length));
  freeSubstitution(job);
  freeSubstitution(nullptr);
}

// The empty pattern matches once at offset 0 and inserts nothing, so one replacement is counted
// while the text stays the same.
TEST(Substitution, NullTextsCountAsEmpty) {
  const Outcome run = substitute(nullptr, nullptr, nullptr, "ab");
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(1, run.replaced);
  EXPECT_EQ("ab", run.result);
}

// The nested repeats can split 40 letters in a huge number of ways, and the final b makes each of
// them fail. PCRE2 gives up at a limit, and its negative code must come through.
TEST(Substitution, RunawayBacktrackingEndsWithTheLibrarysStatus) {
  const std::string subject(40, 'a');
  const Outcome run = substitute("(a+)+$", "x", "", subject + "b");
  EXPECT_LT(run.replaced, 0);
}

// Enough matches to outgrow the space reserved at the start, so stored offsets must survive
// reallocation. The semicolons lie outside the matches and check the copying between them.
TEST(Substitution, ManyMatchesGrowTheTableAndKeepEveryOne) {
  std::string subject;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    subject += "k" + std::to_string(i) + ";";
    expected += "<" + std::to_string(i) + ">;";
  }
  const Outcome run = substitute("k(\\d+)", "<$1>", "g", subject);
  EXPECT_EQ(5000, run.replaced);
  EXPECT_EQ(expected, run.result);
}

}  // namespace
}  // namespace kyrtools
