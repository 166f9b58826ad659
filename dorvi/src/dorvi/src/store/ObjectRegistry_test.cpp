/*
 * Tests the registry's id numbering, its refusals, the warnings on destruction and the binding of
 * objects to connections, using a fake core and probe skeletons. State is read back through
 * getActivatedSkeleton, which fills a copy, so a test has to fetch the entry again after a change.
 * Apart from the destruction test, the tests unregister what they registered, because the
 * registry's destructor warns about whatever is still active.
 */
#include "DORVI/ObjectRegistry.h"

#include <gtest/gtest.h>

#include <vector>

#include "CallTestSupport.h"
#include "DORVI/ICore.h"
#include "testing/LogCapture.h"

namespace {

struct RegistryFixture : ::testing::Test {
  // The registry is built from core.get(), which works because core is declared first and members
  // are initialised in declaration order.
  RegistryFixture() : core(new calltest::FakeCore()), registry(new DORVI::ObjectRegistry(core.get())) {}
  Common::SmartPtr<calltest::FakeCore> core;
  Common::SmartPtr<DORVI::ObjectRegistry> registry;
  Common::SmartPtr<DORVI::PacketDispatcherPool> pool{
      new DORVI::PacketDispatcherPool("Default", 1, nullptr, nullptr, nullptr)};
};

// Runs f and returns the text of its InvalidUseException, or "accepted" if nothing was thrown. A
// missing refusal thus shows up as a text mismatch, while an exception of another type escapes and
// fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const DORVI::InvalidUseException& e) {
    return e.what();
  }
  return "accepted";
}

TEST_F(RegistryFixture, IdsCountUpFromOneAndAreNeverReused) {
  Common::SmartPtr<calltest::ProbeSkeleton> a(new calltest::ProbeSkeleton()), b(new calltest::ProbeSkeleton());
  EXPECT_EQ(a->objectId(), 0);
  registry->Register(a.get(), pool.get(), "a.cpp", 10);
  registry->Register(b.get(), pool.get(), nullptr, 0);
  EXPECT_EQ(a->objectId(), 1);
  EXPECT_EQ(b->objectId(), 2);
  EXPECT_EQ(a->getCore(), static_cast<DORVI::ICore*>(core.get()));
  DORVI::ActivatedSkeleton entry;
  ASSERT_TRUE(registry->getActivatedSkeleton(1, entry));
  EXPECT_EQ(entry.name, "Probe");
  EXPECT_EQ(entry.skeleton.get(), static_cast<DORVI::ISkeletonObject*>(a.get()));
  EXPECT_EQ(entry.pool.get(), pool.get());
  EXPECT_EQ(entry.toString(), "'Probe'(1), activated from a.cpp(10)");
  ASSERT_TRUE(registry->getActivatedSkeleton(2, entry));
  EXPECT_EQ(entry.toString(), "'Probe'(2)");

  registry->Unregister(a.get());
  EXPECT_EQ(a->objectId(), 0);
  EXPECT_EQ(a->getCore(), nullptr);
  EXPECT_FALSE(registry->getActivatedSkeleton(1, entry));
  registry->Register(a.get(), pool.get(), nullptr, 0);
  // The counter stood at 2 after the first two registrations, so a gets 3 although id 1 is free
  // again.
  EXPECT_EQ(a->objectId(), 3);
  EXPECT_TRUE(registry->servesPool(pool.get()));
  registry->Unregister(a.get());
  registry->Unregister(b.get());
  EXPECT_FALSE(registry->servesPool(pool.get()));
}

TEST_F(RegistryFixture, RefusalsLeaveTheRegistryUnchanged) {
  Common::SmartPtr<calltest::ProbeSkeleton> a(new calltest::ProbeSkeleton()), b(new calltest::ProbeSkeleton()),
      never(new calltest::ProbeSkeleton());
  // Automatic numbering skips -1, so this id can only be had by asking for it.
  registry->Register(-1, a.get(), pool.get(), "core.cpp", 77);
  EXPECT_EQ(a->objectId(), -1);
  EXPECT_EQ(refusal([&] { registry->Register(a.get(), pool.get(), nullptr, 0); }),
            "ObjectRegistry::Register: 'hostedObject' was already registered");
  EXPECT_EQ(refusal([&] { registry->Register(-1, b.get(), pool.get(), nullptr, 0); }),
            "object with id'-1' and name 'Probe' was already activated from core.cpp(77)");
  // The taken id was noticed before setActivation, so b is still inactive and can register
  // normally below.
  EXPECT_EQ(b->objectId(), 0);
  // This skeleton still has id 0, and no record exists under 0.
  EXPECT_EQ(refusal([&] { registry->Unregister(never.get()); }),
            "ObjectRegistry::Unregister: 'objID' does not exist in map");
  DORVI::ActivatedSkeleton entry;
  ASSERT_TRUE(registry->getActivatedSkeleton(-1, entry));
  EXPECT_EQ(entry.skeleton.get(), static_cast<DORVI::ISkeletonObject*>(a.get()));
  // The first id handed out after the fixed one is still 1.
  registry->Register(b.get(), pool.get(), nullptr, 0);
  EXPECT_EQ(b->objectId(), 1);
  registry->Unregister(a.get());
  registry->Unregister(b.get());
}

TEST_F(RegistryFixture, DestructionReportsObjectsStillActive) {
  kyrtest::LogCapture log;
  Common::SmartPtr<calltest::ProbeSkeleton> a(new calltest::ProbeSkeleton()), b(new calltest::ProbeSkeleton());
  registry->Register(a.get(), pool.get(), "x.cpp", 5);
  registry->Register(b.get(), pool.get(), nullptr, 0);
  // Drops the fixture's reference so that the destructor runs here, while the log is being
  // captured and both skeletons are still registered.
  registry.reset();
  std::vector<std::string> warnings;
  for (const auto& e : log.events("DORVI.Core.ObjectRegistry", "WARN")) warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"while terminating the following 2 HostedObjects(s) were active:",
                                                "still active: '1' and name 'Probe' activated from x.cpp(5)",
                                                "still active: '2' and name 'Probe' activated from (0)"}));
}

// A connection that is only an identity.
class NamedConnection : public DORVI::IConnection {
public:
  const char* getLocalURI() override { return ""; }
  const char* getRemoteURI() override { return ""; }
  const char* getDescription() override { return ""; }
  DORVI::ICore* getCore() override { return nullptr; }
  bool isConnected() override { return true; }
};

TEST_F(RegistryFixture, ABoundObjectAdmitsOnlyItsConnectionsUpToTheBound) {
  Common::SmartPtr<calltest::ProbeSkeleton> a(new calltest::ProbeSkeleton()), never(new calltest::ProbeSkeleton());
  std::vector<Common::SmartPtr<NamedConnection>> connections;
  // The <= creates one connection more than the limit, so that connections.back() is left over as
  // the one to be refused.
  for (size_t k = 0; k <= DORVI::ICore2::kMaxBoundConnections; ++k) connections.emplace_back(new NamedConnection());
  registry->Register(a.get(), pool.get(), nullptr, 0);
  DORVI::ActivatedSkeleton entry;
  ASSERT_TRUE(registry->getActivatedSkeleton(a->objectId(), entry));
  EXPECT_TRUE(entry.admits(connections[0].get()));  // never bound: every connection

  registry->Bind(a.get(), connections[0].get());
  registry->Bind(a.get(), connections[0].get());  // again: nothing changes
  ASSERT_TRUE(registry->getActivatedSkeleton(a->objectId(), entry));
  // The second Bind of the same connection found it in the list and returned without adding it.
  EXPECT_EQ(entry.connections.size(), 1u);
  EXPECT_TRUE(entry.admits(connections[0].get()));
  EXPECT_FALSE(entry.admits(connections[1].get()));
  // Null is compared like any other pointer and is not in the list, so an object with bindings
  // turns it away.
  EXPECT_FALSE(entry.admits(nullptr));

  // Starts at 1 because connection 0 is already bound, which fills the list exactly to the limit.
  for (size_t k = 1; k < DORVI::ICore2::kMaxBoundConnections; ++k) registry->Bind(a.get(), connections[k].get());
  EXPECT_EQ(refusal([&] { registry->Bind(a.get(), connections.back().get()); }),
            "ObjectRegistry::Bind: 'hostedObject' is bound to too many connections");
  EXPECT_EQ(refusal([&] { registry->Bind(never.get(), connections[0].get()); }),
            "ObjectRegistry::Bind: 'hostedObject' is not activated");

  // The bindings end with the activation: activated again, the object takes every connection.
  registry->Unregister(a.get());
  registry->Register(a.get(), pool.get(), nullptr, 0);
  // Unregister discarded the old record together with its connections, and the new one starts with
  // an empty list, so even the connection refused above is admitted.
  ASSERT_TRUE(registry->getActivatedSkeleton(a->objectId(), entry));
  EXPECT_TRUE(entry.admits(connections.back().get()));
  registry->Unregister(a.get());
}

}  // namespace
