/*
 * Tests how a channel factory looks up transports by scheme, refuses a scheme that is taken, picks
 * the transport for a URI and reports failures. Each test builds its own factory, so a
 * registration made in one does not reach another. A recording transport takes the place of a real
 * one where the test needs to see what was handed over or who holds a reference, and log captures
 * check the lines written along the way.
 */
#include "ChannelFactory.h"

#include <gtest/gtest.h>

#include <string>

#include "SelectReactor.h"
#include "common/RefCnt.h"
#include "net/Exception.h"
#include "testing/LogCapture.h"

namespace {

// A transport that records what the factory hands it.
class RecordingTransport : public net::ITransportProtocol {
public:
  explicit RecordingTransport(const char* scheme) : scheme_(scheme) {}
  const char* getScheme() override { return scheme_; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor*, const char* uri, net::IChannelHandler*,
                                              const char* options) override {
    lastUri = uri;
    // A std::string cannot be built from a null pointer, so null options are recorded as a text
    // that differs from an empty string.
    lastOptions = options ? options : "(null)";
    return nullptr;
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char* uri, net::IChannelAcceptor*,
                                          const char* options) override {
    lastUri = uri;
    lastOptions = options ? options : "(null)";
    return nullptr;
  }
  std::string lastUri;
  std::string lastOptions;

private:
  const char* scheme_;
};

// Returns the message of the net::RuntimeException that f throws. When f throws nothing the fixed
// text comes back, so a missing exception fails the comparison in the caller.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const net::RuntimeException& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(ChannelFactory, RegistersTheBuiltInSchemesExactly) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  for (const char* scheme : {"tcp", "http"}) {
    // Asserted, because the next line calls through the pointer.
    ASSERT_NE(factory->getTransportProtocol(scheme), nullptr) << scheme;
    EXPECT_STREQ(factory->getTransportProtocol(scheme)->getScheme(), scheme);
  }
  // The capture starts after the successful lookups, so the count of 3 belongs to the three misses
  // below.
  kyrtest::LogCapture log;
  for (const char* scheme : {"TCP", "", "udp"}) EXPECT_EQ(factory->getTransportProtocol(scheme), nullptr) << scheme;
  EXPECT_TRUE(log.contains("getTransportProtocol: 'TCP' not found, returning a null pointer"));
  EXPECT_EQ(log.count("netrel.net.ChannelFactory", "DEBUG"), 3u);
}

TEST(ChannelFactory, RefusesASecondTransportForATakenScheme) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  net::ITransportProtocol* first = factory->getTransportProtocol("tcp");
  Common::SmartPtr<RecordingTransport> spy(new RecordingTransport("tcp"));
  kyrtest::LogCapture log;
  EXPECT_EQ(messageOf([&] { factory->registerTransportProtocol(spy.get()); }),
            "transport protocol 'tcp' already registered");
  EXPECT_EQ(log.count("netrel.net.InternalException", "WARN"), 1u);
  EXPECT_EQ(factory->getTransportProtocol("tcp"), first);
  // The one reference is the test's own: the refused registration kept none. Once registered
  // below, the factory's hold makes it 2.
  EXPECT_EQ(spy->getRefCount(), 1);

  factory->unregisterTransportProtocol("tcp");
  // The second removal finds nothing, which is logged and does not throw.
  factory->unregisterTransportProtocol("tcp");
  EXPECT_TRUE(log.contains("unregisterTransportProtocol: 'tcp' not found, ignoring it"));
  factory->registerTransportProtocol(spy.get());
  EXPECT_EQ(factory->getTransportProtocol("tcp"), spy.get());
  EXPECT_EQ(spy->getRefCount(), 2);
}

TEST(ChannelFactory, HandsTheCallersTextsUnchangedToTheTransportOfTheScheme) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  Common::SmartPtr<RecordingTransport> spy(new RecordingTransport("spy"));
  factory->registerTransportProtocol(spy.get());
  // Parsing and formatting these options would give "a=1;b=2;", so the unsorted text shows that
  // they pass through as they are.
  factory->openChannel(nullptr, "spy://h:1/p?q", nullptr, "b=2;a=1");
  EXPECT_EQ(spy->lastUri, "spy://h:1/p?q");
  EXPECT_EQ(spy->lastOptions, "b=2;a=1");
  factory->startChannelServer(nullptr, "spy://*:0", nullptr, nullptr);
  EXPECT_EQ(spy->lastUri, "spy://*:0");
  EXPECT_EQ(spy->lastOptions, "(null)");
}

TEST(ChannelFactory, UnknownSchemesAndTextsWithoutSchemeFail) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  const struct {
    const char* uri;
    const char* message;
  } cases[] = {{"udp://host:1", "transport protocol 'udp' not recognized"},
               {"host:1", "unable to find scheme"},
               {"TCP://127.0.0.1:1", "transport protocol 'TCP' not recognized"}};
  // A colon alone does not make a scheme, as "host:1" shows, and "TCP" is not matched to "tcp".
  // Both ways of opening must give the same message.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { factory->openChannel(nullptr, c.uri, nullptr, nullptr); }), c.message) << c.uri;
    EXPECT_EQ(messageOf([&] { factory->startChannelServer(nullptr, c.uri, nullptr, nullptr); }), c.message) << c.uri;
  }
}

}  // namespace
