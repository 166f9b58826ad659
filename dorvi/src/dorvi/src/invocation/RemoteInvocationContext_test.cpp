/*
 * Makes real calls between a connected client and server to check that a served method sees its
 * own context and that the serving thread has none left after a method has raised. The UUID tests
 * then check the text form, look for repeats in a large sample, and count how often each free bit
 * is set.
 */
#include "DORVI/RemoteInvocationContext.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>

#include "CallTestSupport.h"

namespace {

using calltest::callProbe;
using calltest::ProbeMethods;

TEST(RemoteInvocationContext, CurrentIsSetOnlyWhileAServedMethodRuns) {
  EXPECT_EQ(DORVI::IRemoteInvocationContext::current(), nullptr);
  calltest::Pair pair;
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  pair.server.registry->Register(probe.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
  struct Seen {
    bool set = false;
    DORVI::IConnection* connection = nullptr;
    DORVI::ICore* core = nullptr;
    bool hasResponse = false;
    bool hasRequest = false;
  };
  // The method runs on a dispatcher thread while the test thread reads what it recorded, so both
  // sides lock.
  std::mutex mutex;
  Seen seen;
  probe->onInvoke = [&] {
    auto* c = DORVI::IRemoteInvocationContext::current();
    std::lock_guard<std::mutex> guard(mutex);
    seen.set = c != nullptr;
    // Without a context the other fields keep their defaults, and the test reports failed
    // expectations instead of crashing on a null pointer.
    if (!c) return;
    seen.connection = c->getConnection();
    seen.core = c->getCore();
    seen.hasResponse = c->getResponsePacket() != nullptr;
    seen.hasRequest = c->getRequestPacket() != nullptr;
  };
  auto remote = pair.remote(probe->objectId());
  calltest::IntHandler h;
  callProbe(remote.get(), ProbeMethods::echo, 1, &h);
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_TRUE(seen.set);
    EXPECT_EQ(seen.connection, static_cast<DORVI::IConnection*>(pair.toClient.get()));
    EXPECT_EQ(seen.core, static_cast<DORVI::ICore*>(pair.server.core.get()));
    EXPECT_TRUE(seen.hasResponse);
    EXPECT_TRUE(seen.hasRequest);
  }

  // After the method raised, the pool thread has no current context: a probe on the same single thread sees
  // none between calls.
  EXPECT_THROW(callProbe(remote.get(), ProbeMethods::fail, -2, &h), DORVI::RemoteException);
  // Starts as false, so the test also fails if onLeave is never run.
  bool clearedAfterwards = false;
  class Check : public DORVI::IDispatcherThreadScope {
  public:
    explicit Check(bool* out) : out_(out) {}
    void onEnter() override {}
    void onLeave() override { *out_ = DORVI::IRemoteInvocationContext::current() == nullptr; }

  private:
    bool* out_;
  };
  Common::SmartPtr<Check> check(new Check(&clearedAfterwards));
  {
    Common::SmartPtr<DORVI::PacketDispatcher> d(
        new DORVI::PacketDispatcher(1, check.get(), pair.server.core.get(), pair.server.registry.get(), nullptr));
    // Calls arriving at the server's end now go to the one-thread dispatcher d, whose scope object
    // looks at the slot on that thread.
    pair.toClient->connect(pair.toServer.get(), d.get());
    d->startProcessing();
    Common::SmartPtr<calltest::ProbeSkeleton> other(new calltest::ProbeSkeleton());
    pair.server.registry->Register(other.get(), d->defaultPool(), nullptr, 0);
    EXPECT_THROW(callProbe(pair.remote(other->objectId()).get(), ProbeMethods::fail, -2, &h), DORVI::RemoteException);
    pair.server.registry->Unregister(other.get());
    // The connection gets its former dispatcher back before d stops and is destroyed, so it is not
    // left pointing at d.
    pair.toClient->connect(pair.toServer.get(), pair.server.dispatcher.get());
    d->stopProcessing();
  }
  EXPECT_TRUE(clearedAfterwards);
  pair.server.registry->Unregister(probe.get());
}

TEST(GenerateUuid, HasTheVersionFourFormAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 100000; ++i) {
    char buffer[40];
    // With no zero byte in the buffer beforehand, a length of 36 shows that generateUuid wrote the
    // terminator itself.
    std::memset(buffer, 'x', sizeof buffer);
    DORVI::generateUuid(buffer);
    const std::string text(buffer);
    ASSERT_EQ(text.size(), 36u);
    for (size_t k = 0; k < text.size(); ++k) {
      // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these positions.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(text[k], '-') << text;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(text[k])) && !std::isupper(static_cast<unsigned char>(text[k])))
            << text;
      }
    }
    // Position 14 starts the third group and holds the version; position 19 starts the fourth and
    // holds the variant.
    ASSERT_EQ(text[14], '4') << text;
    ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

// The identifier is drawn from random bits, not from figures an observer can estimate: over many
// identifiers every free bit position takes both values about equally often.
TEST(GenerateUuid, FreeBitsAreEvenlyDistributed) {
  const int n = 20000;
  std::vector<int> ones(128, 0);
  for (int i = 0; i < n; ++i) {
    char buffer[37];
    DORVI::generateUuid(buffer);
    std::string hex;
    for (char c : std::string(buffer))
      if (c != '-') hex += c;
    for (int nibble = 0; nibble < 32; ++nibble) {
      const int v = std::stoi(hex.substr(nibble, 1), nullptr, 16);
      // Bits are numbered from the most significant one of each digit: for the digit 8, binary
      // 1000, only b = 0 is counted.
      for (int b = 0; b < 4; ++b) ones[nibble * 4 + b] += (v >> (3 - b)) & 1;
    }
  }
  for (int bit = 0; bit < 128; ++bit) {
    // Without hyphens the version is digit 12, bits 48 to 51, and the variant is the upper half of
    // digit 16, bits 64 and 65. Bits 66 and 67 are random and are checked.
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;  // version and variant
    if (fixed) continue;
    // About 10000 ones are expected and 1000 either way allowed. The standard deviation is about
    // 71, so chance alone practically never fails this.
    EXPECT_NEAR(ones[bit], n / 2, n / 20) << "bit " << bit;
  }
}

}  // namespace
