/*
 * Tests the named-object store at three levels: the skeleton's method table and dispatch, the
 * local name map, and calls made by a stub across an in-memory pair of cores. An object's id comes
 * from an ObjectRegistry, so the tests activate a skeleton there before they expect its name to
 * give a non-zero id. LocalObjectStore instances also play the named objects, since they are
 * skeletons themselves. The last test adds the manager that turns names of another core into
 * remote objects.
 */
#include "DORVI/ObjectStore.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CallTestSupport.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/PacketHolder.h"
#include "DORVI/RemoteObjectStore.h"
#include "testing/LogCapture.h"

namespace {

TEST(ObjectStoreSkeleton, MethodIdsByExactName) {
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  EXPECT_EQ(store->methodIdByName("heartbeat"), 0);
  EXPECT_EQ(store->methodIdByName("getVersion"), 1);
  EXPECT_EQ(store->methodIdByName("getObjectId"), 2);
  // Variants in letter case, the empty name and a trailing blank must all miss, because names are
  // compared exactly and without trimming.
  for (const char* name : {"GetObjectId", "getobjectid", "HEARTBEAT", "", "getObjectId "}) {
    SCOPED_TRACE(name);
    try {
      store->methodIdByName(name);
      ADD_FAILURE() << "found";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "method name not found");
    }
  }
  EXPECT_STREQ(store->getInterfaceName(), "ObjectStore");
  // StubCallsReachTheStoreOfTheOtherCore expects the same text from the stub, so the two
  // expectations have to change together.
  EXPECT_EQ(store->getVersion(), L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
  // Three methods take the ids 0 to 2, which makes 3 the first unknown id; the next test uses it.
  EXPECT_EQ(internals::ObjectStoreSkeleton::methodTable().size(), 3u);
}

// An id the interface does not have reads nothing, writes nothing, and is reported so the dispatcher can
// answer "method does not exist".
TEST(ObjectStoreSkeleton, UnknownMethodIdReadsAndWritesNothing) {
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(calltest::binaryProtocol());
  DORVI::PacketHolder out(protocol->createOutPacket(nullptr));
  // A received packet whose body is one marker byte: it must still be there after the call.
  static const char* names[] = {"marker", ""};
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  // The marker packet is written to memory and then received from those bytes, so the calls below
  // get the extractor of a packet that really came in.
  bintest::SinkStream marked;
  DORVI::PacketHolder blank(protocol->createOutPacket(nullptr));
  blank->getPacketInserter().beginRecord(names);
  blank->getPacketInserter().insertByte(0, 0xAB);
  blank->getPacketInserter().endRecord();
  blank->commit(&marked);
  bintest::SourceStream source(marked.bytes);
  DORVI::IPacket* in = nullptr;
  ASSERT_TRUE(receiver->receiveData(&source, in));
  DORVI::PacketHolder held(in);
  // Id 3 is one past the last method. Id 0 is heartbeat when invoked, yet notify refuses it as
  // well.
  EXPECT_THROW(store->invoke(3, in->getPacketExtractor(), out->getPacketInserter()), DORVI::MethodNotServedError);
  EXPECT_THROW(store->notify(0, in->getPacketExtractor()), DORVI::MethodNotServedError);
  // Starts at 0 so that 0xAB can only have come from the packet, which shows that the refused
  // calls consumed nothing.
  unsigned char marker = 0;
  in->getPacketExtractor().beginRecord(names);
  in->getPacketExtractor().extractByte(0, marker);
  in->getPacketExtractor().endRecord();
  EXPECT_EQ(marker, 0xAB);
  // Nothing was written: the answer is as long as one with a single byte written by the test.
  out->getPacketInserter().beginRecord(names);
  out->getPacketInserter().insertByte(0, 1);
  out->getPacketInserter().endRecord();
  bintest::SinkStream written;
  out->commit(&written);
  // The 9 bytes are the whole packet with its single test byte; anything written by the refused
  // calls would make it longer.
  EXPECT_EQ(written.bytes.size(), 9u);
}

TEST(LocalObjectStore, NamesAreExactAndTheLastRegistrationWins) {
  kyrtest::LogCapture log;
  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  Common::SmartPtr<DORVI::ObjectRegistry> registry(new DORVI::ObjectRegistry(core.get()));
  Common::SmartPtr<DORVI::PacketDispatcherPool> pool(new DORVI::PacketDispatcherPool("P", 1, nullptr, nullptr, nullptr));
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  Common::SmartPtr<DORVI::LocalObjectStore> a(new DORVI::LocalObjectStore()), b(new DORVI::LocalObjectStore());
  registry->Register(a.get(), pool.get(), nullptr, 0);
  registry->Register(b.get(), pool.get(), nullptr, 0);
  // The calls through this interface use narrow names and the checks on the store use wide ones,
  // so the test also covers the widening and the shared map.
  DORVI::IObjectRegistrar* registrar = store.get();

  registrar->registerObject("Service", static_cast<internals::IObjectStore*>(a.get()));
  EXPECT_EQ(a->getRefCount(), 3);  // the test, the registry, the store
  EXPECT_EQ(store->getObjectId(L"Service"), 1);
  EXPECT_EQ(store->getObjectId(L"service"), 0);
  EXPECT_EQ(store->getObjectId(L"Other"), 0);
  registrar->registerObject("Service", nullptr);  // ignored
  EXPECT_EQ(store->getObjectId(L"Service"), 1);
  EXPECT_NE(registrar->lookupObject("Service"), nullptr);
  EXPECT_EQ(registrar->lookupObject("service"), nullptr);
  EXPECT_TRUE(log.contains("request for named object 'service' failed"));
  // Removing an unknown name is silently ignored and leaves the other entries alone.
  registrar->unregisterObject("Unknown");
  EXPECT_EQ(store->getObjectId(L"Service"), 1);
  // Replacing a by b must also release a: its count falls from 3 to 2, leaving the references of
  // the test and the registry.
  registrar->registerObject("Service", static_cast<internals::IObjectStore*>(b.get()));
  EXPECT_EQ(store->getObjectId(L"Service"), 2);
  EXPECT_EQ(a->getRefCount(), 2);
  // Puts a back so that unregisterObject is the call that must release it; the count is again 2
  // afterwards.
  registrar->registerObject("Service", static_cast<internals::IObjectStore*>(a.get()));
  registrar->unregisterObject("Service");
  EXPECT_EQ(store->getObjectId(L"Service"), 0);
  EXPECT_EQ(a->getRefCount(), 2);
  registry->Unregister(a.get());
  registry->Unregister(b.get());
}

// A skeleton registered under a name answers 0 once it is deactivated.
TEST(LocalObjectStore, DeactivatedSkeletonAnswersZero) {
  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  Common::SmartPtr<DORVI::ObjectRegistry> registry(new DORVI::ObjectRegistry(core.get()));
  Common::SmartPtr<DORVI::PacketDispatcherPool> pool(new DORVI::PacketDispatcherPool("P", 1, nullptr, nullptr, nullptr));
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  Common::SmartPtr<DORVI::LocalObjectStore> named(new DORVI::LocalObjectStore());  // any skeleton will do
  registry->Register(named.get(), pool.get(), nullptr, 0);
  store->registerObject(L"Inner", static_cast<internals::IObjectStore*>(named.get()));
  EXPECT_EQ(store->getObjectId(L"Inner"), 1);
  registry->Unregister(named.get());
  // The name is still in the map. The store asks the object for its id on each call, and
  // Unregister has just set that id to 0.
  EXPECT_EQ(store->getObjectId(L"Inner"), 0);
  store->unregisterObject(L"Inner");
}

// The store served under -1, called through its stub across the in-memory pair.
struct ServedStore : ::testing::Test {
  ServedStore() : store(new DORVI::LocalObjectStore()), inner(new DORVI::LocalObjectStore()) {
    // The fixed id -1 does not move the server's id counter, so inner, registered next, gets id 1,
    // the value the tests look for.
    pair.server.registry->Register(-1, store.get(), pair.server.dispatcher->priorityPool(), "core.cpp", 1);
    pair.server.registry->Register(inner.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
    store->registerObject(L"@Inner", static_cast<internals::IObjectStore*>(inner.get()));
  }
  // The body runs before the members are destroyed, so the server's registry is still there. Both
  // skeletons are unregistered so that the registry does not end with active objects.
  ~ServedStore() override {
    store->unregisterObject(L"@Inner");
    pair.server.registry->Unregister(inner.get());
    pair.server.registry->Unregister(store.get());
  }
  calltest::Pair pair;
  Common::SmartPtr<DORVI::LocalObjectStore> store;
  Common::SmartPtr<DORVI::LocalObjectStore> inner;
};

TEST_F(ServedStore, StubCallsReachTheStoreOfTheOtherCore) {
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(pair.remote(-1).get()));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->objectId(), -1);
  EXPECT_EQ(stub->getVersion(), L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
  EXPECT_NO_THROW(stub->heartbeat());
  EXPECT_EQ(stub->getObjectId(L"@Inner"), 1);
  // An unknown name comes back across the connection as id 0, not as an exception.
  EXPECT_EQ(stub->getObjectId(L"@Nobody"), 0);

  // This stub has the same id on the same pair and counts as the same object, while the one for id
  // 7 does not. A stub and the store it reaches are different objects, whichever side is asked.
  Common::SmartPtr<internals::IObjectStore> again(internals::ObjectStoreStub::create(pair.remote(-1).get()));
  Common::SmartPtr<internals::IObjectStore> elsewhere(internals::ObjectStoreStub::create(pair.remote(7).get()));
  EXPECT_TRUE(stub->isSameObject(again.get()));
  EXPECT_FALSE(stub->isSameObject(elsewhere.get()));
  EXPECT_FALSE(stub->isSameObject(store.get()));
  EXPECT_FALSE(store->isSameObject(stub.get()));
  EXPECT_TRUE(store->isSameObject(store.get()));
  EXPECT_EQ(internals::ObjectStoreStub::create(nullptr), nullptr);
}

// The answer to the first getObjectId of a binary connection, byte for byte, read by the stub.
TEST_F(ServedStore, StubReadsTheExactBinaryAnswer) {
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(pair.remote(-1).get()));
  pair.toClient->holdIncoming(true);  // the server never sees the request; the test answers
  // The call blocks until an answer arrives, so it runs on its own thread while the test plays the
  // server.
  auto call = std::async(std::launch::async, [&] { return stub->getObjectId(L"@DORVI.Statistics"); });
  // Waits until the request has been sent and held, for at most 400 times 5 ms, about 2 seconds,
  // so that the answer does not arrive ahead of its request.
  for (int i = 0; i < 400 && pair.toClient->heldCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pair.toServer->receive({0x11, 0, 0, 0, 0, 1, 0xc2, 0x81, 0x52, 2, 0, 0, 0, 1, 0, 0, 0});
  // The time limit turns an answer that the stub does not accept into a failed assertion before
  // get() is reached.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get(), 1);
}

// Names of the other core become remote objects on the connection of its store.
TEST_F(ServedStore, RemoteObjectStoreTurnsNamesIntoRemoteObjects) {
  std::string askedUri, askedOptions;
  // Stands in for the core's URI lookup: it records what was asked and returns the store's remote
  // object on the existing connection. The lambda refers to locals of this test, so it must not be
  // called after they are gone.
  pair.client.core->uri2objectFn = [&](const char* uri, const char* options) -> DORVI::IRemoteObject* {
    askedUri = uri;
    askedOptions = options;
    return new DORVI::RemoteObject(-1, pair.toServer.get());
  };
  Common::SmartPtr<DORVI::RemoteObjectStoreManager> manager(new DORVI::RemoteObjectStoreManager(pair.client.core.get()));
  Common::SmartPtr<DORVI::IObjectRegister> remoteStore(manager->getRemoteObjectStore("tcp://127.0.0.1:4711", nullptr));
  // The manager appended "?-1", the id under which the store is served, to the address, and the
  // null options arrived as an empty string.
  EXPECT_EQ(askedUri, "tcp://127.0.0.1:4711?-1");
  EXPECT_EQ(askedOptions, "");
  // The name is resolved to id 1 by the other core's store, and the result is a remote object with
  // that id on the connection the store itself was reached through.
  Common::SmartPtr<DORVI::IRemoteObject> found(remoteStore->lookupRemoteObject("@Inner"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->objectId(), 1);
  EXPECT_EQ(found->getConnection(), static_cast<DORVI::IConnection*>(pair.toServer.get()));
  // The other store answers 0 for this name, which becomes a null object here and not an
  // exception.
  EXPECT_EQ(remoteStore->lookupRemoteObject("@Nobody"), nullptr);
  try {
    remoteStore->lookupRemoteObject(nullptr);
    ADD_FAILURE() << "null name accepted";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "IObjectRegister::lookupRemoteObject: argument 'name' should not be null");
  }
  // A core that gives no remote object for the URI: the store answers null.
  pair.client.core->uri2objectFn = [](const char*, const char*) -> DORVI::IRemoteObject* { return nullptr; };
  // The manager still returns a register when the core has no remote object for the URI; the
  // failure shows as a null result from its lookup.
  Common::SmartPtr<DORVI::IObjectRegister> none(manager->getRemoteObjectStore("tcp://127.0.0.1:1", "x"));
  EXPECT_EQ(none->lookupRemoteObject("@Inner"), nullptr);
  pair.client.core->uri2objectFn = nullptr;
}

}  // namespace
