// The "json" encoding: packet text, conversions of members, direction rules, stored records.

#include "JsonPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "DORVI/JsonPacketProtocol.h"
#include "JsonInternalException.h"
#include "JsonTestSupport.h"
#include "testing/LogCapture.h"

namespace JsonEncoding {
namespace {

using jsontest::NamedRecord;
using jsontest::packetText;
using jsontest::Received;

// Runs each test on a fresh protocol without a core. send gives the exact text a packet puts on
// the wire; receive takes the opposite way, from text through a receiver to the extractor, so each
// direction can be checked against literal JSON without relying on the other.
class JsonPacketTest : public ::testing::Test {
protected:
  Common::SmartPtr<PacketProtocol> protocol{new PacketProtocol(nullptr, "UTF-8")};

  // The text of a packet whose members are named by `names` and written by `fill`.
  std::string send(std::vector<const char*> names, std::function<void(DORVI::IPacketInserter&)> fill) {
    // The record supplies the name table and fill writes by index into it: with names {"a", "b"},
    // index 1 becomes member "b".
    return packetText(*protocol, [&](DORVI::IPacketInserter& i) {
      NamedRecord r(std::move(names));
      r.storeFn = fill;
      r.store(i);
    });
  }
  // Receives the text and reads its members named by `names` with `read`.
  void receive(const std::string& text, std::vector<const char*> names,
               std::function<void(DORVI::IPacketExtractor&)> read) {
    Received r;
    jsontest::receiveOne(*protocol, text, r);
    // A failed assertion leaves only this helper, not the calling test; read is then never run.
    ASSERT_NE(nullptr, r.packet);
    NamedRecord record(std::move(names));
    record.loadFn = read;
    record.load(r.extractor());
  }
};

// Pins the wire format to the byte, since a peer may depend on it: no blanks, one line feed at the
// end.
TEST_F(JsonPacketTest, PacketTextIsTheCompactEnvelopeAndALineFeed) {
  const std::string two = send({"a", "b"}, [](DORVI::IPacketInserter& i) {
    i.insertInt(0, 1);
    i.insertString(1, "x");
  });
  EXPECT_EQ("{\"payload\":{\"a\":1,\"b\":\"x\"}}\n", two);
  // 11 characters for {"payload": and 15 for the inner object, then the closing brace and the line
  // feed: 11 + 15 + 1 + 1 = 28.
  EXPECT_EQ(28u, two.size());

  const std::string empty = packetText(*protocol, [](DORVI::IPacketInserter&) {});
  EXPECT_EQ("{\"payload\":null}\n", empty);
  // A packet with no members carries null, not {}: 11 + 4 + 1 + 1 = 17.
  EXPECT_EQ(17u, empty.size());

  // Members in byte order of their names, whatever order they were written in.
  EXPECT_EQ("{\"payload\":{\"alpha\":2,\"zeta\":1}}\n", send({"zeta", "alpha"}, [](DORVI::IPacketInserter& i) {
              // Index 0 is "zeta" and is written first, yet "alpha" leads in the text, because the
              // tree keeps its members sorted by name.
              i.insertInt(0, 1);
              i.insertInt(1, 2);
            }));
}

// Each case writes one member named "m" and gives only the JSON expected for its value. Two pairs
// are easily confused: a byte vector becomes Base64 text, while the same kind of vector inside a
// variant becomes an array of numbers; an empty vector becomes [], while a record that writes no
// members becomes null.
TEST_F(JsonPacketTest, MembersTakeTheirJsonForms) {
  const struct {
    std::function<void(DORVI::IPacketInserter&)> fill;
    const char* json;
  } cases[] = {
      {[](DORVI::IPacketInserter& i) { i.insertByteVector(0, {1, 2, 3}); }, "\"AQID\""},
      {[](DORVI::IPacketInserter& i) { i.insertByteVector(0, {}); }, "\"\""},
      {[](DORVI::IPacketInserter& i) {
         // The callback fills the n bytes itself, here with 1, 2, 3, and must give the same Base64
         // text as passing a finished vector.
         i.insertFilledByteVector(0, 3, [](unsigned char* to, size_t n) {
           for (size_t k = 0; k < n; ++k) to[k] = static_cast<unsigned char>(k + 1);
         });
       },
       "\"AQID\""},
      {[](DORVI::IPacketInserter& i) { i.insertIntVector(0, {}); }, "[]"},
      {[](DORVI::IPacketInserter& i) { i.insertBoolVector(0, {true, false}); }, "[true,false]"},
      {[](DORVI::IPacketInserter& i) { i.insertWString(0, L"\u00e4\u20ac"); }, "\"\xc3\xa4\xe2\x82\xac\""},
      {[](DORVI::IPacketInserter& i) { i.insertLong(0, INT64_MIN); }, "-9223372036854775808"},
      {[](DORVI::IPacketInserter& i) { i.insertAnyA(0, DORVI::AnyA(std::vector<unsigned char>{1, 2})); },
       "[1,2]"},
      {[](DORVI::IPacketInserter& i) { i.insertAnyA(0, DORVI::AnyA()); }, "null"},
      {[](DORVI::IPacketInserter& i) {
         i.insertAnyW(0, DORVI::AnyW(std::vector<DORVI::AnyW>{DORVI::AnyW(std::wstring(L"t")), DORVI::AnyW()}));
       },
       "[\"t\",null]"},
      {[](DORVI::IPacketInserter& i) { i.insertRecord(0, NamedRecord({"unused"})); }, "null"},
      {[](DORVI::IPacketInserter& i) { i.beginRecordVector(0, 0); }, "[]"},
      {[](DORVI::IPacketInserter& i) {
         // The count is announced first and must be matched by that many elements. The second
         // record writes nothing and still takes its place in the array, as null.
         i.beginRecordVector(0, 2);
         i.insertRecordElement(jsontest::Point{1, "a"});
         i.insertRecordElement(NamedRecord({"unused"}));
       },
       "[{\"label\":\"a\",\"x\":1},null]"},
  };
  for (const auto& c : cases) {
    // The envelope is added here, so a case with json "[]" is compared with {"payload":{"m":[]}}
    // and a line feed.
    EXPECT_EQ(std::string("{\"payload\":{\"m\":") + c.json + "}}\n", send({"m"}, c.fill));
  }
}

// Covers the limits of conversion on reading: what fits is converted, what does not fit raises an
// exception, and what is absent becomes the default.
TEST_F(JsonPacketTest, ReceivedMembersConvertWithTheValueRules) {
  const std::string text = "{\"payload\":{\"big\":300,\"small\":255,\"seven\":7,\"yes\":true,\"max\":9223372036854775807,"
                           "\"wide\":\"\\u00e4\"}}\n";
  // Must exist before the text is read, or the message about the absent member would be missed.
  kyrtest::LogCapture log;
  receive(text, {"big", "small", "seven", "yes", "max", "wide", "absent"}, [](DORVI::IPacketExtractor& e) {
    unsigned char byte = 1;
    try {
      // 300 is above 255, the largest byte. The error speaks of a short because the reader first
      // gives the number the smallest kind that holds it.
      e.extractByte(0, byte);
      ADD_FAILURE() << "300 read as a byte";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("short out of byte range", error.what());
    }
    e.extractByte(1, byte);
    EXPECT_EQ(255, byte);
    std::string s;
    try {
      // Numbers do not turn into text, although the boolean further down does, as "true".
      e.extractString(2, s);
      ADD_FAILURE() << "7 read as a text";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Type is not convertible to string", error.what());
    }
    e.extractString(3, s);
    EXPECT_EQ("true", s);
    int64_t max = 0;
    // The largest 64-bit value shows that integers are not passed through a double, which would
    // round it to 9223372036854775808.
    e.extractLong(4, max);
    EXPECT_EQ(INT64_MAX, max);
    std::wstring wide;
    e.extractWString(5, wide);
    EXPECT_EQ(L"\u00e4", wide);
    // Starts at 9 so that the 0 below proves the absent member was overwritten and not skipped.
    int absent = 9;
    e.extractInt(6, absent);
    EXPECT_EQ(0, absent);
  });
  EXPECT_TRUE(log.contains("Member 'absent' was not present, returning default"));
  // Six of the seven members are present, so exactly one message is expected; a member that is
  // present must not log.
  EXPECT_EQ(1u, log.count("DORVI.JsonEncoding.PacketExtractor", "DEBUG"));
}

// JSON does not record which C++ kind a variant held, so the reader picks one from the value. Code
// that compares variants after a trip must expect a changed kind even where the number is the
// same.
TEST_F(JsonPacketTest, VariantsComeBackInTheKindTheReaderChooses) {
  const std::string text = send({"int", "float", "ints", "empty", "long"}, [](DORVI::IPacketInserter& i) {
    i.insertAnyA(0, DORVI::AnyA(5));
    i.insertAnyA(1, DORVI::AnyA(1.5f));
    i.insertAnyA(2, DORVI::AnyA(std::vector<int>{1, 70000}));
    i.insertAnyA(3, DORVI::AnyA());
    i.insertAnyA(4, DORVI::AnyA(int64_t(3000000000)));
  });
  receive(text, {"int", "float", "ints", "empty", "long", "object"}, [](DORVI::IPacketExtractor& e) {
    DORVI::AnyA a;
    e.extractAnyA(0, a);
    // Written as an int, 5 fits a byte and comes back as one.
    EXPECT_EQ(DORVI::AnyA(static_cast<unsigned char>(5)), a);
    e.extractAnyA(1, a);
    // The float returns as a double; 1.5 is exact in both, so equality holds.
    EXPECT_EQ(DORVI::AnyA(1.5), a);
    e.extractAnyA(2, a);
    // A vector of int returns as a vector of variants, each element with its own kind: 1 becomes a
    // byte, while 70000 is too large for a short and becomes an int.
    EXPECT_EQ(DORVI::AnyA(std::vector<DORVI::AnyA>{DORVI::AnyA(static_cast<unsigned char>(1)), DORVI::AnyA(70000)}),
              a);
    e.extractAnyA(3, a);
    EXPECT_TRUE(a.empty());
    e.extractAnyA(4, a);
    // 3000000000 is above 2147483647, the largest int, so the 64-bit kind is kept.
    EXPECT_EQ(DORVI::AnyA(int64_t(3000000000)), a);
  });
  // A variant has no kind for an object, so even an empty one is refused. This text has no line
  // feed at its end, and the receiver accepts it all the same.
  receive("{\"payload\":{\"o\":{}}}", {"o"}, [](DORVI::IPacketExtractor& e) {
    DORVI::AnyW w;
    try {
      e.extractAnyW(0, w);
      ADD_FAILURE() << "an object read as a variant";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("JsonEncoding::PacketExtractor::json2Any encountered invalid json object type", error.what());
    }
  });
}

// Reading a sequence takes two steps: beginRecordVector gives the count, then extractRecordElement
// is called once for each element, in order.
TEST_F(JsonPacketTest, RecordSequencesAndNestedRecords) {
  receive("{\"payload\":{\"ps\":[{\"x\":1,\"label\":\"a\"},{\"x\":2}],\"none\":null,\"p\":null,\"n\":5}}",
          {"ps", "none", "absent", "p", "n", "notArray"}, [](DORVI::IPacketExtractor& e) {
            // Set to 9 so that a count left untouched would be noticed.
            size_t count = 9;
            e.beginRecordVector(0, count);
            ASSERT_EQ(2u, count);
            jsontest::Point a, b;
            e.extractRecordElement(a);
            e.extractRecordElement(b);
            EXPECT_EQ((jsontest::Point{1, "a"}), a);
            // The second element has no label, so that member reads as empty text while x is still
            // taken.
            EXPECT_EQ((jsontest::Point{2, ""}), b);
            // Null and absent both count as an empty sequence and raise nothing.
            e.beginRecordVector(1, count);
            EXPECT_EQ(0u, count);
            e.beginRecordVector(2, count);
            EXPECT_EQ(0u, count);
            // Filled beforehand to show that a null record resets the members to 0 and "" and does
            // not leave the old values.
            jsontest::Point p{7, "kept?"};
            e.extractRecord(3, p);
            EXPECT_EQ((jsontest::Point{0, ""}), p);
            // A number where a record belongs reads as a record whose members are all absent.
            p = jsontest::Point{7, "x"};
            e.extractRecord(4, p);
            EXPECT_EQ((jsontest::Point{0, ""}), p);
            std::vector<int> ints;
            try {
              // Vectors are stricter than records: the same number 5 that passed as an empty
              // record is an error here.
              e.extractIntVector(4, ints);
              ADD_FAILURE() << "a number read as a vector";
            } catch (const std::runtime_error& error) {
              EXPECT_STREQ("json object is not an array", error.what());
            }
          });
}

// The refusal must come from each way a number can enter: alone, as a float, in a vector, in a
// variant and in a vector inside a variant. One infinite element is enough to refuse a vector that
// begins with 1.0.
TEST_F(JsonPacketTest, NumbersThatAreNotFiniteAreRefusedWhenInserted) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::function<void(DORVI::IPacketInserter&)> cases[] = {
      [&](DORVI::IPacketInserter& i) { i.insertDouble(0, nan); },
      [&](DORVI::IPacketInserter& i) { i.insertFloat(0, static_cast<float>(-inf)); },
      [&](DORVI::IPacketInserter& i) { i.insertDoubleVector(0, {1.0, inf}); },
      [&](DORVI::IPacketInserter& i) { i.insertAnyA(0, DORVI::AnyA(nan)); },
      [&](DORVI::IPacketInserter& i) { i.insertAnyW(0, DORVI::AnyW(std::vector<float>{static_cast<float>(nan)})); },
  };
  for (const auto& fill : cases) {
    EXPECT_THROW(send({"m"}, fill), InternalException);
  }
}

// A packet goes one way for its whole life. The permitted side is asked for first, so the test
// shows that a packet already prepared still refuses the other side.
TEST_F(JsonPacketTest, DirectionRulesHoldAlsoAfterPreparation) {
  DORVI::IPacket* out = protocol->createOutPacket(nullptr);
  out->getPacketInserter();
  try {
    out->getPacketExtractor();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot extract from a package that is to be sent", e.what());
  }
  out->release();
  Received in;
  jsontest::receiveOne(*protocol, "{\"payload\":{}}", in);
  // Parses the document, so the refusal below is met on a packet that has been read successfully.
  in.extractor();
  try {
    in.packet->getPacketInserter();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("cannot insert on a received package", e.what());
  }
  EXPECT_FALSE(in.packet->carriesMethodIds());
}

// Receiving and parsing are separate steps: the receiver hands over each of these texts, and the
// error appears only when the extractor is asked for.
TEST_F(JsonPacketTest, ReceivedDocumentsWithoutAPayloadObjectAreRefused) {
  // The brackets balance, so only the depth of 600 nested arrays can make this text fail.
  const std::string deep = "{\"payload\":{\"v\":" + std::string(600, '[') + std::string(600, ']') + "}}";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {deep, "json parse error"},
      {"{\"payload\":5}", "received a message without further payload"},
      {"{\"other\":{}}", "received a message without further payload"},
      {"[{\"payload\":{}}]", "received a message without further payload"},
      {"{\"payload\":{\"a\":}}", "json parse error"},
  };
  for (const auto& c : cases) {
    // A new capture for each case lets the count below start at zero.
    kyrtest::LogCapture log;
    Received r;
    jsontest::receiveOne(*protocol, c.text, r);
    // Asking again must fail with the same error; a packet that could not be read must not seem
    // usable on the second call. Each attempt logs one warning, hence the 2 below.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        r.extractor();
        ADD_FAILURE() << c.text;
      } catch (const InternalException& e) {
        EXPECT_STREQ(c.error, e.what()) << c.text;
      }
    }
    EXPECT_EQ(2u, log.count("DORVI.Exceptions.JsonEncoding.InternalException", "WARN"));
  }
  // A null payload and extra members are accepted; members read as absent.
  receive("{\"x\":1,\"payload\":null}", {"a"}, [](DORVI::IPacketExtractor& e) {
    // Starts at 3, so the 0 below shows that the default was written.
    int a = 3;
    e.extractInt(0, a);
    EXPECT_EQ(0, a);
  });
}

// A stream may take only part of a packet. commit then returns false and has to be called again,
// and it goes on from the first byte not yet taken.
TEST_F(JsonPacketTest, CommitContinuesWhereTheStreamStopped) {
  DORVI::IPacket* out = protocol->createOutPacket(nullptr);
  NamedRecord r({"text"});
  r.storeFn = [](DORVI::IPacketInserter& i) { i.insertString(0, "012345"); };
  r.store(out->getPacketInserter());
  // This stream stops after ten bytes, well inside the 30 of the whole text, which leaves 20 for
  // the second commit.
  bintest::SinkStream tenAtATime(10);
  EXPECT_FALSE(out->commit(&tenAtATime));
  EXPECT_EQ(10u, tenAtATime.bytes.size());
  // Inserted after the first commit: not sent.
  r.storeFn = [](DORVI::IPacketInserter& i) { i.insertString(0, "changed"); };
  // The text is fixed at the first commit. If it were built again here, the peer would get the
  // start of one document and the end of another.
  r.store(out->getPacketInserter());
  bintest::SinkStream rest;
  EXPECT_TRUE(out->commit(&rest));
  std::string all(tenAtATime.bytes.begin(), tenAtATime.bytes.end());
  all.append(rest.bytes.begin(), rest.bytes.end());
  EXPECT_EQ("{\"payload\":{\"text\":\"012345\"}}\n", all);
  EXPECT_EQ(30u, all.size());
  out->release();
}

// Stored records differ from packets: they are indented, have no envelope and are added to bytes
// that may already hold something.
TEST_F(JsonPacketTest, StoredRecordsAreIndentedAppendedAndLoadedBack) {
  NamedRecord r({"a", "b"});
  r.storeFn = [](DORVI::IPacketInserter& i) {
    i.insertInt(0, 1);
    i.insertString(1, "x");
  };
  // The '#' stands for earlier content and must still be in front after both calls.
  std::vector<unsigned char> bytes = {'#'};
  protocol->storeRecord(&r, bytes);
  protocol->storeRecord(&r, bytes);
  const std::string one = "{\n   \"a\" : 1,\n   \"b\" : \"x\"\n}\n";
  EXPECT_EQ("#" + one + one, std::string(bytes.begin(), bytes.end()));

  int a = 0;
  std::string b;
  // The same record now serves for loading; the lambda writes into the locals a and b, which are
  // checked after loadRecord.
  r.loadFn = [&](DORVI::IPacketExtractor& e) {
    e.extractInt(0, a);
    e.extractString(1, b);
  };
  // Loading does not depend on the indented form that storeRecord writes.
  const std::string compact = "{\"a\":1,\"b\":\"x\"}";
  protocol->loadRecord(&r, std::vector<unsigned char>(compact.begin(), compact.end()));
  EXPECT_EQ(1, a);
  EXPECT_EQ("x", b);

  // Empty input, a cut-off object and plain garbage fail in the parser; [1,2] and 7 parse but are
  // not objects. The caller sees one error for all five.
  for (const char* damaged : {"", "{\"a\":1", "garbage", "[1,2]", "7"}) {
    const std::string text = damaged;
    try {
      protocol->loadRecord(&r, std::vector<unsigned char>(text.begin(), text.end()));
      ADD_FAILURE() << damaged;
    } catch (const InternalException& e) {
      EXPECT_STREQ("json parse error", e.what());
    }
  }
}

TEST_F(JsonPacketTest, EveryKindOfMemberSurvivesTheTrip) {
  jsontest::Sample sent;
  sent.point = jsontest::Point{-3, "p"};
  std::vector<unsigned char> bytes;
  protocol->storeRecord(&sent, bytes);
  jsontest::Sample got;
  // Emptied so that what is compared for these two below comes from the load and not from the
  // values a new Sample starts with.
  got.wide.clear();
  got.points.clear();
  protocol->loadRecord(&got, bytes);
  EXPECT_EQ(sent.wide, got.wide);
  EXPECT_EQ(sent.narrow, got.narrow);
  EXPECT_EQ(sent.longValue, got.longValue);
  // Floats and doubles are compared without tolerance: the text must carry enough digits to give
  // back the same value.
  EXPECT_EQ(sent.floatValue, got.floatValue);
  EXPECT_EQ(sent.doubleValue, got.doubleValue);
  EXPECT_EQ(sent.point, got.point);
  EXPECT_EQ(sent.bytes, got.bytes);
  EXPECT_EQ(sent.longs, got.longs);
  EXPECT_EQ(sent.doubles, got.doubles);
  EXPECT_EQ(sent.wides, got.wides);
  EXPECT_EQ(sent.points, got.points);
  EXPECT_EQ(sent.bools, got.bools);
}

}  // namespace
}  // namespace JsonEncoding
