/*
 * Tests listening services through a real store on loopback ports. Services start on port 0, so
 * the system picks a free port and the tests read it back from the local URI. That URI names the
 * service in the store, while clients dial the numeric address with the same port. An echo call to
 * an activated probe shows whether a connection really works.
 */
#include "ConnectionService.h"

#include <gtest/gtest.h>

#include "DORVI/Exception.h"
#include "StoreTestSupport.h"

namespace {

using storetest::StoreSide;

const char kServiceLogger[] = "DORVI.Core.ConnectionService";

TEST(ConnectionService, ObjectUriIsTheLocalUriWithTheIdAsQuery) {
  StoreSide side;
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  for (int id : {5, -1, 17}) {
    // Sets the id directly, without a core, so that a negative one can be tried as well; id 5 must
    // give the local URI followed by "?5".
    probe->setActivation(id, nullptr);
    EXPECT_EQ(service->object2uri(probe.get()), local + "?" + std::to_string(id));
  }
  try {
    service->object2uri(nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "ConnectionService::object2uri: argument 'skeleton' should not be null");
  }
}

// A bind URI with port 0 is not the name of the service: the local URI with the chosen port is.
TEST(ConnectionService, FoundOnlyByTheExactLocalUri) {
  StoreSide side;
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  EXPECT_EQ(local.compare(0, 16, "tcp://localhost:"), 0) << local;
  EXPECT_NE(local, "tcp://localhost:0");
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
  EXPECT_EQ(side.store->getListenService("tcp://127.0.0.1:0"), nullptr);
  // The text after the last colon is the port. The address reaches the same socket but is not the
  // stored name, so the lookup must fail.
  const std::string numeric = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  EXPECT_EQ(side.store->getListenService(numeric.c_str()), nullptr);
  try {
    // The refused second entry must leave the first in place, which the lookup at the end
    // confirms.
    side.store->storeConnectionService(service);
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_EQ(std::string(e.what()), "uri '" + local + "' already exists in map");
  }
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
}

TEST(ConnectionService, ClosedServiceRefusesChannelsAndClosesOnce) {
  StoreSide side;
  auto probe = side.activateProbe();
  // Holds a reference of its own, because close takes the service out of the store and the test
  // goes on using it.
  Common::SmartPtr<DORVI::ConnectionService> service(side.store->startListenService("tcp://127.0.0.1:0", nullptr));
  const std::string local = service->getLocalURI();
  const std::string numeric = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(numeric.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  service->close();
  EXPECT_EQ(side.store->getListenService(local.c_str()), nullptr);
  // Channels accepted before the close live on.
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 9), 9);
  // The port is closed: a new connection is refused by the system.
  StoreSide other;
  EXPECT_ANY_THROW(other.store->obtainConnection(numeric.c_str(), nullptr));
  // Capturing starts after the first close, so the error count covers the refused channel and the
  // second close.
  kyrtest::LogCapture log;
  storetest::StubChannel channel;
  channel.addRef();  // on the stack: never released to 0
  EXPECT_EQ(service->accept(&channel), nullptr);
  bool warned = false;
  for (const auto& e : log.events(kServiceLogger, "WARN")) {
    warned |= e.message == "Connection service in deinitialized state, returning 0";
  }
  EXPECT_TRUE(warned);
  service->close();
  EXPECT_EQ(log.count("DORVI.Core.ConnectionStore", "ERROR"), 0u);
}

TEST(ConnectionService, StopListenServicesTwiceAndWithNone) {
  StoreSide side;
  // Stopping with no service started must simply return.
  side.store->stopListenServices(false);
  side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  kyrtest::LogCapture log;
  side.store->stopListenServices(true);
  // The second stop finds the two services already gone and must not log an error about it.
  side.store->stopListenServices(true);
  EXPECT_EQ(log.count("DORVI.Core.ConnectionStore", "ERROR"), 0u);
  // A later service gets a new handshake thread and serves again.
  auto probe = side.activateProbe();
  const std::string uri = side.listenNumeric();
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(uri.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 4), 4);
}

TEST(ConnectionService, BindFailuresReachTheCaller) {
  StoreSide side;
  // An unknown scheme must fail in the call itself, not later on another thread.
  EXPECT_ANY_THROW(side.store->startListenService("nope://127.0.0.1:0", nullptr));
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  const std::string taken = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  // The port is already held by the first service, which must stay registered after the failed
  // attempt.
  EXPECT_ANY_THROW(side.store->startListenService(taken.c_str(), nullptr));
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
}

}  // namespace
