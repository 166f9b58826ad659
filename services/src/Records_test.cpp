/*
 * Stores and loads the catalogue's records through the three packet protocols and compares them by
 * their dumped text. Most tests follow one pattern: fill a record with values unlike its defaults,
 * store or load it, then compare dumps, so a member that is skipped shows up as a difference. The
 * others pin the wire form itself: JSON key spelling, the binary layout of a default ticket, and
 * stored JSON text kept in fixture files. Several tests pick a protocol by its position in the
 * list from encodings().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "RecordTestSupport.h"
#include "testing/LogCapture.h"
#include "velmokyr/RecordCatalogue.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/client/Records.h"
#include "velmokyr/publishing/Records.h"
#include "velmokyr/server/Records.h"
#include "velmokyr/service/Records.h"

namespace {

using recordtest::dump;
using recordtest::fill;

struct Encoding {
  const char* name;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
};

// Builds new protocol objects on every call. The order matters, because tests take index 0 as
// binary, 1 as json and 2 as rapidjson.
std::vector<Encoding> encodings() {
  return {{"binary", Common::SmartPtr<DORVI::IPacketProtocol>(new BinaryEncoding::PacketProtocol(nullptr, 16384, ""))},
          {"json", Common::SmartPtr<DORVI::IPacketProtocol>(new JsonEncoding::PacketProtocol(nullptr, ""))},
          {"rapidjson", Common::SmartPtr<DORVI::IPacketProtocol>(new RapidJsonEncoding::PacketProtocol(nullptr, ""))}};
}

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Counts names up to the empty one that ends the table. A table without that entry would be read
// past its end.
size_t memberCount(const DORVI::IRecord& record) {
  size_t n = 0;
  for (const char** names = record.getMemberNames(); std::strlen(names[n]) != 0;) ++n;
  return n;
}

TEST(Records, EveryRecordRoundTripsInEveryEncoding) {
  const auto& types = velmokyr::recordTypes();
  ASSERT_FALSE(types.empty());
  for (const Encoding& encoding : encodings()) {
    for (const velmokyr::RecordType& type : types) {
      SCOPED_TRACE(std::string(encoding.name) + " " + type.name);
      auto filled = type.make();
      fill(*filled);
      const std::string defaults = dump(*type.make());
      // Makes sure that fill changed something; with a record left at its defaults, the
      // comparisons below would prove nothing.
      ASSERT_NE(dump(*filled), defaults);

      std::vector<unsigned char> bytes;
      encoding.protocol->storeRecord(filled.get(), bytes);
      auto back = type.make();
      // The target starts with defaults, so its filled values can only have come from the bytes.
      encoding.protocol->loadRecord(back.get(), bytes);
      EXPECT_EQ(dump(*back), dump(*filled));

      // Every member is overwritten by a load, lists shrink to what was read.
      bytes.clear();
      // back still holds the filled values here, so loading a default record has to reset each of
      // them, down to emptying the lists.
      encoding.protocol->storeRecord(type.make().get(), bytes);
      encoding.protocol->loadRecord(back.get(), bytes);
      EXPECT_EQ(dump(*back), defaults);
    }
  }
}

TEST(Records, CopiesAreDeepAndMemberTablesEndWithAnEmptyName) {
  for (const velmokyr::RecordType& type : velmokyr::recordTypes()) {
    SCOPED_TRACE(type.name);
    auto original = type.make();
    fill(*original);
    auto copy = type.copy(*original);
    const std::string before = dump(*original);
    EXPECT_EQ(dump(*copy), before);
    // A list or nested record shared between the two objects would change the original's dump as
    // well.
    fill(*copy);  // new values everywhere in the copy leave the original as it was
    EXPECT_EQ(dump(*original), before);
    // That the count ends at all also shows that the table has its closing empty name.
    EXPECT_GT(memberCount(*original), 0u);
  }
}

TEST(Records, SelfAssignmentChangesNothing) {
  velmokyr::authentication::KYRTicket ticket;
  fill(ticket);
  const std::string before = dump(ticket);
  // Assigning through a reference makes this a self-assignment that compilers do not warn about as
  // they may for a plain ticket = ticket.
  velmokyr::authentication::KYRTicket& same = ticket;
  ticket = same;
  EXPECT_EQ(dump(ticket), before);
}

// The member names are the JSON keys; these are the ones whose spelling breaks the pattern of their
// neighbours, and a peer reads nothing under another spelling.
TEST(Records, JsonKeysKeepTheirExactSpelling) {
  struct Case {
    const char* record;
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"velmokyr::authentication::KYRTicket",
       {"user", "dnsName", "groups", "sequenceNumber", "expiration", "useAD", "ticketHash", "apiKey", "mfa_required"}},
      {"velmokyr::authentication::KYREntInfo", {"max_users", "curr_users", "bucketPath", "isGroup"}},
      {"velmokyr::authentication::KYRAPIKeyInfo", {"api_key", "expiration_date", "permissions"}},
      {"velmokyr::authentication::DomainNegotationData", {"key", "responseMessage", "data", "ticket"}},
      {"tellum::DorviTelemetryContext", {"traceparent"}},
  };
  const auto& types = velmokyr::recordTypes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The names are C strings, so they are compared by content; == would compare addresses.
    auto type = std::find_if(types.begin(), types.end(), [&](const auto& t) { return std::strcmp(t.name, c.record) == 0; });
    // A record missing from the catalogue has to stop the test here, because the iterator is
    // dereferenced below.
    ASSERT_NE(type, types.end());
    for (const Encoding& encoding : encodings()) {
      // The binary form carries values without member names, so there is no key to look for.
      if (std::strcmp(encoding.name, "binary") == 0) continue;
      std::vector<unsigned char> bytes;
      encoding.protocol->storeRecord(type->make().get(), bytes);
      for (const char* key : c.keys) {
        // The quotes are part of the search, so "user" is not found inside "username". Default
        // records are enough, as only the keys matter.
        EXPECT_NE(text(bytes).find(std::string("\"") + key + "\""), std::string::npos) << encoding.name << " " << key;
      }
    }
  }
}

TEST(Records, DefaultTicketInBinaryIsTheZeroValuesInWireOrder) {
  std::vector<unsigned char> bytes;
  velmokyr::authentication::KYRTicket ticket;
  encodings()[0].protocol->storeRecord(&ticket, bytes);
  const std::vector<unsigned char> zero4(4, 0), zero8(8, 0), zero1(1, 0);
  std::vector<unsigned char> expected;
  // The user takes 4 + 8 + 8 = 20 bytes and the other members 46, which makes 66 zero bytes in
  // all. An empty string or list takes eight of them.
  for (const auto* part : {&zero4, &zero8, &zero8,  // user: entity, environment, username
                           &zero8, &zero8, &zero4, &zero8, &zero1, &zero8, &zero8, &zero1}) {
    expected.insert(expected.end(), part->begin(), part->end());
  }
  EXPECT_EQ(bytes, expected);
}

TEST(Records, AbsentJsonMembersReadAsDefaults) {
  for (const Encoding& encoding : encodings()) {
    if (std::strcmp(encoding.name, "binary") == 0) continue;
    SCOPED_TRACE(encoding.name);
    velmokyr::authentication::KYRUser user;
    // Filling first means that the defaults checked below must come from the load and not from a
    // fresh record.
    fill(user);
    const std::string json = R"({"username":"alice"})";
    encoding.protocol->loadRecord(&user, std::vector<unsigned char>(json.begin(), json.end()));
    EXPECT_EQ(user.entity, 0);
    EXPECT_EQ(user.environment, L"");
    EXPECT_EQ(user.username, L"alice");

    velmokyr::service::LaunchContainerSpec launch;
    fill(launch);
    // appConfig is left out as a whole, so a missing nested record has to reset its own members
    // too, including its lists.
    const std::string given = R"({"serviceId":"s","image":{"name":"n","tag":"t"}})";
    encoding.protocol->loadRecord(&launch, std::vector<unsigned char>(given.begin(), given.end()));
    EXPECT_EQ(launch.serviceId, L"s");
    EXPECT_EQ(launch.image.name, L"n");
    EXPECT_EQ(launch.image.tag, L"t");
    EXPECT_TRUE(launch.appConfig.argv.empty());
    EXPECT_TRUE(launch.appConfig.env.empty());
    EXPECT_EQ(launch.appConfig.listenPort, 0);
  }
}

TEST(Records, ConvenienceClassesWriteAsTheirBaseRecord) {
  velmokyr::authentication::KYRUser user;
  user.environment = L"env";
  user.username = L"alice";
  EXPECT_EQ(dump(KYRUserInit(L"env", L"alice")), dump(user));
  EXPECT_EQ(dump(KYRUserInit(std::wstring(L"env"), std::wstring(L"alice"))), dump(user));
  // A null pointer is taken as empty text, so both constructions must dump alike.
  EXPECT_EQ(dump(KYRUserInit(static_cast<const wchar_t*>(nullptr), L"alice")),
            dump(KYRUserInit(L"", L"alice")));

  velmokyr::authentication::KYRGroup group;
  group.environment = L"env";
  group.groupname = L"staff";
  EXPECT_EQ(dump(KYRGroupInit(L"env", L"staff")), dump(group));

  velmokyr::server::KeyValuePair pair;
  pair.key = L"k";
  pair.value = L"v";
  EXPECT_EQ(dump(KeyValuePairInit(L"k", L"v")), dump(pair));

  velmokyr::publishing::KYRVelmo velmo;
  velmo.name = L"2024";
  EXPECT_EQ(dump(KYRVelmoInit(L"2024")), dump(velmo));

  std::vector<unsigned char> bytes;
  KYRUserInit init(L"env", L"alice");
  encodings()[2].protocol->storeRecord(&init, bytes);
  // Index 2 is the rapidjson protocol. The derived class must write exactly the base record's
  // three members, in this order and with nothing added.
  EXPECT_NE(text(bytes).find(R"({"entity":0,"environment":"env","username":"alice"})"), std::string::npos)
      << text(bytes);
}

}  // namespace

namespace {

TEST(Records, ListsTakeTheCountReadAndUnreadableElementsHoldDefaults) {
  for (const Encoding& encoding : encodings()) {
    if (std::strcmp(encoding.name, "binary") == 0) continue;
    SCOPED_TRACE(encoding.name);
    velmokyr::authentication::KYREnvInfo env;
    fill(env);
    // Five elements are more than the JSON holds, so the list has to shrink to three. This relies
    // on fill leaving at least one element to copy.
    env.authorization.resize(5, env.authorization[0]);
    // The second element is a number where a record is expected. It still takes its place in the
    // list, so expected[1] keeps its defaults and the third element is not moved up.
    const std::string json = R"({"authorization":[{"entity":1},7,{"deny":true}]})";
    encoding.protocol->loadRecord(&env, std::vector<unsigned char>(json.begin(), json.end()));
    ASSERT_EQ(env.authorization.size(), 3u);
    velmokyr::authentication::KYREntityAuthorization expected[3];
    expected[0].entity = 1;
    expected[2].deny = true;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(dump(env.authorization[k]), dump(expected[k])) << k;
    EXPECT_EQ(env.name, L"");
  }
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A missing file is
// reported and gives empty text, so the caller's comparison fails too.
std::string readFixture(const char* name) {
  std::ifstream in(kyrtest::sourceDir() + "/services/src/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// These two records are also kept as "json" text outside any call (message bodies, launch files), so their
// text must not change from one build to the next.
TEST(Records, StoredJsonTextOfMessageBodiesAndLaunchRecordsIsStable) {
  velmokyr::client::ClientRequest request;
  request.methodId = 2;
  // The non-ASCII letter also pins how such characters are written in the stored text.
  request.identifier = L"run \u00e4";
  request.arguments.resize(1);
  request.arguments[0].dataType = 3;
  request.arguments[0].dimension = 1;
  request.arguments[0].domainSet = {L"i"};
  request.arguments[0].card = 2;
  request.arguments[0].tuple.resize(2);
  request.arguments[0].tuple[0].index = {L"a"};
  request.arguments[0].tuple[1].index = {L"b"};
  // Both numbers are exact in binary floating point, so their text does not depend on rounding.
  request.arguments[0].doubleValue = {1.5, -2.0};
  request.type = 1;
  request.timeOut = 60000;
  request.ack.reference = 7;
  request.ack.ackQueue = L"q1";
  request.content.errorMessage = L"none";

  velmokyr::service::LaunchContainerSpec launch;
  launch.serviceId = L"solver";
  launch.image.name = L"registry.example/solver";
  launch.image.tag = L"1.2";
  launch.appConfig.argv = {L"--port", L"8080"};
  launch.appConfig.env.resize(1);
  launch.appConfig.env[0].name = L"MODE";
  launch.appConfig.env[0].value = L"batch";
  launch.appConfig.listenPort = 8080;

  // The copy keeps its protocol alive after the temporary list is destroyed.
  const Encoding json = encodings()[1];
  struct Case {
    const char* fixture;
    DORVI::IRecord* record;
    // Holds a fresh record of the matching concrete type, so that one loop can load either
    // fixture.
    std::shared_ptr<DORVI::IRecord> empty;
  };
  const Case cases[] = {{"ClientRequest.json", &request, std::make_shared<velmokyr::client::ClientRequest>()},
                        {"LaunchContainer.json", &launch, std::make_shared<velmokyr::service::LaunchContainerSpec>()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::vector<unsigned char> bytes;
    json.protocol->storeRecord(c.record, bytes);
    const std::string stored = readFixture(c.fixture);
    // Compared byte for byte, so even a change in spacing or key order fails.
    EXPECT_EQ(text(bytes), stored);
    // Loads the fixture and not the bytes just written, which shows that text stored earlier can
    // still be read.
    json.protocol->loadRecord(c.empty.get(), std::vector<unsigned char>(stored.begin(), stored.end()));
    EXPECT_EQ(dump(*c.empty), dump(*c.record));
  }
}

}  // namespace
