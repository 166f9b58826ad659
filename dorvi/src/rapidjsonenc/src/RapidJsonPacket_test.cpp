// The "rapidjson" encoding: packet text in insertion order, number forms, checked typed reads, variants,
// direction rules and stored records.

#include "RapidJsonPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/RapidJsonPacketProtocol.h"
#include "JsonTestSupport.h"
#include "RapidJsonInternalException.h"
#include "testing/LogCapture.h"

namespace RapidJsonEncoding {
namespace {

using jsontest::NamedRecord;
using jsontest::packetText;
using jsontest::Received;

// Drives the encoding through its protocol object, with no core and no real connection. The
// helpers turn insert calls into message text and message text into extract calls, so that each
// test can look at one direction alone.
class RapidJsonPacketTest : public ::testing::Test {
protected:
  Common::SmartPtr<PacketProtocol> protocol{new PacketProtocol(nullptr, "UTF-8")};

  // The position of a name in names is the index that fill uses for it. The result is the whole
  // message, with the payload wrapper and the closing newline.
  std::string send(std::vector<const char*> names, std::function<void(DORVI::IPacketInserter&)> fill) {
    return packetText(*protocol, [&](DORVI::IPacketInserter& i) {
      NamedRecord r(std::move(names));
      r.storeFn = fill;
      r.store(i);
    });
  }
  // Runs read on the payload of one received message. A name that the text does not contain stands
  // for an absent member. The assertion leaves only this helper, not the calling test.
  void receive(const std::string& text, std::vector<const char*> names,
               std::function<void(DORVI::IPacketExtractor&)> read) {
    Received r;
    jsontest::receiveOne(*protocol, text, r);
    ASSERT_NE(nullptr, r.packet);
    NamedRecord record(std::move(names));
    record.loadFn = read;
    record.load(r.extractor());
  }
  // The member m of a one-member packet as text.
  std::string memberText(std::function<void(DORVI::IPacketInserter&)> fill) {
    const std::string text = send({"m"}, fill);
    const std::string prefix = "{\"payload\":{\"m\":";
    const std::string suffix = "}}\n";
    // Text of another shape is returned whole, so the failed comparison shows it. The length test
    // keeps the subtraction below from wrapping. For 2.0 the text has 22 characters, 16 of prefix
    // and 3 of suffix, which leaves 3.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() < prefix.size() + suffix.size()) return text;
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  }
};

TEST_F(RapidJsonPacketTest, PacketTextKeepsTheOrderOfInsertion) {
  EXPECT_EQ("{\"payload\":{\"n\":5}}\n", send({"n"}, [](DORVI::IPacketInserter& i) { i.insertInt(0, 5); }));
  EXPECT_EQ("{\"payload\":{\"byteVal\":117,\"shortVal\":12345,\"intVal\":1244545235,\"lVal\":1244554344523234345}}\n",
            send({"byteVal", "shortVal", "intVal", "lVal"}, [](DORVI::IPacketInserter& i) {
              i.insertByte(0, 117);
              i.insertShort(1, 12345);
              i.insertInt(2, 1244545235);
              i.insertLong(3, 1244554344523234345LL);
            }));
  // The names are out of alphabetical order on purpose: sorted output would put alpha first.
  EXPECT_EQ("{\"payload\":{\"zeta\":1,\"alpha\":2}}\n", send({"zeta", "alpha"}, [](DORVI::IPacketInserter& i) {
              i.insertInt(0, 1);
              i.insertInt(1, 2);
            }));
  // A packet into which nothing was inserted still carries an empty payload object.
  EXPECT_EQ("{\"payload\":{}}\n", packetText(*protocol, [](DORVI::IPacketInserter&) {}));
}

TEST_F(RapidJsonPacketTest, MembersTakeTheirJsonForms) {
  const struct {
    std::function<void(DORVI::IPacketInserter&)> fill;
    const char* json;
  } cases[] = {
      {[](DORVI::IPacketInserter& i) { i.insertDoubleVector(0, {1233434.434556, -634543543.2134543, -63443.21345435543}); },
       "[1233434.434556,-634543543.2134543,-63443.21345435543]"},
      {[](DORVI::IPacketInserter& i) { i.insertFloat(0, 124.456f); }, "124.45600128173828"},
      {[](DORVI::IPacketInserter& i) { i.insertDouble(0, 2.0); }, "2.0"},
      {[](DORVI::IPacketInserter& i) {
         // An empty variant among others becomes null and keeps its place in the array.
         i.insertAnyAVector(0, {DORVI::AnyA(std::string("text")), DORVI::AnyA(), DORVI::AnyA(3.23)});
       },
       "[\"text\",null,3.23]"},
      {[](DORVI::IPacketInserter& i) { i.insertByteVector(0, {1, 2, 3}); }, "\"AQID\""},
      {[](DORVI::IPacketInserter& i) { i.insertAnyA(0, DORVI::AnyA(std::vector<unsigned char>{1, 2, 3})); },
       "\"AQID\""},
      {[](DORVI::IPacketInserter& i) { i.insertString(0, std::string("q\"b\\\b\t\n\f\r\x01\x1f/\xc3\xa4", 14)); },
       "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001F/\xc3\xa4\""},
      {[](DORVI::IPacketInserter& i) { i.beginRecordVector(0, 0); }, "[]"},
      {[](DORVI::IPacketInserter& i) {
         // The announced count must match the calls that follow: the second element closes the
         // array. A record that stores no members still appears, as {}.
         i.beginRecordVector(0, 2);
         i.insertRecordElement(jsontest::Point{1, "a"});
         i.insertRecordElement(NamedRecord({"unused"}));
       },
       "[{\"x\":1,\"label\":\"a\"},{}]"},
      {[](DORVI::IPacketInserter& i) { i.insertRecord(0, NamedRecord({"unused"})); }, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, memberText(c.fill));
}

TEST_F(RapidJsonPacketTest, TypedReadsCheckTheTypeAndKeepLowBits) {
  // Must exist before the reads, since the message about the absent member is looked for at the
  // end.
  kyrtest::LogCapture log;
  receive("{\"payload\":{\"big\":300,\"neg\":-1,\"text\":\"7\",\"frac\":1.5,\"num\":7,\"huge\":18446744073709551615,"
          "\"null\":null,\"flag\":1,\"arr\":[1,\"x\"]}}",
          {"big", "neg", "text", "frac", "num", "huge", "null", "flag", "arr", "absent"},
          [](DORVI::IPacketExtractor& e) {
            unsigned char byte = 0;
            e.extractByte(0, byte);
            // Only the low eight bits are kept: 300 - 256 = 44, and -1 becomes 255.
            EXPECT_EQ(44, byte);
            e.extractByte(1, byte);
            EXPECT_EQ(255, byte);
            int64_t l = 0;
            e.extractLong(5, l);
            // 18446744073709551615 has all 64 bits set, which is -1 as a signed value.
            EXPECT_EQ(-1, l);
            double d = 0;
            e.extractDouble(4, d);
            // An integer in the JSON is accepted where a double is read; the reverse, 1.5 read as
            // an int, is among the errors below.
            EXPECT_EQ(7.0, d);
            // Starts at 5 so that the 0 shows the null member really overwrote it.
            int i = 5;
            e.extractInt(6, i);
            EXPECT_EQ(0, i);
            bool flag = true;
            e.extractBool(7, flag);
            // The number 1 is not taken as true: the read gives false and raises no error.
            EXPECT_FALSE(flag);
            std::vector<int> ints = {9};
            e.extractIntVector(0, ints);
            // A vector read of a member that is no array empties the target without an error. An
            // array with an element of the wrong type is different and throws, as the arr case
            // below shows.
            EXPECT_TRUE(ints.empty());
            e.extractInt(9, i);
            EXPECT_EQ(0, i);
            // Another JSON type than the read expects is an error naming the member, never a crash.
            const struct {
              std::function<void()> read;
              const char* member;
            } wrong[] = {
                {[&] { e.extractInt(2, i); }, "text"},
                {[&] { e.extractInt(3, i); }, "frac"},
                {[&] { e.extractDouble(2, d); }, "text"},
                {[&] { std::string s; e.extractString(4, s); }, "num"},
                {[&] { std::wstring s; e.extractWString(8, s); }, "arr"},
                {[&] { e.extractIntVector(8, ints); }, "arr"},
                {[&] { std::vector<unsigned char> b; e.extractByteVector(4, b); }, "num"},
            };
            for (const auto& w : wrong) {
              try {
                // Reaching the next line means the read accepted the wrong type, which counts as a
                // failure for that member.
                w.read();
                ADD_FAILURE() << w.member;
              } catch (const InternalException& error) {
                EXPECT_EQ("member '" + std::string(w.member) + "' holds a value of another type", error.what());
              }
            }
          });
  EXPECT_TRUE(log.contains("Member 'absent' was not present, returning default"));
}

TEST_F(RapidJsonPacketTest, VariantsAreReadFromTheJsonValue) {
  // The integer cases sit at the borders between kinds. A number that fits 32 signed bits becomes
  // an int, a larger one up to INT64_MAX an int64_t, and 18446744073709551616, one past the
  // unsigned 64-bit range, a double. 1e2 is a double although it is whole, because it is written
  // with an exponent.
  const struct {
    const char* json;
    DORVI::AnyA expected;
  } cases[] = {
      {"null", DORVI::AnyA()},
      {"true", DORVI::AnyA(true)},
      {"\"s\"", DORVI::AnyA(std::string("s"))},
      {"5", DORVI::AnyA(5)},
      {"-2147483648", DORVI::AnyA(INT32_MIN)},
      {"2147483648", DORVI::AnyA(int64_t(2147483648LL))},
      {"3000000000", DORVI::AnyA(int64_t(3000000000LL))},
      {"4294967295", DORVI::AnyA(int64_t(4294967295LL))},
      {"-2147483649", DORVI::AnyA(int64_t(-2147483649LL))},
      {"9223372036854775807", DORVI::AnyA(INT64_MAX)},
      {"-9223372036854775808", DORVI::AnyA(INT64_MIN)},
      {"18446744073709551616", DORVI::AnyA(18446744073709551616.0)},
      {"1.5", DORVI::AnyA(1.5)},
      {"1e2", DORVI::AnyA(100.0)},
      // Zero with an exponent, which rapidjson alone reads as garbage; and the same text as a string.
      {"0e300", DORVI::AnyA(0.0)},
      {"-0.000E-300", DORVI::AnyA(-0.0)},
      {"\"0e300\"", DORVI::AnyA(std::string("0e300"))},
      {"0.30000000000000004", DORVI::AnyA(0.30000000000000004)},
      {"[1,[null]]", DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA(1), DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA()})})},
  };
  for (const auto& c : cases) {
    receive(std::string("{\"payload\":{\"v\":") + c.json + "}}", {"v"}, [&](DORVI::IPacketExtractor& e) {
      // Starts with a value that no case expects, so a read that left it alone would be noticed,
      // also for null.
      DORVI::AnyA a(7);
      e.extractAnyA(0, a);
      EXPECT_EQ(c.expected, a) << c.json;
    });
  }
  // A zero with an exponent followed by more number characters is still refused, and read safely.
  for (const char* text : {"{\"payload\":{\"v\":0e300e30}}", "{\"payload\":{\"v\":-0e1.5}}"}) {
    Received r;
    jsontest::receiveOne(*protocol, text, r);
    // Receiving goes through without an exception; the broken text is reported when the extractor
    // is asked for.
    EXPECT_THROW(r.extractor(), InternalException) << text;
  }
  // Integers from 2^63 to 2^64 - 1 are refused instead of being turned into a negative number or
  // rounded to a double. Objects are refused since no variant kind matches them.
  const struct {
    const char* json;
    const char* error;
  } errors[] = {
      {"9223372036854775808", "RapidJsonEncoding::PacketExtractor::json2Any encountered invalid json uint64_t type"},
      {"18446744073709551615", "RapidJsonEncoding::PacketExtractor::json2Any encountered invalid json uint64_t type"},
      {"{}", "RapidJsonEncoding::PacketExtractor::json2Any encountered invalid json object type"},
  };
  for (const auto& c : errors) {
    receive(std::string("{\"payload\":{\"v\":") + c.json + "}}", {"v"}, [&](DORVI::IPacketExtractor& e) {
      DORVI::AnyW w;
      try {
        e.extractAnyW(0, w);
        ADD_FAILURE() << c.json;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(c.error, error.what());
      }
    });
  }
  // Kinds do not survive: Short comes back as Int, Float as Double, a byte vector as its Base64 text.
  const std::string text = send({"s", "f", "b"}, [](DORVI::IPacketInserter& i) {
    // Each value takes the way from variant to JSON and back. 1.5 is exact as float and as double,
    // so the comparison needs no tolerance, and the single byte 1 is AQ== in Base64.
    i.insertAnyW(0, DORVI::AnyW(short(5)));
    i.insertAnyW(1, DORVI::AnyW(1.5f));
    i.insertAnyW(2, DORVI::AnyW(std::vector<unsigned char>{1}));
  });
  receive(text, {"s", "f", "b"}, [](DORVI::IPacketExtractor& e) {
    DORVI::AnyW w;
    e.extractAnyW(0, w);
    EXPECT_EQ(DORVI::AnyW(5), w);
    e.extractAnyW(1, w);
    EXPECT_EQ(DORVI::AnyW(1.5), w);
    e.extractAnyW(2, w);
    EXPECT_EQ(DORVI::AnyW(std::wstring(L"AQ==")), w);
  });
}

TEST_F(RapidJsonPacketTest, DoublesReadBackExactly) {
  // Values rapidjson's own fast reading gets one unit in the last place wrong, and the extremes.
  const std::vector<double> values = {0.30000000000000004, 1.3927926388013963e-143, 1.8088101387491814e-140,
                                      5.409760742964738e124, 5e-324, 1.7976931348623157e308, -0.0, 1e23};
  const std::string text = send({"v"}, [&](DORVI::IPacketInserter& i) { i.insertDoubleVector(0, values); });
  receive(text, {"v"}, [&](DORVI::IPacketExtractor& e) {
    std::vector<double> got;
    e.extractDoubleVector(0, got);
    ASSERT_EQ(values.size(), got.size());
    // Compares the bytes because == takes -0.0 and 0.0 as equal and would miss a lost sign.
    for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(0, std::memcmp(&values[k], &got[k], sizeof(double))) << k;
  });
  // Below the range of a double: zero; integers beyond 64 bits: the nearest double. A number too large for a
  // double makes the message invalid.
  receive("{\"payload\":{\"v\":[-1e-400,0e300,123456789012345678901234567890]}}", {"v"},
          [](DORVI::IPacketExtractor& e) {
            std::vector<double> got;
            e.extractDoubleVector(0, got);
            // The vectors are compared with ==, so this checks the values but not the sign of the
            // zeros.
            EXPECT_EQ((std::vector<double>{-0.0, 0.0, 1.2345678901234568e29}), got);
          });
  Received tooLarge;
  jsontest::receiveOne(*protocol, "{\"payload\":{\"v\":1e400}}", tooLarge);
  // 1e400 does not turn into infinity; asking for the extractor refuses the whole message.
  EXPECT_THROW(tooLarge.extractor(), InternalException);
}

TEST_F(RapidJsonPacketTest, RecordsAndSequencesReadOnlyObjects) {
  receive("{\"payload\":{\"p\":{\"x\":4,\"label\":\"q\"},\"n\":5,\"ps\":[{\"x\":1},7,{\"label\":\"c\"}],\"b\":\"AQ\"}}",
          {"p", "n", "ps", "empty", "b"}, [](DORVI::IPacketExtractor& e) {
            jsontest::Point p;
            e.extractRecord(0, p);
            EXPECT_EQ((jsontest::Point{4, "q"}), p);
            // Member n is a number and member empty is absent. Neither read may touch the record,
            // so its starting values must still be there afterwards.
            jsontest::Point untouched{9, "kept"};
            e.extractRecord(1, untouched);
            e.extractRecord(3, untouched);
            EXPECT_EQ((jsontest::Point{9, "kept"}), untouched);
            size_t count = 0;
            e.beginRecordVector(2, count);
            ASSERT_EQ(3u, count);
            // Starting values of -1 and "-" tell an element that was skipped from one that was
            // read with defaults.
            std::vector<jsontest::Point> ps(3, jsontest::Point{-1, "-"});
            // Every element needs its own call, including the 7, which is no object: it uses up
            // its turn and leaves ps[1] as it was.
            for (auto& q : ps) e.extractRecordElement(q);
            // Inside an object that was read, an absent label becomes empty rather than keeping
            // "-". In the same way ps[2] gets 0 for its missing x.
            EXPECT_EQ((jsontest::Point{1, ""}), ps[0]);
            EXPECT_EQ((jsontest::Point{-1, "-"}), ps[1]);
            EXPECT_EQ((jsontest::Point{0, "c"}), ps[2]);
            // An absent sequence counts as an empty one, and count is overwritten from 3 to 0.
            e.beginRecordVector(3, count);
            EXPECT_EQ(0u, count);
            std::vector<unsigned char> bytes;
            e.extractByteVector(4, bytes);
            // The text AQ lacks the usual == padding and still decodes to the one byte.
            EXPECT_EQ(std::vector<unsigned char>{1}, bytes);
          });
}

// Covers single values, vectors, and variants nested in vectors, since each takes its own way to
// the check.
TEST_F(RapidJsonPacketTest, NumbersThatAreNotFiniteAreRefusedAndTheMessageStaysReadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::function<void(DORVI::IPacketInserter&)> cases[] = {
      [&](DORVI::IPacketInserter& i) { i.insertDouble(1, nan); },
      [&](DORVI::IPacketInserter& i) { i.insertFloat(1, static_cast<float>(inf)); },
      [&](DORVI::IPacketInserter& i) { i.insertFloatVector(1, {1.0f, static_cast<float>(-inf)}); },
      [&](DORVI::IPacketInserter& i) { i.insertAnyA(1, DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA(nan)})); },
      [&](DORVI::IPacketInserter& i) { i.insertAnyWVector(1, {DORVI::AnyW(std::vector<double>{inf})}); },
  };
  for (const auto& fill : cases) {
    DORVI::IPacket* out = protocol->createOutPacket(nullptr);
    NamedRecord r({"a", "bad", "b"});
    r.storeFn = [&](DORVI::IPacketInserter& i) {
      i.insertInt(0, 1);
      // The exception is caught inside the store function, so the same record goes on with its
      // next member. Had the key bad already been written, b would follow a key without a value.
      EXPECT_THROW(fill(i), InternalException);
      i.insertInt(2, 2);
    };
    r.store(out->getPacketInserter());
    bintest::SinkStream sink;
    EXPECT_TRUE(out->commit(&sink));
    // The refused member leaves no trace, neither its name nor a null.
    EXPECT_EQ("{\"payload\":{\"a\":1,\"b\":2}}\n", std::string(sink.bytes.begin(), sink.bytes.end()));
    // The test made this packet itself and gives it up here, once for each case.
    out->release();
  }
}

TEST_F(RapidJsonPacketTest, ReceivedDocumentsWithoutAPayloadAreRefused) {
  // Balanced, well-formed JSON, but nested 602 levels deep: two objects and 600 arrays. It is
  // refused like the others.
  const std::string deep = "{\"payload\":{\"v\":" + std::string(600, '[') + std::string(600, ']') + "}}";
  // Different defects, namely a missing payload, an array as root, a number as payload, a syntax
  // error and deep nesting, all lead to one and the same message.
  for (const std::string& text : {std::string("{\"other\":{}}"), std::string("[{\"payload\":{}}]"),
                                  std::string("{\"payload\":5}"), std::string("{\"payload\":{\"a\":}}"), deep}) {
    Received r;
    jsontest::receiveOne(*protocol, text, r);
    try {
      r.extractor();
      ADD_FAILURE() << text;
    } catch (const InternalException& e) {
      EXPECT_STREQ("received an invalid message without payload", e.what());
    }
  }
  // An empty payload, or a null one (how the json encoding sends an empty packet), reads every member absent.
  for (const char* text : {"{\"payload\":{}}", "{\"payload\":null,\"x\":[]}"}) {
    receive(text, {"a"}, [](DORVI::IPacketExtractor& e) {
      // Starts as "x" so that the empty result shows the default was assigned.
      std::string a = "x";
      e.extractString(0, a);
      EXPECT_EQ("", a);
    });
  }
}

// A received message's values start in a small block of the packet's own and go on in further chunks:
// short and long messages read back whole.
TEST_F(RapidJsonPacketTest, MessagesShorterAndLongerThanTheFirstBlockReadBackWhole) {
  // The sizes run from an empty message to one of 5000 numbers and 500 strings. A count of 3 gives
  // no strings at all, since 3 / 10 is 0.
  for (size_t count : {size_t{0}, size_t{3}, size_t{100}, size_t{5000}}) {
    std::vector<int> values(count);
    // Gives each position its own value, so lost or swapped elements show up. The values run from
    // -1000 to 39586081 and so stay within an int.
    for (size_t k = 0; k < count; ++k) values[k] = static_cast<int>(k * 7919) - 1000;
    std::vector<std::string> names(count / 10, "n");
    const std::string text = send({"values", "names"}, [&](DORVI::IPacketInserter& i) {
      i.insertIntVector(0, values);
      i.insertStringVector(1, names);
    });
    std::vector<int> back;
    std::vector<std::string> backNames;
    receive(text, {"values", "names"}, [&](DORVI::IPacketExtractor& e) {
      e.extractIntVector(0, back);
      e.extractStringVector(1, backNames);
    });
    EXPECT_EQ(values, back) << count;
    EXPECT_EQ(names, backNames) << count;
  }
}

TEST_F(RapidJsonPacketTest, DirectionCommitAndInsertingAfterCommit) {
  // Follows one outgoing packet through its life: filled, refused for reading, sent in two parts,
  // then closed to further members.
  DORVI::IPacket* out = protocol->createOutPacket(nullptr);
  NamedRecord r({"text"});
  r.storeFn = [](DORVI::IPacketInserter& i) { i.insertString(0, "012345"); };
  r.store(out->getPacketInserter());
  try {
    out->getPacketExtractor();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot extract from a package that is to be sent", e.what());
  }
  bintest::SinkStream ten(10);
  // The message is 30 bytes long and this stream takes 10, so commit reports that it is not
  // finished. The packet remembers how far it came.
  EXPECT_FALSE(out->commit(&ten));
  bintest::SinkStream rest;
  EXPECT_TRUE(out->commit(&rest));
  // The second commit goes on where the first stopped: 30 - 10 = 20 bytes, not the whole text
  // again.
  EXPECT_EQ(20u, rest.bytes.size());
  // The message is closed: a late member is an error, not an abort.
  EXPECT_THROW(r.store(out->getPacketInserter()), InternalException);
  out->release();

  Received in;
  jsontest::receiveOne(*protocol, "{\"payload\":{}}", in);
  // Shows that the received packet can be read, so the exception below is about the direction and
  // not about its content.
  in.extractor();
  try {
    in.packet->getPacketInserter();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot insert on a received package", e.what());
  }
  EXPECT_FALSE(in.packet->carriesMethodIds());
}

TEST_F(RapidJsonPacketTest, StoredRecordsAreCompactAppendedAndCheckedWhenLoaded) {
  NamedRecord r({"a", "b"});
  r.storeFn = [](DORVI::IPacketInserter& i) {
    i.insertInt(0, 1);
    i.insertString(1, "x");
  };
  // The byte already in the vector shows that storeRecord appends. It is erased again before
  // loading, because loadRecord parses everything it is given.
  std::vector<unsigned char> bytes = {'#'};
  protocol->storeRecord(&r, bytes);
  EXPECT_EQ("#{\"a\":1,\"b\":\"x\"}", std::string(bytes.begin(), bytes.end()));
  bytes.erase(bytes.begin());
  int a = 0;
  std::string b;
  r.loadFn = [&](DORVI::IPacketExtractor& e) {
    e.extractInt(0, a);
    e.extractString(1, b);
  };
  protocol->loadRecord(&r, bytes);
  EXPECT_EQ(1, a);
  EXPECT_EQ("x", b);
  // Empty, cut off and meaningless text fails to parse; [1] and null do parse but are not objects.
  // All five give the same message.
  for (const char* damaged : {"", "{\"a\":1", "garbage", "[1]", "null"}) {
    const std::string text = damaged;
    try {
      protocol->loadRecord(&r, std::vector<unsigned char>(text.begin(), text.end()));
      ADD_FAILURE() << damaged;
    } catch (const InternalException& e) {
      EXPECT_STREQ("json parse error", e.what());
    }
  }
}

// Makes the round trip through storeRecord and loadRecord, without a packet or a receiver.
TEST_F(RapidJsonPacketTest, EveryKindOfMemberSurvivesTheTrip) {
  jsontest::Sample sent;
  sent.point = jsontest::Point{-3, "p"};
  std::vector<unsigned char> bytes;
  protocol->storeRecord(&sent, bytes);
  jsontest::Sample got;
  // sent and got are constructed alike, so clearing wide and points here, and giving sent another
  // point above, makes those comparisons depend on the load.
  got.wide.clear();
  got.points.clear();
  protocol->loadRecord(&got, bytes);
  EXPECT_EQ(sent.wide, got.wide);
  EXPECT_EQ(sent.narrow, got.narrow);
  EXPECT_EQ(sent.byte, got.byte);
  EXPECT_EQ(sent.shortValue, got.shortValue);
  EXPECT_EQ(sent.intValue, got.intValue);
  EXPECT_EQ(sent.longValue, got.longValue);
  // Exact comparison is right for the floating-point members: a float is widened to double without
  // loss, and doubles are written with enough digits to read back unchanged.
  EXPECT_EQ(sent.floatValue, got.floatValue);
  EXPECT_EQ(sent.doubleValue, got.doubleValue);
  EXPECT_EQ(sent.point, got.point);
  EXPECT_EQ(sent.bytes, got.bytes);
  EXPECT_EQ(sent.longs, got.longs);
  EXPECT_EQ(sent.doubles, got.doubles);
  EXPECT_EQ(sent.floats, got.floats);
  EXPECT_EQ(sent.wides, got.wides);
  EXPECT_EQ(sent.narrows, got.narrows);
  EXPECT_EQ(sent.points, got.points);
  EXPECT_EQ(sent.bools, got.bools);
  EXPECT_EQ(sent.shorts, got.shorts);
}

}  // namespace
}  // namespace RapidJsonEncoding
