/*
 * Checks reading across message boundaries, first with direct recv calls, then through a handler
 * that pulls at most a fixed chunk per onRead. The recv tests compare the counts, the bytes and
 * what is left. The delivery test also counts the onRead calls, which shows when the loop stopped.
 */
#include "MessageBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using websocket::MessageBuffer;

// Reads everything it is offered, or nothing.
class Reader : public net::IChannelHandler {
public:
  explicit Reader(int chunk) : chunk_(chunk) {}
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    ++calls;
    // Returning without a recv leaves the buffer's size unchanged, which ends deliverTo's loop
    // after this one call.
    if (chunk_ == 0) return;
    std::vector<char> buf(static_cast<size_t>(chunk_));
    const int n = stream->recv(chunk_, buf.data());
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {}
  std::string got;
  int calls = 0;

private:
  int chunk_;
};

TEST(MessageBuffer, MessagesReadAsOneByteStream) {
  struct Case {
    std::vector<std::string> messages;
    int size;
    int expected;
    std::string bytes;
    size_t left;
  };
  const Case cases[] = {
      {{"ab", "cde"}, 4, 4, "abcd", 1},
      {{"ab", "cde"}, 5, 5, "abcde", 0},
      {{"ab", "cde"}, 9, 5, "abcde", 0},
      {{"ab", "cde"}, 1, 1, "a", 4},
      {{"ab", "cde"}, 0, 0, "", 5},
      {{}, 4, -1, "", 0},  // nothing now is not the end of the stream
  };
  for (const Case& c : cases) {
    MessageBuffer buffer;
    for (const std::string& m : c.messages) buffer.append(m);
    char out[16] = {};
    EXPECT_EQ(buffer.recv(c.size, out), c.expected) << c.size;
    // An expected -1 must not turn into a huge length, so it is compared as an empty string.
    EXPECT_EQ(std::string(out, c.expected > 0 ? static_cast<size_t>(c.expected) : 0u), c.bytes);
    EXPECT_EQ(buffer.size(), c.left);
  }
}

TEST(MessageBuffer, PartlyReadMessageGoesOnWhereItStopped) {
  MessageBuffer buffer;
  buffer.append("abcdef");
  buffer.append("");  // adds nothing to the stream
  buffer.append("g");
  char out[8];
  ASSERT_EQ(buffer.recv(4, out), 4);
  // Two bytes remain of the first message and one of the last, so asking for 8 gives 3.
  ASSERT_EQ(buffer.recv(8, out), 3);
  EXPECT_EQ(std::string(out, 3), "efg");
  EXPECT_TRUE(buffer.empty());
}

TEST(MessageBuffer, DeliveryStopsWhenTheHandlerTakesNothing) {
  MessageBuffer buffer;
  buffer.append("hello");
  buffer.append("world");
  Common::SmartPtr<Reader> idle(new Reader(0));
  EXPECT_FALSE(buffer.deliverTo(idle.get()));
  EXPECT_EQ(idle->calls, 1);
  Common::SmartPtr<Reader> small(new Reader(3));
  EXPECT_TRUE(buffer.deliverTo(small.get()));
  EXPECT_EQ(small->got, "helloworld");
  // The ten bytes leave as "hel", "low", "orl" and "d": the second read spans both messages, and
  // the emptied buffer ends the loop.
  EXPECT_EQ(small->calls, 4);
}

}  // namespace
