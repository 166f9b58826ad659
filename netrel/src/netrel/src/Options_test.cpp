/*
 * Tests the option functions: how texts are split into a map, which values switch an option on,
 * how the accessors and the formatted text agree, and what the log form hides. The parsing and
 * switch tests run through tables of cases and print the failing text.
 */
#include "net/Options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
  const char* text;  // null for a null option string
  net::OptionMap expected;
};

TEST(Options, ParsesItemsAsTheTransportsRead) {
  const ParseCase cases[] = {
      {nullptr, {}},
      {"", {}},
      {"EnableProxy=true", {{"EnableProxy", "true"}}},
      {"EnableProxy=true;", {{"EnableProxy", "true"}}},
      {"a=1;;b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}},
      {";a=1", {{"", ""}, {"a", "1"}}},
      {"EnableProxy", {{"EnableProxy", ""}}},
      {"CipherList=A=B", {{"CipherList", "A=B"}}},
      {"EnableProxy=false;EnableProxy=true", {{"EnableProxy", "true"}}},
      {" EnableProxy=true", {{" EnableProxy", "true"}}},
  };
  for (const ParseCase& c : cases) {
    // A fresh map for each case, because parsing keeps the entries already there.
    net::OptionMap map;
    net::parseOptions(map, c.text);
    // Streaming a null const char* is undefined, so the null case prints a text instead.
    EXPECT_EQ(map, c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(Options, SwitchesAreOnOnlyForExactTrue) {
  const struct {
    const char* text;
    bool on;
  } cases[] = {{"EnableProxy=true", true},  {"EnableProxy=TRUE", false}, {"EnableProxy=True", false},
               {"EnableProxy=1", false},    {"EnableProxy", false},      {"enableproxy=true", false},
               {"EnableProxy=true ", false}};
  for (const auto& c : cases) {
    net::OptionMap map;
    net::parseOptions(map, c.text);
    // With "false" as the default, only the parsed text can turn the switch on. A bare
    // "EnableProxy" is present with an empty value and so stays off.
    EXPECT_EQ(net::isOptionOn(map, "EnableProxy", "false"), c.on) << c.text;
  }
  net::OptionMap empty;
  EXPECT_TRUE(net::isOptionOn(empty, "EnableProxy", "true"));
}

TEST(Options, AccessorsAndFormatRoundTrip) {
  net::OptionMap map;
  net::parseOptions(map, "b=2;a=1");
  // Items come out in key order, not in the order of the text, and each one ends with ';'.
  EXPECT_EQ(net::formatOptions(map), "a=1;b=2;");
  EXPECT_TRUE(net::hasOption(map, "a"));
  EXPECT_FALSE(net::hasOption(map, "A"));
  EXPECT_EQ(net::getOption(map, "b", "x"), "2");
  EXPECT_EQ(net::getOption(map, "c", "x"), "x");
  net::setOption(map, "a", "3");
  // An empty value is written as "c=;" and parses back to the same entry, which the round trip
  // below relies on.
  net::setOption(map, "c", "");
  EXPECT_EQ(net::formatOptions(map), "a=3;b=2;c=;");
  net::OptionMap again;
  net::parseOptions(again, net::formatOptions(map).c_str());
  EXPECT_EQ(again, map);
  EXPECT_EQ(net::formatOptions(net::OptionMap{}), "");
}

TEST(Options, LogFormMasksThePrivatePassword) {
  const std::string logged = net::optionsForLog("CertificateFile=c.pem;PrivatePassword=s3cret;NoCertify=true");
  // Searching for parts leaves the form of the mask open while checking that the neighbouring
  // options stay readable.
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_NE(logged.find("CertificateFile=c.pem"), std::string::npos) << logged;
  EXPECT_NE(logged.find("NoCertify=true"), std::string::npos) << logged;
  EXPECT_EQ(net::optionsForLog(nullptr), "");
}

}  // namespace
