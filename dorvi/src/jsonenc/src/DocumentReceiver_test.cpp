// The receivers of both JSON encodings, and reading one encoding's text with the other.

#include "DocumentReceiver.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "JsonTestSupport.h"
#include "testing/LogCapture.h"

namespace JsonEncoding {
namespace {

using jsontest::Received;

// Any name but "json" gives the RapidJSON protocol, so a further encoding needs its own branch
// here as well as an entry in the test suite's values.
Common::SmartPtr<DORVI::IPacketProtocol> makeProtocol(const std::string& name, size_t maxDocumentSize,
                                                      const char* charSet = "UTF-8",
                                                      DORVI::ByteBudget* receiving = nullptr) {
  if (name == "json") return new PacketProtocol(nullptr, charSet, maxDocumentSize, receiving);
  return new RapidJsonEncoding::PacketProtocol(nullptr, charSet, maxDocumentSize, receiving);
}

// Runs each of its tests once per encoding. The parameter is the name that makeProtocol takes, so
// what a test expects must hold for both encodings unless it looks at GetParam itself.
class DocumentReceiverTest : public ::testing::TestWithParam<const char*> {
protected:
  Common::SmartPtr<DORVI::IPacketProtocol> protocol = makeProtocol(GetParam(), 1u << 20);

  // Gives the wire text of a packet with an int and a string. The numbers passed to the insert
  // calls are positions in the name list, so 0 is "n" and 1 is "text". The lambdas capture by
  // reference, which works because store runs while n and text are still alive.
  std::string packetWith(int n, const std::string& text) {
    return jsontest::packetText(*protocol, [&](DORVI::IPacketInserter& i) {
      jsontest::NamedRecord r({"n", "text"});
      r.storeFn = [&](DORVI::IPacketInserter& in) {
        in.insertInt(0, n);
        in.insertString(1, text);
      };
      r.store(i);
    });
  }
  // Counterpart of packetWith: the names and positions must match those used there. Asking for the
  // extractor is what starts the parsing, so malformed text would show up here and not while
  // receiving.
  static std::pair<int, std::string> read(DORVI::IPacket* p) {
    std::pair<int, std::string> got;
    jsontest::NamedRecord r({"n", "text"});
    r.loadFn = [&](DORVI::IPacketExtractor& e) {
      e.extractInt(0, got.first);
      e.extractString(1, got.second);
    };
    r.load(p->getPacketExtractor());
    return got;
  }
};

TEST_P(DocumentReceiverTest, TwoPacketsInOneReadComeOneByOne) {
  // The second text contains }, { and a quote, which must not be taken for the end of a document
  // while they stand inside a string.
  const std::string wire = packetWith(1, "a") + packetWith(2, "b}{\"");
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  bintest::SourceStream in(jsontest::Bytes(wire.begin(), wire.end()));
  Received first, second, third;
  ASSERT_TRUE(receiver->receiveData(&in, first.packet));
  // The first call has already drained the stream although it yields one packet. The second
  // document therefore waits in the receiver, and receiveNextPacket gets it without a stream.
  EXPECT_EQ(0u, in.left());
  ASSERT_TRUE(receiver->receiveNextPacket(second.packet));
  EXPECT_FALSE(receiver->receiveNextPacket(third.packet));
  EXPECT_EQ(nullptr, third.packet);
  EXPECT_EQ(std::make_pair(1, std::string("a")), read(first.packet));
  EXPECT_EQ(std::make_pair(2, std::string("b}{\"")), read(second.packet));
}

TEST_P(DocumentReceiverTest, OneBytePerReadYieldsWithTheLastClosingBrace) {
  // Blanks, line breaks and stray closers between documents are dropped.
  const std::string doc = "{\"payload\":{\"n\":7,\"text\":\"x\\\"}\"}}";
  // The leading noise is five bytes long and the document 33, so with the two line breaks between
  // the copies the packets are due at byte 5 + 33 = 38 and byte 38 + 2 + 33 = 73.
  const std::string wire = " }] \n" + doc + "\n\n" + doc;
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  bintest::SourceStream in(jsontest::Bytes(wire.begin(), wire.end()), 1);
  std::vector<size_t> yieldedAt;
  // With one byte per read, the loop counter equals the number of bytes delivered so far, and
  // yieldedAt can be compared with positions in the wire text.
  for (size_t read = 1; in.left() > 0; ++read) {
    Received r;
    if (receiver->receiveData(&in, r.packet)) {
      yieldedAt.push_back(read);
      EXPECT_EQ(std::make_pair(7, std::string("x\"}")), DocumentReceiverTest::read(r.packet));
    }
  }
  const size_t firstEnd = 5 + doc.size();
  EXPECT_EQ((std::vector<size_t>{firstEnd, firstEnd + 2 + doc.size()}), yieldedAt);
}

TEST_P(DocumentReceiverTest, DocumentsWrapAroundTheRingAndMayBeLongerThanIt) {
  // The first document fills the ring almost to its end, so the second one wraps to its start; the
  // third is longer than the whole ring.
  const std::string first = packetWith(1, std::string(65536 - 100 - 30, 'a'));
  // The first text takes 65536 - 130 = 65406 characters, so at most 130 bytes are left before the
  // ring's end and these 300 cannot fit there. The lengths depend on the ring's size and have to
  // change with it.
  const std::string second = packetWith(2, std::string(300, 'b'));
  const std::string third = packetWith(3, std::string(200000, 'c'));
  const std::string wire = first + second + third;
  // The split of the stream must not matter: 65535 is one byte less than the ring, and 4096
  // spreads the long documents over many reads.
  for (size_t perRead : {size_t(0), size_t(4096), size_t(65535)}) {
    std::vector<std::pair<int, size_t>> got;
    const size_t count = jsontest::receiveAll(*protocol, wire, perRead, [&](DORVI::IPacket* p) {
      const auto r = read(p);
      got.emplace_back(r.first, r.second.size());
    });
    EXPECT_EQ(3u, count);
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{1, 65536 - 130}, {2, 300}, {3, 200000}}), got) << perRead;
  }
}

TEST_P(DocumentReceiverTest, ADocumentBeyondTheLimitIsRefused) {
  Common::SmartPtr<DORVI::IPacketProtocol> small = makeProtocol(GetParam(), 1000);
  // A text of 900 characters plus the names and braces around it stays below the limit of 1000,
  // which shows that the limit does not refuse documents merely close to it.
  const std::string ok = jsontest::packetText(*small, [](DORVI::IPacketInserter& i) {
    jsontest::NamedRecord r({"t"});
    r.storeFn = [](DORVI::IPacketInserter& in) { in.insertString(0, std::string(900, 'x')); };
    r.store(i);
  });
  EXPECT_EQ(1u, jsontest::receiveAll(*small, ok));
  // Neither the string nor the objects are closed, so the receiver can't wait for a complete
  // document before it refuses.
  const std::string endless = "{\"payload\":{\"t\":\"" + std::string(5000, 'x');
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(small->createPacketReceiver(nullptr));
  bintest::SourceStream in(jsontest::Bytes(endless.begin(), endless.end()), 100);
  Received r;
  bool refused = false;
  // The 5017 bytes need 51 reads of 100, so 100 rounds are enough to deliver all of them, and the
  // loop still ends if nothing is thrown.
  for (int read = 0; read < 100 && !refused; ++read) {
    try {
      receiver->receiveData(&in, r.packet);
    } catch (const DORVI::InternalException&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(nullptr, r.packet);
}

// Documents still being received, over all receivers of the protocol, share one budget: the one that
// would pass it is refused, and a complete document gives its share back.
TEST_P(DocumentReceiverTest, DocumentsBeingReceivedShareOneBudget) {
  Common::SmartPtr<DORVI::ByteBudget> budget(new DORVI::ByteBudget(16 * 1024));
  Common::SmartPtr<DORVI::IPacketProtocol> bounded = makeProtocol(GetParam(), 1u << 20, "UTF-8", budget.get());
  const std::string start = "{\"payload\":{\"t\":\"" + std::string(6000, 'x');
  Common::SmartPtr<DORVI::IPacketReceiver> first(bounded->createPacketReceiver(nullptr));
  bintest::SourceStream firstIn(jsontest::Bytes(start.begin(), start.end()));
  Received firstPacket;
  // The document is still open, so no packet comes out, but its bytes already count against the
  // budget.
  EXPECT_FALSE(first->receiveData(&firstIn, firstPacket.packet));
  const size_t held = budget->held();
  EXPECT_GE(held, 6000u);
  // The upper bound of 12064 leaves room for a buffer that has reserved up to about twice its
  // content.
  EXPECT_LE(held, 2 * 6000u + 64);

  Common::SmartPtr<DORVI::IPacketReceiver> second(bounded->createPacketReceiver(nullptr));
  // These 20017 bytes are far below the document limit of 1 MiB but above the budget of 16384, so
  // it is the budget that refuses them.
  const std::string longer = "{\"payload\":{\"t\":\"" + std::string(20000, 'y');
  bintest::SourceStream secondIn(jsontest::Bytes(longer.begin(), longer.end()));
  Received secondPacket;
  EXPECT_THROW(second->receiveData(&secondIn, secondPacket.packet), DORVI::InternalException);
  // Destroying the refused receiver must return whatever it had taken, leaving exactly the share
  // of the first one.
  second.reset();
  EXPECT_EQ(held, budget->held());

  // Closes the string, the record and the document. The share goes back on completion, while the
  // receiver still exists.
  firstIn.append(jsontest::Bytes{'"', '}', '}'});
  EXPECT_TRUE(first->receiveData(&firstIn, firstPacket.packet));
  EXPECT_EQ(0u, budget->held());
  // A second return of the same share would show here, since the budget is already at zero.
  first.reset();
  EXPECT_EQ(0u, budget->held());
}

TEST_P(DocumentReceiverTest, ReceivedTextIsNotLogged) {
  // Set up before the packet is written, so the sender's log lines are searched for the text as
  // well.
  kyrtest::LogCapture log;
  const std::string wire = packetWith(1, "secret-ticket-text");
  EXPECT_EQ(1u, jsontest::receiveAll(*protocol, wire));
  EXPECT_FALSE(log.contains("secret-ticket-text"));
  // The trace counts the document alone, one character fewer than the wire text, whose last byte
  // lies behind the closing brace and is not part of the message.
  EXPECT_TRUE(log.contains("recv: (" + std::to_string(wire.size() - 1) + " chars)"));
}

TEST_P(DocumentReceiverTest, NarrowTextsTravelAsUtf8FromTheActiveCharacterSet) {
  Common::SmartPtr<DORVI::IPacketProtocol> latin1 = makeProtocol(GetParam(), 1u << 20, "ISO-8859-1");
  // The byte e9 is an accented e in ISO-8859-1 and becomes the two bytes c3 a9 in UTF-8. Reading
  // converts it back, so the caller sees its own character set on both sides.
  const std::string wire = jsontest::packetText(*latin1, [](DORVI::IPacketInserter& i) {
    jsontest::NamedRecord r({"t"});
    r.storeFn = [](DORVI::IPacketInserter& in) { in.insertString(0, "caf\xe9"); };
    r.store(i);
  });
  EXPECT_NE(std::string::npos, wire.find("\"caf\xc3\xa9\"")) << wire;
  std::string back;
  EXPECT_EQ(1u, jsontest::receiveAll(*latin1, wire, 0, [&](DORVI::IPacket* p) {
    jsontest::NamedRecord r({"t"});
    r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractString(0, back); };
    r.load(p->getPacketExtractor());
  }));
  EXPECT_EQ("caf\xe9", back);

  // An unknown character set is accepted when the protocol and the packet are made; the exception
  // comes when the inserter is asked for.
  Common::SmartPtr<DORVI::IPacketProtocol> unknown = makeProtocol(GetParam(), 1u << 20, "NO-SUCH-SET");
  DORVI::IPacket* out = unknown->createOutPacket(nullptr);
  try {
    out->getPacketInserter();
    ADD_FAILURE();
  } catch (const DORVI::RuntimeException& e) {
    EXPECT_STREQ("Unable to initialize charset converter", e.what());
  }
  // Placed after the try block, so the packet is released whether or not the expected exception
  // came.
  out->release();
}

TEST_P(DocumentReceiverTest, NumbersAreWrittenAndReadTheSameUnderADecimalCommaLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // Copied before the next setlocale call, which may overwrite the returned string.
  const std::string saved = previous ? previous : "C";
  if (setlocale(LC_NUMERIC, "de_DE.iso88591") == nullptr) GTEST_SKIP() << "no decimal-comma locale here";
  const std::string wire = jsontest::packetText(*protocol, [](DORVI::IPacketInserter& i) {
    jsontest::NamedRecord r({"d"});
    r.storeFn = [](DORVI::IPacketInserter& in) { in.insertDouble(0, 1.5); };
    r.store(i);
  });
  double back = 0;
  const size_t count = jsontest::receiveAll(*protocol, wire, 0, [&](DORVI::IPacket* p) {
    jsontest::NamedRecord r({"d"});
    r.loadFn = [&](DORVI::IPacketExtractor& e) { e.extractDouble(0, back); };
    r.load(p->getPacketExtractor());
  });
  // The locale belongs to the whole process, so it is put back as soon as writing and reading are
  // done.
  setlocale(LC_NUMERIC, saved.c_str());
  // A packet with a single member has no separating comma, so any comma found would be a decimal
  // one.
  EXPECT_EQ(std::string::npos, wire.find(',')) << wire;
  EXPECT_EQ(1u, count);
  EXPECT_EQ(1.5, back);
}

TEST_P(DocumentReceiverTest, PacketsOfAMebibyteAndMoreAreSentWithTheirSizeLoggedAtWarn) {
  const std::string logger = std::string(GetParam()) == "json" ? "DORVI.Json.Packet" : "DORVI.RapidJsonEncoding.Packet";
  // The second text has 1048576 characters by itself, so its packet passes one mebibyte with the
  // names and braces added. The first stays far below.
  for (const size_t textSize : {size_t(100), size_t(1048576)}) {
    // A new capture per round keeps the WARN count of one size apart from that of the other. The
    // size line is expected in both rounds, a WARN entry just for the large packet.
    kyrtest::LogCapture log;
    const std::string wire = packetWith(1, std::string(textSize, 'x'));
    const std::string line = "commitToString: (" + std::to_string(wire.size()) + " bytes)";
    EXPECT_EQ(textSize < 1048576 ? 0u : 1u, log.count(logger, "WARN")) << textSize;
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, DocumentReceiverTest, ::testing::Values("json", "rapidjson"));

TEST(CrossReadingTest, EachEncodingReadsTheOthersPacketsByMemberName) {
  const Common::SmartPtr<DORVI::IPacketProtocol> json = makeProtocol("json", 1u << 20);
  const Common::SmartPtr<DORVI::IPacketProtocol> rapid = makeProtocol("rapidjson", 1u << 20);
  // Both directions are tried, so a member that one side writes and the other cannot find by name
  // fails in one of the two rounds.
  const struct {
    DORVI::IPacketProtocol* writer;
    DORVI::IPacketProtocol* reader;
  } pairs[] = {{json.get(), rapid.get()}, {rapid.get(), json.get()}};
  for (const auto& pair : pairs) {
    jsontest::Sample sent;
    sent.point = jsontest::Point{42, "p"};
    // Kinds the other encoding keeps: plain values, no variants of narrow kinds.
    sent.anyA = DORVI::AnyA(std::string("text"));
    sent.anyW = DORVI::AnyW(true);
    const std::string wire = jsontest::recordPacketText(*pair.writer, sent);
    jsontest::Sample got;
    // A new Sample already holds the values that are sent, so these members are emptied first;
    // otherwise the comparisons would succeed even if load had left them alone.
    got.wide.clear();
    got.narrow.clear();
    got.points.clear();
    got.longValue = 0;
    got.doubleValue = 0;
    got.bytes.clear();
    EXPECT_EQ(1u, jsontest::receiveAll(*pair.reader, wire, 0, [&](DORVI::IPacket* p) { got.load(p->getPacketExtractor()); }))
        << wire;
    EXPECT_EQ(sent.wide, got.wide);
    EXPECT_EQ(sent.narrow, got.narrow);
    EXPECT_EQ(sent.byte, got.byte);
    EXPECT_EQ(sent.shortValue, got.shortValue);
    EXPECT_EQ(sent.intValue, got.intValue);
    EXPECT_EQ(sent.longValue, got.longValue);
    EXPECT_EQ(sent.floatValue, got.floatValue);
    EXPECT_EQ(sent.doubleValue, got.doubleValue);
    EXPECT_EQ(sent.point, got.point);
    EXPECT_EQ(sent.anyA, got.anyA);
    EXPECT_EQ(sent.anyW, got.anyW);
    EXPECT_EQ(sent.bytes, got.bytes);
    EXPECT_EQ(sent.longs, got.longs);
    EXPECT_EQ(sent.doubles, got.doubles);
    EXPECT_EQ(sent.floats, got.floats);
    EXPECT_EQ(sent.wides, got.wides);
    EXPECT_EQ(sent.narrows, got.narrows);
    EXPECT_EQ(sent.bools, got.bools);
    EXPECT_EQ(sent.points, got.points);
    EXPECT_EQ(sent.anyWs, got.anyWs);
    EXPECT_EQ(sent.anyAs, got.anyAs);
  }
  // A stored record too, and an empty json packet ({"payload":null}) is an empty rapidjson one.
  jsontest::Sample stored;
  std::vector<unsigned char> bytes;
  // Stored records take a path of their own, through a byte vector without packets or a receiver,
  // and have to be readable across the encodings too.
  json->storeRecord(&stored, bytes);
  jsontest::Sample loaded;
  // Emptied for the same reason as above: the equality must come from loadRecord.
  loaded.ints.clear();
  rapid->loadRecord(&loaded, bytes);
  EXPECT_EQ(stored.ints, loaded.ints);
  const std::string empty = jsontest::packetText(*json, [](DORVI::IPacketInserter&) {});
  // Nothing is extracted; the call alone makes the reader parse the text, and an exception for the
  // null payload would fail the test.
  EXPECT_EQ(1u, jsontest::receiveAll(*rapid, empty, 0, [](DORVI::IPacket* p) { p->getPacketExtractor(); }));
}

}  // namespace
}  // namespace JsonEncoding
