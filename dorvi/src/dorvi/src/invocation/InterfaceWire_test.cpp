// The core's own remote interfaces (object store, statistics service, master and slave) on the wire: every
// call through their stubs to their skeletons, as whole packets in the "rapidjson" encoding (names and the
// order of writing) and the "binary" encoding (ids, kinds and order), compared with fixed texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/ObjectStore.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "DORVI/SlaveMaster.h"
#include "DORVI/StatisticsPrioStub.h"
#include "DORVI/StatisticsService.h"

namespace {

// One side of an in-memory pair that keeps the text of every packet it sends.
class RecordingConnection : public calltest::MemoryConnection {
public:
  // Both ends get a reference to one log, so its entries stand in the order of sending across both
  // directions; the vector must outlive the connections.
  RecordingConnection(DORVI::ICore* core, DORVI::IPacketProtocol* protocol, const char* local, const char* remote,
                      bool binary, std::vector<std::string>& log)
      : MemoryConnection(core, protocol, local, remote), binary_(binary), log_(log) {}
  // Needed on both ends before the first send, as is setting logLock_, because sendPacket() goes
  // through both pointers unchecked.
  void link(RecordingConnection* peer, DORVI::PacketDispatcher* dispatcher) {
    peer_ = peer;
    connect(peer, dispatcher);
  }
  // Turns the packet into bytes, logs them and only then hands them to the peer. Because of that
  // order a request stands in the log before the answer it causes.
  void sendPacket(DORVI::IPacket* packet) override {
    bintest::SinkStream sink;
    // A commit() that returns false is not finished, so it is repeated into the same sink until it
    // reports true.
    while (!packet->commit(&sink)) {
    }
    packet->release();
    {
      // The lock is shared by both ends and is let go at the end of this block. Holding it during
      // receive() could block forever, as an answer sent from there takes the same mutex.
      std::lock_guard<std::mutex> guard(*logLock_);
      log_.push_back(std::string(getLocalURI()) + " " + text(sink.bytes));
    }
    peer_->receive(sink.bytes);
  }
  std::mutex* logLock_ = nullptr;

private:
  // Makes one printable line of a packet. JSON stays as it is except that a line feed becomes a
  // backslash and an n, the two characters a raw string literal holds in its place. Binary becomes
  // two lowercase hex digits per byte, so the byte 10 gives 0a.
  std::string text(const std::vector<unsigned char>& bytes) const {
    if (!binary_) {
      std::string out;
      for (unsigned char b : bytes) out += b == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(b));
      return out;
    }
    std::string hex;
    char digits[3];
    for (unsigned char b : bytes) {
      std::snprintf(digits, sizeof digits, "%02x", b);
      hex += digits;
    }
    return hex;
  }
  bool binary_;
  std::vector<std::string>& log_;
  RecordingConnection* peer_ = nullptr;
};

// Answers with constants, apart from the key, which repeats the filter so that the answer also
// proves the argument arrived. A clock value here would change the packet with every run.
struct FixedStatistics : internals::StatisticsServiceSkeleton {
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override {
    internals::StatisticsSnapshot snapshot;
    snapshot.dateTime = 1234567;
    internals::SnapShotKeyValue pair;
    pair.key = filter;
    pair.value = DORVI::AnyW(static_cast<int64_t>(42));
    snapshot.data.push_back(pair);
    return snapshot;
  }
};

struct QuietMaster : SlaveMaster::MasterSkeleton {
  void registerSlave(SlaveMaster::ISlave*, const wchar_t*) override {}
  void unregisterSlave(const wchar_t*) override {}
};

// Counts with an atomic because terminate() runs on the serving side while the test thread polls
// the counter.
struct CountingSlave : SlaveMaster::SlaveSkeleton {
  void terminate() override { ++terminated; }
  std::atomic<int> terminated{0};
};

// One encoding under test: make builds a new protocol for the run, binary selects the hex form in
// the log, and expected lists the entries in sending order, without the server's answer to
// registerSlave.
struct WireEncoding {
  const char* name;
  std::function<DORVI::IPacketProtocol*()> make;
  bool binary;
  std::vector<std::string> expected;
};

class InterfaceWire : public ::testing::TestWithParam<WireEncoding> {};

// Makes eleven calls one after another from a client to a server in the same process. An answered
// call returns only after its answer, which fixes the log's order, and the completion ids rise
// from 2 to 11 in call order. Adding, dropping or moving a call therefore shifts the ids in the
// later expected packets.
TEST_P(InterfaceWire, EveryCallOfTheCoresInterfacesIsExact) {
  calltest::Side client(1);
  calltest::Side server(1);
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(GetParam().make());
  std::vector<std::string> log;
  std::mutex logLock;
  Common::SmartPtr<RecordingConnection> toServer(
      new RecordingConnection(client.core.get(), protocol.get(), "c>s", "s", GetParam().binary, log));
  Common::SmartPtr<RecordingConnection> toClient(
      new RecordingConnection(server.core.get(), protocol.get(), "s>c", "c", GetParam().binary, log));
  toServer->logLock_ = &logLock;
  toClient->logLock_ = &logLock;
  toServer->link(toClient.get(), client.dispatcher.get());
  toClient->link(toServer.get(), server.dispatcher.get());

  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  Common::SmartPtr<FixedStatistics> statistics(new FixedStatistics());
  Common::SmartPtr<QuietMaster> master(new QuietMaster());
  Common::SmartPtr<CountingSlave> slave(new CountingSlave());
  // The store takes the fixed id -1; the others are numbered by the registry in the order of
  // registration. The expected packets contain these ids, so the order must stay.
  server.registry->Register(-1, store.get(), server.dispatcher->defaultPool(), "", 0);
  server.registry->Register(statistics.get(), server.dispatcher->defaultPool(), "", 0);  // 1
  server.registry->Register(master.get(), server.dispatcher->defaultPool(), "", 0);      // 2
  server.registry->Register(slave.get(), server.dispatcher->defaultPool(), "", 0);       // 3
  store->registerObject(L"@DORVI.Statistics", static_cast<internals::IStatisticsService*>(statistics.get()));
  Common::SmartPtr<CountingSlave> caller(new CountingSlave());
  // The client has its own registry, so this object is 1 there while the server's 1 is the
  // statistics object. It goes out as "slave":1 in the registration.
  client.registry->Register(caller.get(), client.dispatcher->defaultPool(), "", 0);  // 1 on the client

  // Creates a reference to a served id on the client's connection. This sends nothing: the first
  // logged packet is the heartbeat.
  auto remote = [&](int id) {
    return Common::SmartPtr<DORVI::IRemoteObject>(new DORVI::RemoteObject(id, toServer.get()));
  };
  Common::SmartPtr<internals::IObjectStore> objects(internals::ObjectStoreStub::create(remote(-1).get()));
  objects->heartbeat();
  EXPECT_EQ(L"8d77413993898bdbeb43d1e0dd872278438a1ee9", objects->getVersion());
  EXPECT_EQ(1, objects->getObjectId(L"@DORVI.Statistics"));
  // A null name travels as an empty string, and a name the store does not know is answered with 0.
  EXPECT_EQ(0, objects->getObjectId(nullptr));

  // This stub differs from the others on the wire: its getSnapshot goes out with type 188 in place
  // of 156, while its getVersion keeps 156.
  Common::SmartPtr<internals::IStatisticsService> prio(new DORVI::StatisticsPrioStub(remote(1).get()));
  EXPECT_EQ(L"ba473abf4da98f3ee1e574a084a21649aede0357", prio->getVersion());
  const internals::StatisticsSnapshot snapshot = prio->getSnapshot(L"idleTime");
  EXPECT_EQ(1234567, snapshot.dateTime);
  ASSERT_EQ(1u, snapshot.data.size());
  EXPECT_EQ(L"idleTime", snapshot.data[0].key);

  Common::SmartPtr<SlaveMaster::IMaster> masterStub(SlaveMaster::MasterStub::create(remote(2).get()));
  EXPECT_EQ(L"029dc229f73131ecc851176cd2aa0d1334454e23", masterStub->getVersion());
  // The master's reading of the slave depends on the serving core; only the request is compared.
  const size_t beforeRegistration = log.size();
  try {
    masterStub->registerSlave(caller.get(), L"slave-1");
  } catch (const std::exception&) {
  }
  // Removes the server's entries logged since the registration began. The seven calls before it
  // left 14 entries, so the request is at index 14 and stays. After an erase k does not move,
  // because the next entry has slid into its place.
  for (size_t k = beforeRegistration; k < log.size();) {
    if (log[k].rfind("s>c", 0) == 0)
      log.erase(log.begin() + static_cast<std::ptrdiff_t>(k));
    else
      ++k;
  }
  masterStub->unregisterSlave(L"slave-1");

  Common::SmartPtr<SlaveMaster::ISlave> slaveStub(new SlaveMaster::SlaveStub(remote(3).get()));
  EXPECT_EQ(L"bf32435467829789d1752ca354bab6815f201f74", slaveStub->getVersion());
  // Sent as a notification without a completion id, so the stub returns with no word from the
  // server.
  slaveStub->terminate();
  // Polls for up to 5 seconds, in steps of 5 ms, until the server has run the notification;
  // without this the dispatcher could be stopped first.
  for (int waited = 0; slave->terminated == 0 && waited < 5000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, slave->terminated.load());

  client.dispatcher->stopProcessing();
  server.dispatcher->stopProcessing();
  for (DORVI::ISkeletonObject* served :
       std::vector<DORVI::ISkeletonObject*>{store.get(), statistics.get(), master.get(), slave.get()})
    server.registry->Unregister(served);
  client.registry->Unregister(caller.get());
  toServer->close();
  toClient->close();
  std::lock_guard<std::mutex> guard(logLock);
  EXPECT_EQ(GetParam().expected, log);
  // On a mismatch the actual log is printed as raw string literals, in the form of the lists
  // below, so an intended change of the wire can be copied in.
  if (GetParam().expected != log) {
    for (const std::string& line : log) std::printf("R\"(%s)\",\n", line.c_str());
  }
}

// Eleven calls make 20 entries: a request and an answer for each, less the answer to
// registerSlave, which is removed, and one for terminate, which has none. The name becomes the
// suffix of the test.
INSTANTIATE_TEST_SUITE_P(
    Encodings, InterfaceWire,
    ::testing::Values(
        WireEncoding{"rapidjson", [] { return new RapidJsonEncoding::PacketProtocol(nullptr, ""); }, false,
                 {
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":-1,"methodName":"heartbeat","completionHandlerId":2}}}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":2}}}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":-1,"methodName":"getVersion","completionHandlerId":3}}}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":3}},"returnValue":"8d77413993898bdbeb43d1e0dd872278438a1ee9"}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":-1,"methodName":"getObjectId","completionHandlerId":4}},"objectName":"@DORVI.Statistics"}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":4}},"returnValue":1}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":-1,"methodName":"getObjectId","completionHandlerId":5}},"objectName":""}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":5}},"returnValue":0}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":1,"methodName":"getVersion","completionHandlerId":6}}}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":6}},"returnValue":"ba473abf4da98f3ee1e574a084a21649aede0357"}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":188,"invokeS":{"objectId":1,"methodName":"getSnapshot","completionHandlerId":7}},"filter":"idleTime"}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":7}},"returnValue":{"dateTime":1234567,"data":[{"key":"idleTime","value":42}]}}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":2,"methodName":"getVersion","completionHandlerId":8}}}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":8}},"returnValue":"029dc229f73131ecc851176cd2aa0d1334454e23"}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":2,"methodName":"registerSlave","completionHandlerId":9}},"slave":1,"slaveId":"slave-1"}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":2,"methodName":"unregisterSlave","completionHandlerId":10}},"slaveId":"slave-1"}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":10}}}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":156,"invokeS":{"objectId":3,"methodName":"getVersion","completionHandlerId":11}}}}\n)",
             R"(s>c {"payload":{"Dispatch":{"type":82,"result":{"completionHandlerId":11}},"returnValue":"bf32435467829789d1752ca354bab6815f201f74"}}\n)",
             R"(c>s {"payload":{"Dispatch":{"type":161,"notifyS":{"objectId":3,"methodName":"terminate"}}}}\n)",
                 }},
        WireEncoding{"binary", [] { return calltest::binaryProtocol(); }, true,
                 {
             R"(c>s 150000000001c30549ffffffff0000000002000000)",
             R"(s>c 0d0000000001c0dd5202000000)",
             R"(c>s 150000000001c30549ffffffff0100000003000000)",
             R"(s>c 3d0000000001c52d5203000000280000000000000038643737343133393933383938626462656234336431653064643837323237383433386131656539)",
             R"(c>s 2e0000000001c78e49ffffffff0200000004000000110000000000000040444f5256492e53746174697374696373)",
             R"(s>c 110000000001c281520400000001000000)",
             R"(c>s 1d0000000001c24d49ffffffff02000000050000000000000000000000)",
             R"(s>c 110000000001c281520500000000000000)",
             R"(c>s 150000000001c30549010000000100000006000000)",
             R"(s>c 3d0000000001c52d5206000000280000000000000062613437336162663464613938663365653165353734613038346132313634396165646530333537)",
             R"(c>s 250000000001c6f569010000000200000007000000080000000000000069646c6554696d65)",
             R"(s>c 360000000001c456520700000087d61200000000000100000000000000080000000000000069646c6554696d65142a00000000000000)",
             R"(c>s 150000000001c30549020000000100000008000000)",
             R"(s>c 3d0000000001c52d5208000000280000000000000030323964633232396637333133316563633835313137366364326161306431333334343534653233)",
             R"(c>s 280000000001c7e849020000000200000009000000010000000700000000000000736c6176652d31)",
             R"(c>s 240000000001c7244902000000030000000a0000000700000000000000736c6176652d31)",
             R"(s>c 0d0000000001c0dd520a000000)",
             R"(c>s 150000000001c3054903000000010000000b000000)",
             R"(s>c 3d0000000001c52d520b000000280000000000000062663332343335343637383239373839643137353263613335346261623638313566323031663734)",
             R"(c>s 110000000001c2814e0300000002000000)",
                 }}),
    [](const ::testing::TestParamInfo<WireEncoding>& info) { return std::string(info.param.name); });

}  // namespace
