/*
 * Runs the engine's log adapters, its random source and InternalException against a log capture or
 * by direct calls. The stream tests write one message per channel and compare what arrives, in
 * order, with its level and channel prefix. Dropped channels are proved by the event count, so a
 * new write in a test changes the expected number.
 */
#include "LogOutputStream.h"

#include <gtest/gtest.h>
#include <websocketpp/client.hpp>

#include "InternalException.h"
#include "testing/LogCapture.h"

namespace {

using websocketpp::log::alevel;
using websocketpp::log::elevel;

TEST(EngineLogging, AccessStreamKeepsConnectionEventsOnly) {
  kyrtest::LogCapture log;
  websocket::AccessLogger<alevel> access;
  access.write(alevel::connect, "before a logger is set");
  access.setLogger(websocket::engineAccessLogger());
  access.write(alevel::devel, "client constructor");
  access.write(alevel::frame_header, "frame");
  access.write(alevel::connect, "opened");
  access.write(alevel::disconnect, std::string("closed"));
  access.write(alevel::http, "GET /");
  const auto events = log.events();
  // Six writes leave three events: the first came before a logger was set, and devel and
  // frame_header are outside the channel mask.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "[connect] opened");
  EXPECT_EQ(events[0].level, "INFO");
  EXPECT_EQ(events[1].message, "[disconnect] closed");
  EXPECT_EQ(events[2].level, "TRACE");
  EXPECT_EQ(events[2].message, "[http] GET /");
  // The engine formats a message only for channels that pass the static test: the dropped ones must not.
  for (auto channel : {alevel::devel, alevel::frame_header, alevel::frame_payload, alevel::control})
    EXPECT_FALSE(access.static_test(channel)) << channel;
  for (auto channel : {alevel::connect, alevel::disconnect, alevel::http, alevel::fail})
    EXPECT_TRUE(access.static_test(channel)) << channel;
  // No logger is set here: static_test looks at the channel alone, while dynamic_test also needs a
  // logger.
  websocket::ErrorLogger<elevel> error;
  EXPECT_FALSE(error.static_test(elevel::devel));
  EXPECT_TRUE(error.static_test(elevel::rerror));
}

TEST(EngineLogging, ErrorStreamMapsLevels) {
  kyrtest::LogCapture log;
  websocket::ErrorLogger<elevel> error;
  error.setLogger(websocket::engineErrorLogger());
  error.write(elevel::devel, "write while not reading");
  error.write(elevel::warn, "w");
  error.write(elevel::library, "l");
  error.write(elevel::rerror, "e");
  error.write(elevel::fatal, "f");
  error.write(elevel::info, "i");
  const auto events = log.events();
  // Only devel is missing from the six writes. The bracketed names come from the engine's
  // channel_name, which is why warn reads "warning" and rerror reads "error".
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].level + " " + events[0].message, "WARN [warning] w");
  EXPECT_EQ(events[1].level + " " + events[1].message, "TRACE [library] l");
  EXPECT_EQ(events[2].level + " " + events[2].message, "ERROR [error] e");
  EXPECT_EQ(events[3].level + " " + events[3].message, "ERROR [fatal] f");
  EXPECT_EQ(events[4].level + " " + events[4].message, "INFO [info] i");
}

TEST(EngineLogging, ConfigurationDrawsRealRandomNumbers) {
  // The engine's random source makes masking keys: they must not all be zero.
  websocket::LoggerConfig<websocketpp::config::core>::rng_type rng;
  uint32_t any = 0;
  // A single zero is a legal number, so eight are combined with OR; the result is zero only if all
  // eight were.
  for (int i = 0; i < 8; ++i) any |= rng();
  EXPECT_NE(any, 0u);
  websocketpp::client<websocket::LoggerConfig<websocketpp::config::core>> client;  // the engine builds with it
  // This compiles only while the client's access log is the AccessLogger from the configuration,
  // as setLogger is not part of the engine's own loggers.
  client.get_alog().setLogger(websocket::engineAccessLogger());
}

TEST(WebSocketException, LogsOnItsOwnLogger) {
  kyrtest::LogCapture log;
  // The constructor does the logging, so nothing has to be thrown.
  websocket::InternalException e("handshake failed", true);
  EXPECT_EQ(log.count("netrel.websocket.InternalException", "WARN"), 1u);
  EXPECT_EQ(log.count(""), 1u);
}

}  // namespace
