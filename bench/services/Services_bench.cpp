// Store+load of a KYRTicket per encoding, and a generated stub's call beside a raw dorvi request carrying
// the same members (the ticket and the trace group) to the same served object over loopback tcp.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "TestAuthenticationService.h"
#include "velmokyr/telemetry/Records.h"

namespace {

using velmokyr::authentication::KYRTicket;

KYRTicket sampleTicket() {
  KYRTicket ticket;
  ticket.user.entity = 1042;
  ticket.user.environment = L"production";
  ticket.user.username = L"alice.example";
  ticket.dnsName = L"kyr.example.com";
  ticket.groups = {3, 17, 204, 1001};
  ticket.sequenceNumber = 12;
  ticket.expiration = 1767225600000;
  ticket.useAD = true;
  ticket.ticketHash = L"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  ticket.apiKey = L"";
  return ticket;
}

DORVI::IPacketProtocol* protocol(int index) {
  switch (index) {
    case 0: return new BinaryEncoding::PacketProtocol(nullptr, 16384, "");
    case 1: return new JsonEncoding::PacketProtocol(nullptr, "");
    default: return new RapidJsonEncoding::PacketProtocol(nullptr, "");
  }
}

const char* const kEncodings[] = {"binary", "json", "rapidjson"};

void BM_TicketStoreLoad(benchmark::State& state) {
  Common::SmartPtr<DORVI::IPacketProtocol> encoding(protocol(static_cast<int>(state.range(0))));
  const KYRTicket ticket = sampleTicket();
  std::vector<unsigned char> bytes;
  KYRTicket back;
  for (auto _ : state) {
    bytes.clear();
    encoding->storeRecord(&ticket, bytes);
    encoding->loadRecord(&back, bytes);
    benchmark::DoNotOptimize(back.groups.data());
  }
  state.SetLabel(std::string(kEncodings[state.range(0)]) + ", " + std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_TicketStoreLoad)->DenseRange(0, 2);

// One served service per encoding, made once for all runs of that encoding.
authtest::Served& served(int index) {
  static authtest::Served* made[3] = {};
  if (made[index] == nullptr) made[index] = new authtest::Served(kEncodings[index]);  // lives until exit
  return *made[index];
}

void BM_StubRefreshTicket(benchmark::State& state) {
  auto stub = served(static_cast<int>(state.range(0))).stub();
  const KYRTicket ticket = sampleTicket();
  for (auto _ : state) benchmark::DoNotOptimize(stub->RefreshTicket(ticket).sequenceNumber);
  state.SetLabel(kEncodings[state.range(0)]);
}

// The same call written by hand against dorvi: the method descriptor, the argument record, the trace group
// with an empty identifier, and a handler that reads the ticket.
void BM_RawRefreshTicket(benchmark::State& state) {
  DORVI::IRemoteObject* remote = served(static_cast<int>(state.range(0))).remote.get();
  static const DORVI::MethodInfo method{18, "RefreshTicket"};
  static const char* arguments[] = {"ticket", ""};
  static const char* group[] = {"TelemetryContext", ""};
  static const char* result[] = {"returnValue", ""};
  struct Handler : DORVI::ICompletionHandler {
    KYRTicket value;
    void onResult(DORVI::IPacketExtractor& e) override {
      e.beginRecord(result);
      e.extractRecord(0, value);
      e.endRecord();
    }
  };
  const KYRTicket ticket = sampleTicket();
  for (auto _ : state) {
    Handler handler;
    Common::SmartPtr<DORVI::IRemoteRequest> request(remote->createRequest(method, &handler, 0));
    DORVI::IPacketInserter& i = request->getPacketInserter();
    i.beginRecord(arguments);
    i.insertRecord(0, ticket);
    i.endRecord();
    tellum::DorviTelemetryContext context;
    i.beginRecord(group);
    i.insertRecord(0, context);
    i.endRecord();
    request->execute();
    benchmark::DoNotOptimize(handler.value.sequenceNumber);
  }
  state.SetLabel(kEncodings[state.range(0)]);
}

// Interleaved per encoding, so that both sides of a comparison run under the same conditions.
BENCHMARK(BM_RawRefreshTicket)->Arg(0)->UseRealTime();
BENCHMARK(BM_StubRefreshTicket)->Arg(0)->UseRealTime();
BENCHMARK(BM_RawRefreshTicket)->Arg(1)->UseRealTime();
BENCHMARK(BM_StubRefreshTicket)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawRefreshTicket)->Arg(2)->UseRealTime();
BENCHMARK(BM_StubRefreshTicket)->Arg(2)->UseRealTime();

}  // namespace
