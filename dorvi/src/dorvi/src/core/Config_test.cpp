/*
 * Pins down the configuration's defaults, its JSON form and its rules for loading and validating.
 * The tests start from a fresh standard configuration and mostly compare complete states as the
 * text that store writes, which covers the stored options in one comparison. The dispatcher thread
 * scope is not part of that text and is tested separately, by watching when it is destroyed.
 * Expected error texts are spelled out in full, so changing a message in the configuration means
 * changing it here.
 */
#include "DORVI/Config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "testing/LogCapture.h"

namespace DORVI {
namespace {

// The tests need load, validate and the setters, so the interface pointer is cast to the concrete
// class. If standardConfig returned another type the result would be null, which the first test
// checks. The second smart pointer holds the object when the first one goes.
Common::SmartPtr<Config> fresh() {
  Common::SmartPtr<IConfig> c(ICore::standardConfig());
  return Common::SmartPtr<Config>(dynamic_cast<Config*>(c.get()));
}

std::string stored(const IConfig& c) {
  std::ostringstream out;
  c.store(out);
  return out.str();
}

TEST(ConfigTest, DefaultsOfAllOptions) {
  Common::SmartPtr<Config> c = fresh();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    int actual;
    int expected;
  };
  // Switches are listed as ints so that one table serves both kinds: true compares as 1 and false
  // as 0.
  const Case cases[] = {
      {"InvocationTimeout", c->getInvocationTimeout(), 5000},
      {"ConnectTimeout", c->getConnectTimeout(), 15000},
      {"DispatcherThreads", c->getDispatcherThreads(), 3},
      {"ForwardBufferSize", c->getForwardBufferSize(), 1048576},
      {"SocketBufferSize", c->getSocketBufferSize(), 262144},
      {"SlaveRegisterTimeout", c->getSlaveRegisterTimeout(), 30000},
      {"SlaveUnregisterTimeout", c->getSlaveUnregisterTimeout(), 5000},
      {"HeartbeatPollDelay", c->getHeartbeatPollDelay(), 30000},
      {"HeartbeatInvokeTimeout", c->getHeartbeatInvokeTimeout(), 1000},
      {"JSONAllowed", c->getJSONAllowed(), true},
      {"BinaryAllowed", c->getBinaryAllowed(), true},
      {"TCPAllowed", c->getTCPAllowed(), true},
      {"SSLAllowed", c->getSSLAllowed(), true},
      {"BinaryPacketBufferSize", c->getBinaryPacketBufferSize(), 16384},
      {"CoInitModel", c->getCoInitModel(), -1},
      {"reactorDeadSocketCheckInterval", c->getReactorDeadSocketCheckInterval(), 5000},
      {"reactorDeadSocketTimeout", c->getReactorDeadSocketTimeout(), 300000},
      {"reactorSelectTimeout", c->getReactorSelectTimeout(), 20},
      {"socketLinger", c->getSocketLinger(), true},
      {"socketKeepAlive", c->getSocketKeepAlive(), true},
      {"socketTcpNoDelay", c->getSocketTcpNoDelay(), true},
      {"socketReuseAddress", c->getSocketReuseAddress(), true},
      {"socketIpv6Only", c->getSocketIpv6Only(), false},
      {"socketBackingLog", c->getSocketBackingLog(), 5},
      {"WebSocketAllowed", c->getWebSocketAllowed(), true},
  };
  for (const Case& k : cases) EXPECT_EQ(k.expected, k.actual) << k.name;
  EXPECT_STREQ("UTF-8", c->getActiveCharSet());  // tests run under C.UTF-8
  EXPECT_EQ(nullptr, c->getDispatcherThreadScope());
  // Setters store what they are given; checking is left to validate().
  c->setDispatcherThreads(-4);
  // A value of -4 would be refused by validate, yet the getter returns it unchanged.
  EXPECT_EQ(-4, c->getDispatcherThreads());
}

TEST(ConfigTest, StoredDocumentIsIndentedSortedJsonThatPythonReads) {
  Common::SmartPtr<Config> c = fresh();
  const std::string text = stored(*c);
  EXPECT_NE(std::string::npos, text.find("\"CoInitModel\" : -1"));
  EXPECT_NE(std::string::npos, text.find("\"socketIpv6Only\" : false"));
  EXPECT_NE(std::string::npos, text.find("\"socketBackingLog\" : 5"));
  // Members come out sorted by character code, not in the order of the option table. Capitals sort
  // before small letters, so WebSocketAllowed, the last row of the table, precedes the names that
  // start with "reactor".
  EXPECT_LT(text.find("\"ActiveCharSet\""), text.find("\"BinaryAllowed\""));
  EXPECT_LT(text.find("\"WebSocketAllowed\""), text.find("\"reactorDeadSocketCheckInterval\""));
  EXPECT_EQ(0u, text.find("{\n   \"ActiveCharSet\""));
  EXPECT_EQ('\n', text.back());

  // An outside reader agrees on every member.
  kyrtest::TempDir dir;
  const std::string path = dir.path() + "/config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(path) << text;
  const std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(len(d), d[\"CoInitModel\"], d[\"socketIpv6Only\"], d[\"BinaryPacketBufferSize\"], "
                          "d[\"ActiveCharSet\"])' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char line[256] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, p));
  EXPECT_EQ(0, pclose(p));
  // 26 is the number of rows in the option table, so a new option changes this line as well as the
  // table of defaults. Python prints a JSON false as False.
  EXPECT_STREQ("26 -1 False 16384 UTF-8\n", line);
}

TEST(ConfigTest, StoreThenLoadReproducesEveryOption) {
  Common::SmartPtr<Config> a = fresh();
  // First round trip, with untouched defaults: what one configuration stores, another must load
  // and store again as the same text.
  EXPECT_EQ(stored(*a), [&] {
    Common::SmartPtr<Config> b = fresh();
    std::istringstream in(stored(*a));
    b->load(in);
    return stored(*b);
  }());

  // Second round trip. The switches are all flipped from their defaults, and the numbers 1 to 14
  // are spread over the integer options so that a lost value shows. The three options with a lower
  // limit get 3, 4 and 10, since load would refuse anything below 1.
  a->setInvocationTimeout(1); a->setConnectTimeout(2); a->setDispatcherThreads(3); a->setForwardBufferSize(4);
  a->setSocketBufferSize(5); a->setSlaveRegisterTimeout(6); a->setSlaveUnregisterTimeout(7);
  a->setHeartbeatPollDelay(8); a->setHeartbeatInvokeTimeout(9); a->setJSONAllowed(false);
  a->setBinaryAllowed(false); a->setTCPAllowed(false); a->setSSLAllowed(false); a->setBinaryPacketBufferSize(10);
  a->setActiveCharSet("ISO-8859-1"); a->setCoInitModel(2); a->setReactorDeadSocketCheckInterval(11);
  a->setReactorDeadSocketTimeout(12); a->setReactorSelectTimeout(13); a->setSocketLinger(false);
  a->setSocketKeepAlive(false); a->setSocketTcpNoDelay(false); a->setSocketReuseAddress(false);
  a->setSocketIpv6Only(true); a->setSocketBackingLog(14); a->setWebSocketAllowed(false);
  Common::SmartPtr<Config> b = fresh();
  std::istringstream in(stored(*a));
  b->load(in);
  EXPECT_EQ(stored(*a), stored(*b));
  // Store and load share one table, so a row tied to the wrong field would still survive the
  // comparison above. Reading through getters checks the field itself, for one option of each
  // kind.
  EXPECT_EQ(14, b->getSocketBackingLog());
  EXPECT_TRUE(b->getSocketIpv6Only());
  EXPECT_STREQ("ISO-8859-1", b->getActiveCharSet());
}

// What a member must be to change its option; anything else leaves the option as it was.
TEST(ConfigTest, LoadTakesOnlyMembersOfFittingKinds) {
  struct Case {
    const char* document;
    std::function<bool(const Config&)> check;
  };
  // For integer options true gives 1 and false gives 0, but 2.5 is not cut to 2 and the text "2"
  // is not parsed: ConnectTimeout stays at 15000. The last row also shows that the reader accepts
  // a comment before the object and that an unknown member does not disturb its neighbours.
  const Case cases[] = {
      {"", [](const Config& c) { return c.getInvocationTimeout() == 5000; }},
      {"{}", [](const Config& c) { return c.getInvocationTimeout() == 5000; }},
      {"null", [](const Config& c) { return c.getInvocationTimeout() == 5000; }},
      {"{\"InvocationTimeout\": 60000, \"JSONAllowed\": false}",
       [](const Config& c) { return c.getInvocationTimeout() == 60000 && !c.getJSONAllowed() && c.getBinaryAllowed(); }},
      {"{\"DispatcherThreads\": true}", [](const Config& c) { return c.getDispatcherThreads() == 1; }},
      {"{\"CoInitModel\": false}", [](const Config& c) { return c.getCoInitModel() == 0; }},
      {"{\"socketBackingLog\": 255}", [](const Config& c) { return c.getSocketBackingLog() == 255; }},
      {"{\"JSONAllowed\": 1}", [](const Config& c) { return c.getJSONAllowed(); }},
      {"{\"ConnectTimeout\": 2.5}", [](const Config& c) { return c.getConnectTimeout() == 15000; }},
      {"{\"ConnectTimeout\": \"2\"}", [](const Config& c) { return c.getConnectTimeout() == 15000; }},
      {"{\"ActiveCharSet\": 5}", [](const Config& c) { return std::string(c.getActiveCharSet()) == "UTF-8"; }},
      {"{\"ActiveCharSet\": \"CP1252\"}", [](const Config& c) { return std::string(c.getActiveCharSet()) == "CP1252"; }},
      {"// comment\n{\"Unknown\": 1, \"reactorSelectTimeout\": 7}",
       [](const Config& c) { return c.getReactorSelectTimeout() == 7; }},
  };
  for (const Case& k : cases) {
    // A new configuration for each row, so that a value loaded by one row cannot satisfy the check
    // of the next.
    Common::SmartPtr<Config> c = fresh();
    std::istringstream in(k.document);
    c->load(in);
    EXPECT_TRUE(k.check(*c)) << k.document;
  }
}

// A document that fails leaves every option as it was, also those listed before the bad member.
TEST(ConfigTest, FailedLoadChangesNothing) {
  struct Case {
    const char* document;
    std::string text;
  };
  // The rows fail at different stages: in the parser, at the check for an object, while a number
  // is converted, and in the final validation. 3000000000 is above 2147483647, the largest 32-bit
  // int. InvocationTimeout comes first in the option table, so in the rows that pair it with a bad
  // member its new value had already been taken into the working copy when the load failed.
  const Case cases[] = {
      {"{", "json parse error"},
      {"[1, 2]", "configuration document is not a JSON object"},
      {"{\"InvocationTimeout\": 1, \"DispatcherThreads\": 3000000000}", "long out of integer range"},
      {"{\"InvocationTimeout\": 3000000000}", "long out of integer range"},
      {"{\"InvocationTimeout\": 1, \"BinaryPacketBufferSize\": 0}",
       "Config: option 'BinaryPacketBufferSize' must be at least 1, but is 0"},
      {"{\"DispatcherThreads\": -1}", "Config: option 'DispatcherThreads' must be at least 1, but is -1"},
      {"{\"ForwardBufferSize\": 0}", "Config: option 'ForwardBufferSize' must be at least 1, but is 0"},
  };
  for (const Case& k : cases) {
    Common::SmartPtr<Config> c = fresh();
    const std::string before = stored(*c);
    std::istringstream in(k.document);
    try {
      c->load(in);
      ADD_FAILURE() << "accepted: " << k.document;
    } catch (const std::exception& e) {
      // Caught by the common base class, because a row may fail inside the JSON library as well as
      // in the configuration itself.
      EXPECT_EQ(k.text, e.what()) << k.document;
    }
    EXPECT_EQ(before, stored(*c)) << k.document;
  }
}

TEST(ConfigTest, ParseErrorIsAnInternalExceptionLoggedOnce) {
  // The capture has to exist before the exception is created, otherwise the entry counted below
  // would be missed.
  kyrtest::LogCapture log;
  Common::SmartPtr<Config> c = fresh();
  std::istringstream in("{");
  EXPECT_THROW(c->load(in), InternalException);
  EXPECT_EQ(1u, log.count("DORVI.Exceptions.Core.InternalException"));
}

// Uses the setters, which accept any value, to reach states that load would refuse. The range
// check must then be made by validate alone.
TEST(ConfigTest, ValidateRefusesValuesThatCannotWork) {
  struct Case {
    std::function<void(Config&)> set;
    const char* text;
  };
  const Case cases[] = {
      {[](Config& c) { c.setBinaryPacketBufferSize(0); },
       "Config: option 'BinaryPacketBufferSize' must be at least 1, but is 0"},
      {[](Config& c) { c.setBinaryPacketBufferSize(-16384); },
       "Config: option 'BinaryPacketBufferSize' must be at least 1, but is -16384"},
      {[](Config& c) { c.setDispatcherThreads(-1); }, "Config: option 'DispatcherThreads' must be at least 1, but is -1"},
      {[](Config& c) { c.setDispatcherThreads(0); }, "Config: option 'DispatcherThreads' must be at least 1, but is 0"},
      {[](Config& c) { c.setForwardBufferSize(0); }, "Config: option 'ForwardBufferSize' must be at least 1, but is 0"},
  };
  // The defaults themselves have to pass, or an untouched configuration could not be used.
  EXPECT_NO_THROW(fresh()->validate());
  for (const Case& k : cases) {
    Common::SmartPtr<Config> c = fresh();
    k.set(*c);
    try {
      c->validate();
      ADD_FAILURE() << k.text;
    } catch (const InvalidUseException& e) {
      // The exception type matters too: another one would not be caught here and would fail the
      // test.
      EXPECT_STREQ(k.text, e.what());
    }
  }
}

// Reports its own destruction through the caller's flag, so the flag must outlive the object.
class CountingScope : public IDispatcherThreadScope {
public:
  explicit CountingScope(bool* destroyed) : destroyed_(destroyed) {}
  ~CountingScope() override { *destroyed_ = true; }
  void onEnter() override {}
  void onLeave() override {}

private:
  bool* destroyed_;
};

TEST(ConfigTest, DispatcherThreadScopeIsHeldByTheConfiguration) {
  bool destroyed = false;
  Common::SmartPtr<Config> c = fresh();
  // The test keeps a raw pointer only, so the configuration holds the one counted reference and
  // decides how long the scope lives.
  IDispatcherThreadScope* scope = new CountingScope(&destroyed);
  c->setDispatcherThreadScope(scope);
  c->setDispatcherThreadScope(scope);  // the same scope again stays alive
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(scope, c->getDispatcherThreadScope());
  // The scope is an object in memory and has no row in the option table, so it must leave no trace
  // in the stored document.
  EXPECT_EQ(std::string::npos, stored(*c).find("Scope"));
  c->setDispatcherThreadScope(nullptr);
  // Replacing the scope with null gave up the last reference, so the destructor ran inside that
  // call.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(nullptr, c->getDispatcherThreadScope());
}

}  // namespace
}  // namespace DORVI
