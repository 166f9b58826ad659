// Every described method against a served side that knows nothing but the description: it finds the
// method by the id (binary) or the name (json, rapidjson) of the request, reads the parameters by their
// names and kinds in description order, expects the sample value of each, reads the trace group after
// them, and answers two-way calls with the sample of the result.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/MethodNotServedError.h"
#include "ServiceCatalogue.h"
#include "TestAuthenticationService.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "tellum/SpanContextPropagator.h"
#include "testing/LogCapture.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/RecordCatalogue.h"
#include "CallerTrace.h"

namespace {

using velmokyr::catalogue::Interface;
using velmokyr::catalogue::Method;
using velmokyr::catalogue::Parameter;

using servicetest::kCallerTrace;

// A default record of the class a kind names ("KYRTicket" or "KYRTicket[]").
std::shared_ptr<DORVI::IRecord> makeRecord(std::string kind) {
  // Cuts the list mark, so "KYRTicket[]" becomes "KYRTicket" and a list kind yields its element
  // class. The size test runs first because size() - 2 would wrap around on a shorter string.
  if (kind.size() > 2 && kind.compare(kind.size() - 2, 2, "[]") == 0) kind.resize(kind.size() - 2);
  for (const velmokyr::RecordType& type : velmokyr::recordTypes()) {
    const std::string name = type.name;
    // Matches the whole class name after its last namespace: "::" belongs to the suffix, so
    // "Ticket" does not find "KYRTicket". The length is tested before the subtraction, which is
    // unsigned and would wrap on a shorter name.
    if (name.size() >= kind.size() + 2 && name.compare(name.size() - kind.size() - 2, kind.size() + 2, "::" + kind) == 0)
      return type.make();
  }
  throw std::runtime_error("no record " + kind);
}

// Both text kinds use the parameter's own name as their sample, so a text that arrives under the
// wrong parameter shows up as a difference.
std::wstring wide(const char* text) { return Common::utf8ToWide(text); }

// The catalogue's sample values, as the served side expects and answers them.
template <class T>
void expect(std::ostringstream& problems, const char* name, const T& got, const T& want) {
  // Differences are gathered as text instead of asserted here, because this runs inside the served
  // call; the test compares the text with "" later. T needs only ==, so vectors and wide texts
  // need no printing.
  if (!(got == want)) problems << " " << name << " differs;";
}

// `k` is both the member's position in the record and the seed of its numbers: at k = 2 an int32
// must be 1002, an int64 2^40 + 2 and a double 2.5. Two swapped numeric parameters are noticed
// that way.
void readSample(DORVI::IPacketExtractor& e, int k, const Parameter& p, std::ostringstream& problems) {
  const std::string kind = p.kind;
  if (kind == "wtext") {
    std::wstring v;
    e.extractWString(k, v);
    expect(problems, p.name, v, wide(p.name));
  } else if (kind == "text") {
    std::string v;
    e.extractString(k, v);
    expect(problems, p.name, v, std::string(p.name));
  } else if (kind == "bool") {
    // Starts from the value that is not expected, so an extraction that leaves `v` untouched is
    // reported.
    bool v = false;
    e.extractBool(k, v);
    expect(problems, p.name, v, true);
  } else if (kind == "int32") {
    int v = 0;
    e.extractInt(k, v);
    expect(problems, p.name, v, 1000 + k);
  } else if (kind == "int64") {
    int64_t v = 0;
    e.extractLong(k, v);
    // 2^40 does not fit in 32 bits, so a value cut to an int on the way differs.
    expect(problems, p.name, v, (int64_t{1} << 40) + k);
  } else if (kind == "double") {
    double v = 0;
    e.extractDouble(k, v);
    // Halves are exact in binary floating point, which makes the plain == comparison valid.
    expect(problems, p.name, v, k + 0.5);
  } else if (kind == "bytes") {
    std::vector<unsigned char> v;
    e.extractByteVector(k, v);
    // Holds a zero and the highest byte value, the two that text handling or a signed conversion
    // would spoil.
    expect(problems, p.name, v, std::vector<unsigned char>{static_cast<unsigned char>(k), 0, 255});
  } else if (kind == "int32[]") {
    std::vector<int> v;
    e.extractIntVector(k, v);
    expect(problems, p.name, v, std::vector<int>{k, -1});
  } else if (kind == "double[]") {
    std::vector<double> v;
    e.extractDoubleVector(k, v);
    expect(problems, p.name, v, std::vector<double>{0.25});
  } else if (kind == "wtext[]") {
    std::vector<std::wstring> v;
    e.extractWStringVector(k, v);
    // The empty second element must survive as an element, not be dropped.
    expect(problems, p.name, v, std::vector<std::wstring>{wide(p.name), L""});
  } else if (kind[0] == '&') {
    // An object reference is read as a plain int: the null reference that is expected arrives as
    // 0, and the start value of -1 cannot pass for it.
    int v = -1;
    e.extractInt(k, v);
    expect(problems, p.name, v, 0);
  } else if (kind.back() == ']') {
    // Reached after the "int32[]", "double[]" and "wtext[]" tests, so what still ends in ']' is a
    // list of records. Moving this branch up would send those lists to makeRecord, which throws
    // for them.
    size_t count = 0;
    e.beginRecordVector(k, count);
    expect(problems, p.name, count, size_t{1});
    // The cap of 8 keeps a misread count from running the loop for long; the wrong count itself is
    // already in `problems`.
    for (size_t n = 0; n < count && n < 8; ++n) e.extractRecordElement(*makeRecord(kind));
  } else {
    // Only the reading is exercised: the members of the record are not compared with anything.
    e.extractRecord(k, *makeRecord(kind));
  }
}

// Writes member `k` with the sample of index `sample` (a result is the sample of index 0).
void writeSample(DORVI::IPacketInserter& out, int k, int sample, const Parameter& p) {
  // Must stay the mirror of readSample, kind by kind. Position and seed are separate here: an
  // int32 in-out parameter that is third in the call but first in the reply is written at k = 0
  // with sample = 2, as 1002.
  const std::string kind = p.kind;
  if (kind == "wtext") {
    out.insertWString(k, wide(p.name));
  } else if (kind == "text") {
    out.insertString(k, p.name);
  } else if (kind == "bool") {
    out.insertBool(k, true);
  } else if (kind == "int32") {
    out.insertInt(k, 1000 + sample);
  } else if (kind == "int64") {
    out.insertLong(k, (int64_t{1} << 40) + sample);
  } else if (kind == "double") {
    out.insertDouble(k, sample + 0.5);
  } else if (kind == "bytes") {
    out.insertByteVector(k, std::vector<unsigned char>{static_cast<unsigned char>(sample), 0, 255});
  } else if (kind == "int32[]") {
    out.insertIntVector(k, std::vector<int>{sample, -1});
  } else if (kind == "double[]") {
    out.insertDoubleVector(k, std::vector<double>{0.25});
  } else if (kind == "wtext[]") {
    out.insertWStringVector(k, std::vector<std::wstring>{wide(p.name), L""});
  } else if (kind[0] == '&') {
    out.insertObject(k, nullptr);
  } else if (kind.back() == ']') {
    // The count goes out before the elements, and exactly that many elements have to follow.
    out.beginRecordVector(k, 1);
    out.insertRecordElement(*makeRecord(kind));
  } else {
    out.insertRecord(k, *makeRecord(kind));
  }
}

// One call as the served side saw it. `twoWay` tells whether it came through invoke or notify, and
// `problems` stays empty when arguments and trace were as expected.
struct Seen {
  int id;
  bool twoWay;
  std::string problems;
};

// Serves one described interface from its description alone.
class DescribedService : public DORVI::BaseSkeletonObject {
public:
  // Keeps a reference to the description, not a copy, so the description must outlive the served
  // object.
  explicit DescribedService(const Interface& described) : described_(described) {}

  // Drops the leading letter: "IKYRStorageService" is served as "KYRStorageService".
  const char* getInterfaceName() const override { return described_.name + 1; }
  int methodIdByName(const char* name) override {
    // These two are not in the described methods, so their ids 0 and 1 are given here.
    if (std::strcmp(name, "heartbeat") == 0) return 0;
    if (std::strcmp(name, "getVersion") == 0) return 1;
    for (const Method& m : described_.methods)
      if (std::strcmp(name, m.name) == 0) return m.id;
    throw std::runtime_error("method name not found");
  }
  void invoke(const int& id, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& out) override {
    const Method* m = find(id);
    // A one-way method that arrives as a two-way call is refused like an unknown id; notify does
    // the reverse. A wrong call form therefore cannot pass unnoticed.
    if (m == nullptr || m->oneway) throw DORVI::MethodNotServedError(id);
    // Noted before the reply is written, so the call is already in the list when the caller has
    // its answer.
    note(id, true, readArguments(*m, e));
    // The reply: the in-out parameters by name, then the result.
    std::vector<Parameter> slots;
    // Walks `inout` on the outside, so the reply follows the order of that list and not the order
    // of the parameters.
    for (const char* name : m->inout)
      for (const Parameter& p : m->params)
        if (std::strcmp(p.name, name) == 0) slots.push_back(p);
    // An empty result kind means the method returns nothing, and then no slot is added. This also
    // keeps empty kinds away from writeSample, where back() needs at least one character.
    if (*m->result != '\0') slots.push_back(Parameter{"returnValue", m->result});
    std::vector<const char*> names;
    for (const Parameter& p : slots) names.push_back(p.name);
    // The names are handed over as a bare pointer without a count; the empty name marks the end.
    names.push_back("");
    out.beginRecord(names.data());
    for (size_t k = 0; k < slots.size(); ++k) {
      // The result, if there is one, is the last slot. It keeps index 0, so an int32 result is
      // 1000 whatever the number of in-out parameters before it.
      const bool result = k + 1 == slots.size() && *m->result != '\0';
      int index = 0;  // an in-out parameter answers the sample of its own index
      for (size_t n = 0; n < m->params.size(); ++n)
        if (!result && std::strcmp(m->params[n].name, slots[k].name) == 0) index = static_cast<int>(n);
      writeSample(out, static_cast<int>(k), index, slots[k]);
    }
    out.endRecord();
  }
  void notify(const int& id, DORVI::IPacketExtractor& e) override {
    const Method* m = find(id);
    if (m == nullptr || !m->oneway) throw DORVI::MethodNotServedError(id);
    note(id, false, readArguments(*m, e));
  }

  // The calls seen so far, waiting (boundedly) until there are `count`.
  std::vector<Seen> seen(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers calls that were noted before the wait began and wake-ups without a new
    // call. After five seconds the list comes back as it is, perhaps shorter than `count`, so the
    // caller has to check its size.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
    return seen_;
  }

private:
  // The pointer leads into the description and is null for an id that is not described, including
  // 0 and 1.
  const Method* find(int id) const {
    for (const Method& m : described_.methods)
      if (m.id == id) return &m;
    return nullptr;
  }
  std::string readArguments(const Method& m, DORVI::IPacketExtractor& e) {
    std::ostringstream problems;
    std::vector<const char*> names;
    for (const Parameter& p : m.params) names.push_back(p.name);
    names.push_back("");
    e.beginRecord(names.data());
    for (size_t k = 0; k < m.params.size(); ++k) readSample(e, static_cast<int>(k), m.params[k], problems);
    e.endRecord();
    // Read only after endRecord, since the trace group follows the parameters; reading it earlier
    // would take it out of order.
    const std::string trace = velmokyr::readTelemetryContext(e);
    // A traced interface sends its own client span, a child of the caller's (none while telemetry is off).
    const bool traced = *described_.telemetry != '\0';
    const std::string caller = kCallerTrace;
    // Offset 3 skips the version and its dash, and the next 32 characters are the trace id. A
    // child span shares that id but has its own span id, so the rest is not compared. The
    // equal-size test comes first because compare throws when the position lies past the end.
    const bool child = trace.empty() || (trace.size() == caller.size() && trace.compare(3, 32, caller, 3, 32) == 0);
    // An interface without telemetry must hand on the caller's trace unchanged, character for
    // character.
    if (traced ? !child : trace != kCallerTrace) problems << " traceparent '" << trace << "';";
    return problems.str();
  }
  void note(int id, bool twoWay, std::string problems) {
    // Guards `seen_`, which the served calls fill while the test waits on it in seen().
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(Seen{id, twoWay, std::move(problems)});
    changed_.notify_all();
  }

  const Interface& described_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

class ServiceWire : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceWire, EveryDescribedMethodTravelsAsDescribed) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  // The two flags select the client's encoding: true, true for binary, false, true for json and
  // false, false for rapidjson. The server is built the same way in each run.
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  // Port 0 lets the system pick a free port; the client learns it from object2uri.
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  // Created before the first call, so the check near the end covers the log of the whole run.
  kyrtest::LogCapture log;
  size_t methods = 0;
  for (const Interface& described : velmokyr::catalogue::interfaces()) {
    Common::SmartPtr<DescribedService> served(new DescribedService(described));
    server->activate(served.get(), __FILE__, __LINE__);
    {
      // The inner scope ends before deactivate, so the remote object and the caller's trace are
      // released while the served object is still active.
      Common::SmartPtr<DORVI::IRemoteObject> remote(client->uri2object(listen->object2uri(served.get()).c_str(), ""));
      const auto trace = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(kCallerTrace);
      size_t calls = 0;
      for (const Method& m : described.methods) {
        SCOPED_TRACE(std::string(described.name) + "." + m.name);
        EXPECT_TRUE(m.call(remote.get())) << "the result was not read as answered";
        // `calls` counts up per interface because `served` is new for each one. The wait matters
        // for one-way methods, where call() may return before the served side has noted anything.
        const std::vector<Seen> seen = served->seen(++calls);
        // Must stop the test on failure: back() on an empty list is undefined, and after a lost
        // call the later ones would be compared with the wrong entries.
        ASSERT_EQ(seen.size(), calls);
        EXPECT_EQ(seen.back().id, m.id);
        EXPECT_EQ(seen.back().twoWay, !m.oneway);
        EXPECT_EQ(seen.back().problems, "");
        ++methods;
      }
    }
    server->deactivate(served.get());
  }
  // Agrees with the table in the next test: its 21 counts add up to 203, less heartbeat and
  // getVersion for each interface, 203 - 42 = 161. A new method changes both places.
  EXPECT_EQ(methods, 161u);
  // In the JSON encodings a member missing under its name reads as its default, and says so.
  EXPECT_FALSE(log.contains("was not present")) << "a member travelled under a name the description does not give";
  client->shutdown(true);
  listen->close();
  server->shutdown(true);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ServiceWire, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The method tables as the interfaces' own definitions count them (heartbeat and getVersion included),
// with their one-way methods: what the description must hold, checked apart from it.
TEST(ServiceWire, TheDescriptionHoldsEveryMethodOfEveryInterface) {
  // Maps each interface to its method count and the ids of its one-way methods. {4, {2, 3}} means
  // two described methods beside the two common ones, both one-way.
  const std::map<std::string, std::pair<size_t, std::set<int>>> expected = {
      {"IKYRAuthenticationService", {39, {19, 30, 31}}},
      {"IKYRDomainAuthenticationService", {3, {}}},
      {"IKYRSessionManagerService", {18, {}}},
      {"ISessionsUsageService", {4, {}}},
      {"IKYRMessagingService", {15, {}}},
      {"IMessageListenerService", {4, {2, 3}}},
      {"IConfigurationService", {27, {}}},
      {"IKYRStorageService", {22, {}}},
      {"IFileRetriever", {6, {}}},
      {"IKYRPublishingService", {17, {2, 8}}},
      {"IKYRPublishingServiceV2", {3, {2}}},
      {"IKYRPublishCallback", {5, {2, 3, 4}}},
      {"IMeteringService", {3, {2}}},
      {"IAccountInfoService", {3, {}}},
      {"IServiceStarterService", {4, {2, 3}}},
      {"ILaunchContainerCallback", {4, {2, 3}}},
      {"IObtainServiceUriCallback", {4, {2, 3}}},
      {"IDispatchable", {5, {4}}},
      {"IDispatchable2", {5, {3, 4}}},
      {"ISaveCallback", {3, {2}}},
      {"IVelmoKyrSession", {9, {}}},
  };
  std::set<std::string> described;
  for (const Interface& i : velmokyr::catalogue::interfaces()) {
    SCOPED_TRACE(i.name);
    described.insert(i.name);
    const auto it = expected.find(i.name);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(i.methods.size() + 2, it->second.first);
    std::set<int> oneway;
    for (const Method& m : i.methods)
      if (m.oneway) oneway.insert(m.id);
    EXPECT_EQ(oneway, it->second.second);
  }
  // Each described name was found in the table above, so equal sizes prove that no interface of
  // the table is absent from the description.
  EXPECT_EQ(described.size(), expected.size());

  // The second form of the project upload: the first form's nine parameters with the session type, a wide
  // text, inserted before the callback.
  const Method* first = nullptr;
  const Method* second = nullptr;
  for (const Interface& i : velmokyr::catalogue::interfaces()) {
    for (const Method& m : i.methods) {
      if (std::string(m.name) != "PublishProject") continue;
      (std::string(i.name) == "IKYRPublishingService" ? first : second) = &m;
    }
  }
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->params.size(), 9u);
  ASSERT_EQ(second->params.size(), 10u);
  EXPECT_STREQ(second->params[8].name, "sessionType");
  EXPECT_STREQ(second->params[8].kind, "wtext");
  // Positions 0 to 7 are the same in both forms; position 8 of the first form, the callback, is
  // compared with position 9 of the second, stepping over the inserted session type.
  for (size_t k = 0; k < 9; ++k) {
    EXPECT_STREQ(second->params[k < 8 ? k : 9].name, first->params[k].name);
    EXPECT_STREQ(second->params[k < 8 ? k : 9].kind, first->params[k].kind);
  }
}

}  // namespace
