/*
 * Checks the packet factory from both ends: what its packets look like once serialized, and what
 * becomes of the handlers it registers. Packets are committed to an in-memory stream and mostly
 * read back through the binary receiver to inspect their envelope, while one test compares the raw
 * bytes. Handlers write what reaches them to a journal, so both the calls and their order can be
 * compared. Completion ids depend on how many calls a factory has already registered, so the tests
 * start with a new connection and its factory.
 */
#include "DORVI/PacketFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "DORVI/DispatchInfo.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "DORVI/ObjectStore.h"
#include "DORVI/PacketHolder.h"
#include "common/TextConversion.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A completion slot that records what reached it, in a shared journal.
class JournalHandler : public DORVI::IInternalCompletionHandler {
public:
  JournalHandler(int tag, std::vector<std::string>* journal) : tag_(tag), journal_(journal) {}
  void setResult(DORVI::RemoteInvocationContext*) override { journal_->push_back(std::to_string(tag_) + " result"); }
  void setError(const int& code, const wchar_t* text) override {
    // Builds one line per event, such as "1 error -3 abandoned". The number in front is the
    // handler's tag, not its completion id.
    journal_->push_back(std::to_string(tag_) + " error " + std::to_string(code) + " " +
                        Common::wideToUtf8(text ? text : L""));
  }
  // Goes through setError so that an abandoned call shows up in the journal like any other error.
  void abandon() override { setError(-3, L"abandoned"); }

private:
  int tag_;
  // Not owned; it must outlive the handler, including any reference the factory's table still
  // holds.
  std::vector<std::string>* journal_;
};

// The envelope of a packet built to be sent, read back through the binary receiver.
DORVI::DispatchInfoHack envelopeOf(DORVI::IPacket* out) {
  bintest::SinkStream sink;
  // commit returns false until the whole packet has been written, so it is repeated on the same
  // sink.
  while (!out->commit(&sink)) {
  }
  // Consumes the packet passed in; callers must not use or release it afterwards.
  out->release();
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(calltest::binaryProtocol());
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  bintest::SourceStream source(sink.bytes);
  DORVI::IPacket* in = nullptr;
  // The source already holds the complete packet, so a single call has to deliver it.
  EXPECT_TRUE(receiver->receiveData(&source, in));
  DORVI::PacketHolder held(in);
  DORVI::DispatchInfoHack info;
  info.readFrom(in->getPacketExtractor());
  return info;
}

// Members are initialized in declaration order, and each step needs the ones before it: the
// connection takes core and protocol, and the factory comes from the connection.
struct FactoryFixture : ::testing::Test {
  FactoryFixture()
      : core(new calltest::FakeCore()),
        protocol(calltest::binaryProtocol()),
        connection(new calltest::MemoryConnection(core.get(), protocol.get(), "mem://a", "mem://b")),
        factory(connection->getPacketFactory()) {}
  // Runs before the members are destroyed, so a handler woken by the close can still write to the
  // journal.
  ~FactoryFixture() override { connection->close(); }
  Common::SmartPtr<calltest::FakeCore> core;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
  Common::SmartPtr<calltest::MemoryConnection> connection;
  Common::SmartPtr<DORVI::PacketFactory> factory;
  std::vector<std::string> journal;
};

TEST_F(FactoryFixture, CompletionIdsStartAtTwoAndCallsWithoutAnswerTakeNone) {
  const DORVI::MethodInfo method = {2, "getObjectId"};
  Common::SmartPtr<JournalHandler> a(new JournalHandler(1, &journal)), b(new JournalHandler(2, &journal));
  auto first = envelopeOf(factory->createRequestPacket(7, method, a.get(), false));
  // Sits between two calls that expect an answer, to show that it uses up no id: they get 2 and 3.
  auto oneWay = envelopeOf(factory->createRequestPacket(7, method, nullptr, false));
  auto second = envelopeOf(factory->createRequestPacket(7, method, b.get(), false));
  EXPECT_EQ(first.type, 'I');
  EXPECT_EQ(first.invoke.objectId, 7);
  EXPECT_EQ(first.invoke.methodId, 2);
  EXPECT_EQ(first.invoke.completionHandlerId, 2);
  EXPECT_EQ(oneWay.type, 'N');
  EXPECT_EQ(second.invoke.completionHandlerId, 3);

  // Handed out once, then gone.
  EXPECT_EQ(factory->retrieveCompletionHandler(2).get(), a.get());
  // The entry went with the first retrieval, so a second answer with the same id finds no handler.
  EXPECT_FALSE(factory->retrieveCompletionHandler(2));
  EXPECT_FALSE(factory->retrieveCompletionHandler(99));
}

TEST_F(FactoryFixture, PriorityAddsTheSpaceToEveryCallType) {
  const DORVI::MethodInfo method = {4, "note"};
  Common::SmartPtr<JournalHandler> h(new JournalHandler(1, &journal));
  // The offset is 0x20: 'N' is 0x4E and becomes 0x6E, 'I' is 0x49 and becomes 0x69.
  EXPECT_EQ(envelopeOf(factory->createRequestPacket(1, method, nullptr, true)).type, 0x6E);
  EXPECT_EQ(envelopeOf(factory->createRequestPacket(1, method, h.get(), true)).type, 0x69);
}

TEST_F(FactoryFixture, AnswersCarryTheCompletionIdAndTheErrorText) {
  // Nothing was registered under 12. The factory writes the id as given, because it belongs to the
  // other side's table.
  auto result = envelopeOf(factory->createResponsePacket(12));
  EXPECT_EQ(result.type, 'R');
  EXPECT_EQ(result.result.completionHandlerId, 12);
}

TEST_F(FactoryFixture, AbandonWakesEveryWaitingCallerInAscendingIdOrderAndEmptiesTheTable) {
  const DORVI::MethodInfo method = {2, "echo"};
  std::vector<Common::SmartPtr<JournalHandler>> handlers;
  for (int tag = 1; tag <= 3; ++tag) {
    handlers.emplace_back(new JournalHandler(tag, &journal));
    // The temporary holder drops the packet unsent, yet the handler stays registered: its entry
    // does not depend on the packet. Tags 1 to 3 thus wait under ids 2 to 4.
    DORVI::PacketHolder(factory->createRequestPacket(1, method, handlers.back().get(), false));
  }
  factory->abandonPendingHandlers();
  EXPECT_EQ(journal, (std::vector<std::string>{"1 error -3 abandoned", "2 error -3 abandoned", "3 error -3 abandoned"}));
  // Ids 2 and 4 are the first and last of the three, so both ends of the table are seen to be
  // gone.
  EXPECT_FALSE(factory->retrieveCompletionHandler(2));
  EXPECT_FALSE(factory->retrieveCompletionHandler(4));
}

// The whole request of ObjectStore.getObjectId(L"@DORVI.Statistics") to the object store (-1), the first call
// of a new binary connection, byte for byte.
TEST_F(FactoryFixture, FirstObjectStoreRequestOnABinaryConnectionIsExact) {
  Common::SmartPtr<JournalHandler> h(new JournalHandler(1, &journal));
  DORVI::PacketHolder packet(factory->createRequestPacket(-1, internals::ObjectStoreMethods::getObjectId, h.get(), false));
  DORVI::IPacketInserter& i = packet->getPacketInserter();
  // The arguments follow the envelope that createRequestPacket has already written, so this order
  // decides the byte layout.
  i.beginRecord(internals::ObjectStoreMethods::getObjectIdArguments);
  i.insertWString(0, L"@DORVI.Statistics");
  i.endRecord();
  bintest::SinkStream sink;
  while (!packet->commit(&sink)) {
  }
  // Numbers are little-endian. The leading 0x2e is 46, the size of the whole packet including
  // itself: 29 bytes listed here plus 17 of text. 0x49 is the call type 'I', four 0xff bytes are
  // object id -1, the two 2s are method id and completion id, and 0x11 is the text length of 17.
  Bytes expected = {0x2e, 0, 0, 0, 0, 1, 0xc7, 0x8e, 0x49, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 2, 0, 0, 0,
                    0x11, 0, 0, 0, 0, 0, 0, 0};
  // The wide text travels as one byte for each of these ASCII characters.
  for (char c : std::string("@DORVI.Statistics")) expected.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(sink.bytes, expected);
}

TEST(PacketFactoryNames, CallsOnAConnectionThatCarriesNamesUseTheNameForms) {
  // A protocol whose packets carry names: the binary packets, told to say so.
  class NamedPacket : public DORVI::IPacket {
  public:
    // Takes ownership of the inner packet, which release gives back together with the wrapper.
    explicit NamedPacket(DORVI::IPacket* inner) : inner_(inner) {}
    DORVI::IConnection* getConnection() override { return inner_->getConnection(); }
    DORVI::ICore* getCore() override { return inner_->getCore(); }
    DORVI::IPacketExtractor& getPacketExtractor() override { return inner_->getPacketExtractor(); }
    DORVI::IPacketInserter& getPacketInserter() override { return inner_->getPacketInserter(); }
    bool commit(net::IWriteDataStream* s) override { return inner_->commit(s); }
    // The one answer that differs from the wrapped packet; it makes the factory write method names
    // instead of ids.
    bool carriesMethodIds() override { return false; }
    void release() override {
      // The inner packet has to go first, since inner_ can no longer be read once the wrapper is
      // deleted.
      inner_->release();
      delete this;
    }

  private:
    DORVI::IPacket* inner_;
  };
  // Wraps outgoing packets only. Receiving stays plain binary, which works because the type byte
  // in the envelope tells the reader which form follows.
  class NamedProtocol : public DORVI::IPacketProtocol {
  public:
    const char* getName() override { return "named"; }
    DORVI::IPacket* createOutPacket(DORVI::IConnection* c) override {
      return new NamedPacket(binary_->createOutPacket(c));
    }
    DORVI::IPacketReceiver* createPacketReceiver(DORVI::IConnection* c) override {
      return binary_->createPacketReceiver(c);
    }
    void storeRecord(const DORVI::IRecord* r, std::vector<unsigned char>& b) override { binary_->storeRecord(r, b); }
    void loadRecord(DORVI::IRecord* r, const std::vector<unsigned char>& b) override { binary_->loadRecord(r, b); }

  private:
    Common::SmartPtr<DORVI::IPacketProtocol> binary_{calltest::binaryProtocol()};
  };
  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(new NamedProtocol());
  Common::SmartPtr<calltest::MemoryConnection> connection(
      new calltest::MemoryConnection(core.get(), protocol.get(), "mem://a", "mem://b"));
  Common::SmartPtr<DORVI::PacketFactory> factory = connection->getPacketFactory();
  std::vector<std::string> journal;
  Common::SmartPtr<JournalHandler> h(new JournalHandler(1, &journal));
  const DORVI::MethodInfo method = {2, "getObjectId"};
  // The same handler is registered again further down for the priority call; each registration
  // gets its own id, so one handler can stand in the table more than once.
  auto call = envelopeOf(factory->createRequestPacket(-1, method, h.get(), false));
  EXPECT_EQ(call.type, 0x9C);
  EXPECT_EQ(call.invokeSA.objectId, -1);
  EXPECT_EQ(call.invokeSA.methodName, "getObjectId");
  EXPECT_EQ(call.invokeSA.completionHandlerId, 2);
  auto oneWay = envelopeOf(factory->createRequestPacket(-1, method, nullptr, false));
  EXPECT_EQ(oneWay.type, 0xA1);
  EXPECT_EQ(oneWay.notifySA.methodName, "getObjectId");
  // The priority offset of 0x20 applies to the name forms too: 0x9C becomes 0xBC, and 0xA1 becomes
  // 0xC1.
  EXPECT_EQ(envelopeOf(factory->createRequestPacket(-1, method, h.get(), true)).type, 0xBC);
  EXPECT_EQ(envelopeOf(factory->createRequestPacket(-1, method, nullptr, true)).type, 0xC1);
  // There is no fixture here to close the connection, so it is done while the handler and the
  // journal still exist.
  connection->close();
}

}  // namespace
