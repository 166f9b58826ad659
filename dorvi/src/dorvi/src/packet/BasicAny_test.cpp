/*
 * Pins down what the any type holds, compares, prints and refuses, through its public operations.
 * The table-driven tests keep value and expected outcome side by side, and the tags run as a
 * thread through them: type() reports a tag, init() builds a default value from one, and any_cast
 * gives access to what is held. A tag is four times the kind, plus one for a vector of that kind,
 * so int is 16 and a vector of int 17. The tests share no state and can run in any order.
 */
#include "DORVI/BasicAny.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using DORVI::AnyA;
using DORVI::AnyW;
using DORVI::any_cast;

TEST(BasicAnyTest, TagTable) {
  struct Case {
    AnyA value;
    int tag;
  };
  const Case cases[] = {
      {AnyA(), 0},
      {AnyA(std::vector<AnyA>{}), 1},
      {AnyA(true), 4},
      {AnyA(std::vector<bool>{true}), 5},
      {AnyA(static_cast<unsigned char>(7)), 8},
      {AnyA(std::vector<unsigned char>{7}), 9},
      {AnyA(static_cast<short>(7)), 12},
      {AnyA(std::vector<short>{7}), 13},
      {AnyA(7), 16},
      {AnyA(std::vector<int>{7}), 17},
      {AnyA(int64_t{7}), 20},
      {AnyA(std::vector<int64_t>{7}), 21},
      {AnyA(7.0f), 24},
      {AnyA(std::vector<float>{7}), 25},
      {AnyA(7.0), 28},
      {AnyA(std::vector<double>{7}), 29},
      {AnyA(std::string("seven")), 32},
      {AnyA("seven"), 32},
      {AnyA(std::vector<std::string>{"seven"}), 33},
  };
  // Checks the tag in both directions: the constructor must choose it, and init must build a value
  // that reports the same tag.
  for (const Case& c : cases) {
    EXPECT_EQ(c.tag, c.value.type());
    AnyA fresh;
    fresh.init(static_cast<uint8_t>(c.tag));
    EXPECT_EQ(c.tag, fresh.type());
  }
  // The wide variant uses the same tags for its own string type, so 32 means a string in either
  // variant.
  EXPECT_EQ(32, AnyW(L"seven").type());
  EXPECT_EQ(33, AnyW(std::vector<std::wstring>{L"seven"}).type());
}

TEST(BasicAnyTest, EqualityIsStrictAboutTheKind) {
  struct Case {
    AnyA left;
    AnyA right;
    bool equal;
  };
  const double nan = std::nan("");
  // No numeric conversion takes place: int 1 differs from int64_t 1, also inside a nested vector.
  // NaN differs from itself, so comparing raw bytes would be wrong. The strings with an embedded
  // zero differ only after it, which a comparison stopping at the zero would miss.
  const Case cases[] = {
      {AnyA(), AnyA(), true},
      {AnyA(), AnyA(0), false},
      {AnyA(1), AnyA(int64_t{1}), false},
      {AnyA(1), AnyA(static_cast<short>(1)), false},
      {AnyA(static_cast<short>(12345)), AnyA(static_cast<short>(12345)), true},
      {AnyA(1.0f), AnyA(1.0), false},
      {AnyA(nan), AnyA(nan), false},
      {AnyA("abc"), AnyA(std::string("abc")), true},
      {AnyA(std::string("ab\0c", 4)), AnyA(std::string("ab\0d", 4)), false},
      {AnyA(std::vector<int>{3, 2, 1}), AnyA(std::vector<int>{3, 2, 1}), true},
      {AnyA(std::vector<int>{3, 2}), AnyA(std::vector<int>{3, 2, 1}), false},
      {AnyA(std::vector<AnyA>{AnyA(), AnyA(1)}), AnyA(std::vector<AnyA>{AnyA(), AnyA(1)}), true},
      {AnyA(std::vector<AnyA>{AnyA(), AnyA(1)}), AnyA(std::vector<AnyA>{AnyA(), AnyA(int64_t{1})}), false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].equal, cases[i].left == cases[i].right);
    // Swapping the operands must not change the answer.
    EXPECT_EQ(cases[i].equal, cases[i].right == cases[i].left);
  }
}

TEST(BasicAnyTest, StreamForms) {
  struct Case {
    AnyA value;
    const char* text;
  };
  // An unsigned char prints as a number, so 65 must not come out as "A". Doubles use the stream's
  // default six digits. The smallest int64_t is written as a subtraction because its magnitude
  // does not fit a signed literal.
  const Case cases[] = {
      {AnyA(4251), "4251"},
      {AnyA(std::vector<int>{3, 2, 1}), "(3, 2, 1)"},
      {AnyA(std::vector<int>{}), "()"},
      {AnyA(true), "1"},
      {AnyA(std::vector<bool>{true, false}), "(1, 0)"},
      {AnyA(static_cast<unsigned char>(65)), "65"},
      {AnyA(static_cast<short>(-3)), "-3"},
      {AnyA(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {AnyA(1.0 / 3), "0.333333"},
      {AnyA(2.5f), "2.5"},
      {AnyA("text \"as is\""), "text \"as is\""},
      {AnyA(std::vector<std::string>{"a", "b"}), "(a, b)"},
      {AnyA(std::vector<AnyA>{AnyA(1)}), ""},
      {AnyA(), ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.value;
    EXPECT_EQ(c.text, out.str());
  }
  std::wostringstream wide;
  wide << AnyW(std::vector<std::wstring>{L"\u00e4", L"x"}) << AnyW(7);
  EXPECT_EQ(L"(\u00e4, x)7", wide.str());
}

TEST(BasicAnyTest, AnyCastTakesOnlyTheHeldType) {
  const AnyA shortValue(static_cast<short>(5));
  EXPECT_EQ(5, any_cast<short>(shortValue));
  EXPECT_THROW(any_cast<int>(shortValue), std::bad_cast);
  EXPECT_THROW(any_cast<int>(AnyA()), std::bad_cast);
  try {
    // Even a widening that would lose nothing, int to int64_t, is refused.
    any_cast<int64_t>(AnyA(5));
    FAIL();
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ("bad cast", e.what());
  }
  AnyA filled;
  filled.init(17);
  // Tag 17 gives an empty vector of int. The cast yields a reference to the held vector, so the
  // push changes filled itself.
  any_cast<std::vector<int>>(filled).push_back(9);
  EXPECT_EQ(AnyA(std::vector<int>{9}), filled);
}

TEST(BasicAnyTest, CopiesAreDeep) {
  AnyA source(std::vector<AnyA>{AnyA(1), AnyA("x"), AnyA()});
  AnyA copy(source);
  // Writes through the copy; a shared vector would show "changed" in source as well.
  any_cast<std::vector<AnyA>>(copy)[1] = AnyA("changed");
  EXPECT_EQ(AnyA("x"), any_cast<std::vector<AnyA>>(source)[1]);
  AnyA assigned;
  assigned = source;
  EXPECT_EQ(source, assigned);
  assigned = AnyA();
  EXPECT_EQ(0, assigned.type());
  EXPECT_EQ(1, source.type());
}

TEST(BasicAnyTest, InitRefusesTagsOutsideTheTable) {
  struct Case {
    uint8_t tag;
    const char* message;
  };
  // The low two bits are judged before the kind: 38 is 9 * 4 + 2 and fails on its container bits,
  // although kind 9 is unknown too. 37 is 9 * 4 + 1, a valid vector form, and fails on the kind.
  const Case cases[] = {
      {2, "init with invalid container type"},
      {3, "init with invalid container type"},
      {38, "init with invalid container type"},
      {36, "init with invalid primitive type"},
      {40, "init with invalid primitive type"},
      {37, "init with invalid primitive type"},
  };
  for (const Case& c : cases) {
    // Starts out filled, so the tag 0 expected below shows that a refused init drops the old value
    // rather than keeping it.
    AnyA value(5);
    try {
      value.init(c.tag);
      // The cast prints the tag as a number; a uint8_t would be streamed as a character.
      ADD_FAILURE() << int(c.tag);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_EQ(0, value.type());
  }
  AnyA texts;
  texts.init(33);
  EXPECT_TRUE(any_cast<std::vector<std::string>>(texts).empty());
  AnyA nothing(5);
  nothing.init(0);
  EXPECT_EQ(AnyA(), nothing);
}

}  // namespace
