#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "DORVI/Exception.h"
#include "Catalogue.h"
#include "StandInTestSupport.h"
#include "State.h"
#include "velmokyr/publishing/Services.h"
#include "testing/LogCapture.h"

namespace {

using namespace standintest;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::publishing::IKYRPublishingService;
using velmokyr::publishing::KYRProject;
using velmokyr::publishing::KYRPublishingServiceStub;
using velmokyr::storage::IFileRetriever;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Archives made with the real 7z from small files written for the run.
struct Archives {
  Archives() {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before 7zz reads them.
    std::ofstream(dir.file("main.vmp")) << "model main\n";
    std::ofstream(dir.file("data.txt")) << std::string(200000, 'x');
    std::ofstream(dir.file("engine.bin")) << "engine release 25.1.2\n";
    // The && chain stops at the first failing command, so status 0 means both archives were made.
    // Their names must match the "archive" values seeded in options().
    made = shell("cd '" + dir.path() + "' && 7zz a -bd app.7z main.vmp data.txt >/dev/null 2>&1 && " +
                 "7zz a -bd velmo-25.1.2.7z engine.bin >/dev/null 2>&1") == 0;
  }
  kyrstandin::Options options() const {
    kyrstandin::Options options = fixtureOptions();
    options.archiveFolder = dir.path();
    // The application below refers to the release by this name, 25.1.2, and not by the archive's
    // file name.
    options.seed["velmoReleases"] = {{{"name", "25.1.2"}, {"serviceName", "velmo"}, {"archive", "velmo-25.1.2.7z"}}};
    options.seed["applications"] = {{{"name", "demo"},
                                     {"version", "1.0"},
                                     {"description", "the demo application"},
                                     {"velmo", "25.1.2"},
                                     {"archive", "app.7z"},
                                     {"arguments", "--fast"},
                                     {"attributes", {{"owner", "alice"}}},
                                     {"limits", {{"memory", 2048}, {"cpu", 2}}},
                                     {"authorization", {{{"entity", 42}, {"authorization", 7}}}}}};
    return options;
  }
  kyrtest::TempDir dir;
  bool made = false;
};

// A client finds the seeded application and its release, and fetches both archives through storage, byte
// for byte, as 7-Zip reads them.
TEST(PublishingServices, SeededArchivesComeBackWhole) {
  Archives archives;
  ASSERT_TRUE(archives.made);
  kyrstandin::StandIn standIn(archives.options());
  Client client(standIn.uri());
  const KYRTicket ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  auto publishing = velmokyr::bindService<KYRPublishingServiceStub>(*client.objects);
  ASSERT_TRUE(publishing);
  const auto applications = publishing->RetrieveProjectList(ticket);
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0].project.name, L"demo");
  // An application's entry embeds the whole release entry, and the release's name sits one level
  // deeper in that.
  EXPECT_EQ(applications[0].velmo.velmo.name, L"25.1.2");
  ASSERT_EQ(applications[0].attributes.size(), 1u);
  EXPECT_EQ(applications[0].attributes[0].value, L"alice");

  const auto setup = publishing->GetClientRunDetails(ticket, project(L"demo", L"1.0"));
  EXPECT_EQ(setup.projectFileID, applications[0].storedID);
  EXPECT_EQ(setup.velmoVersion, L"25.1.2");
  EXPECT_EQ(setup.projectArguments, L"--fast");
  EXPECT_EQ(publishing->GetLimits(ticket, project(L"demo", L"1.0"), 0).memory, 2048);
  EXPECT_EQ(publishing->GetVelmoVersionInfo(ticket, applications[0].velmo.velmo).storedID, setup.velmoVersionID);

  auto storage = client.storage();
  struct Fetch {
    std::wstring id;
    const char* file;
    const char* entry;
  };
  for (const Fetch& fetch : {Fetch{setup.projectFileID, "app.7z", "main.vmp"},
                             Fetch{setup.velmoVersionID, "velmo-25.1.2.7z", "engine.bin"}}) {
    Common::SmartPtr<IFileRetriever> download = storage->GetObjectVersion(ticket, fetch.id.c_str());
    ASSERT_TRUE(download) << fetch.file;
    const std::string copy = archives.dir.file(std::string("copy-") + fetch.file);
    std::ofstream(copy, std::ios::binary) << pull(*download);
    EXPECT_EQ(readFile(copy), readFile(archives.dir.file(fetch.file))) << fetch.file;
    // A pipeline's status is that of its last command, so 0 means grep found the entry's name in
    // the listing.
    EXPECT_EQ(shell("7zz l '" + copy + "' | grep -q " + fetch.entry), 0) << fetch.file;
  }

  try {
    publishing->GetProjectInfo(ticket, project(L"demo", L"2.0"));
    ADD_FAILURE() << "an unknown application was found";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), kyrstandin::Catalogue::kNoSuchEntry);
  }
  try {
    publishing->RetrieveProjectList(KYRTicket());
    ADD_FAILURE() << "a missing ticket was accepted";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), kyrstandin::State::kTicketRefused);
  }
}

// The client's end of a publication. The callbacks for an error or a completion set the outcome
// through finish(), and wait() blocks the test until one is there; the mutex guards outcome_
// between the two threads.
class Progress : public velmokyr::publishing::KYRPublishCallbackSkeleton {
public:
  void onProgress(const wchar_t*) override {}
  void onError(const wchar_t* message) override { finish(std::wstring(L"error: ") + message); }
  void onComplete(const wchar_t* message, const velmokyr::publishing::KYRPublishingInfo& info) override {
    // Written before finish() takes the lock, so a test that reads storedID after wait() returned
    // an outcome sees this value without locking.
    storedID = info.project.storedID;
    finish(message);
  }
  // The outcome, or "" when none came within the bound.
  std::wstring wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep and after each wake-up, so an outcome that is
    // already there returns at once and a spurious wake-up does not end the wait.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !outcome_.empty(); });
    return outcome_;
  }
  std::wstring storedID;

private:
  // An empty outcome stands for none, so the text passed in has to be non-empty to end the wait. A
  // later outcome replaces an earlier one.
  void finish(std::wstring outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::move(outcome);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::wstring outcome_;
};

// Publishing an application pulls the client's 7z archive, reports completion with the new entry, and the
// application is then listed and its archive fetched back whole; a refused ticket, and a user without the
// write right on the application it would replace, are reported as errors. A release is published likewise.
TEST(PublishingServices, PublishedApplicationIsListedAndFetched) {
  Archives archives;
  ASSERT_TRUE(archives.made);
  kyrstandin::StandIn standIn(archives.options());
  Client client(standIn.uri());
  const KYRTicket ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  auto publishing = velmokyr::bindService<KYRPublishingServiceStub>(*client.objects);
  ASSERT_TRUE(publishing);
  const std::string content = readFile(archives.dir.file("app.7z"));

  struct Case {
    const char* name;
    KYRTicket ticket;
    KYRProject project;
    bool published;
  };
  // Alice's live ticket with nothing but the hash changed, so a refusal can only come from the
  // hash.
  KYRTicket refused = ticket;
  refused.ticketHash = L"seeded-expired";
  const KYRTicket bob = client.authentication()->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  for (const Case& c : {Case{"live", ticket, project(L"fresh", L"0.1"), true},
                        Case{"refused", refused, project(L"fresh", L"0.1"), false},
                        Case{"over alice's application", bob, project(L"demo", L"1.0"), false}}) {
    Common::SmartPtr<MemoryRetriever> upload(new MemoryRetriever(content, L"app.7z"));
    Common::SmartPtr<Progress> progress(new Progress);
    // The server calls back into both objects, to pull the archive and to report, so they are
    // activated before the call that hands them over.
    client.core->activate(upload.get(), __FILE__, __LINE__);
    client.core->activate(progress.get(), __FILE__, __LINE__);
    velmokyr::publishing::PublishAction action;
    action.type = L"publish";
    publishing->PublishProject(c.ticket, c.project, L"new", upload.get(), L"25.1.2", {}, action, L"", progress.get());
    // The result comes through the callback and not from PublishProject, so the objects stay
    // active until the outcome is in.
    const std::wstring outcome = progress->wait();
    client.core->deactivate(upload.get());
    client.core->deactivate(progress.get());
    if (!c.published) {
      // rfind with position 0 matches only at the start. An outcome that never came is empty,
      // gives npos and fails here too, so silence is not taken for a refusal.
      EXPECT_EQ(outcome.rfind(L"error: ", 0), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(outcome, L"published") << c.name;
    const auto entry = publishing->GetProjectInfo(ticket, project(L"fresh", L"0.1"));
    EXPECT_EQ(entry.storedID, progress->storedID);
    EXPECT_EQ(entry.velmo.velmo.name, L"25.1.2");
    Common::SmartPtr<IFileRetriever> download = client.storage()->GetObjectVersion(ticket, entry.storedID.c_str());
    ASSERT_TRUE(download);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
    EXPECT_TRUE(pull(*download) == content);
  }
  // Böb's refused publication must have left alice's entry in place. The two listed are demo and
  // fresh 0.1.
  EXPECT_EQ(publishing->GetProjectInfo(ticket, project(L"demo", L"1.0")).description, L"the demo application");
  EXPECT_EQ(publishing->RetrieveProjectList(ticket).size(), 2u);

  // A release is published the same way and named after its archive.
  const std::string release = readFile(archives.dir.file("velmo-25.1.2.7z"));
  // The bytes are those of the 25.1.2 archive and only the file name says 26.0.0. The entry is
  // looked up below as velmo-26.0.0, the file name without .7z.
  Common::SmartPtr<MemoryRetriever> upload(new MemoryRetriever(release, L"velmo-26.0.0.7z"));
  Common::SmartPtr<Progress> progress(new Progress);
  client.core->activate(upload.get(), __FILE__, __LINE__);
  client.core->activate(progress.get(), __FILE__, __LINE__);
  publishing->PublishVelmoVersion(ticket, upload.get(), progress.get());
  EXPECT_EQ(progress->wait(), L"published");
  client.core->deactivate(upload.get());
  client.core->deactivate(progress.get());
  velmokyr::publishing::KYRVelmo published;
  published.name = L"velmo-26.0.0";
  const auto entry = publishing->GetVelmoVersionInfo(ticket, published);
  Common::SmartPtr<IFileRetriever> download = client.storage()->GetObjectVersion(ticket, entry.storedID.c_str());
  ASSERT_TRUE(download);
  EXPECT_TRUE(pull(*download) == release);
  EXPECT_EQ(publishing->RetrieveVelmoList(ticket).size(), 2u);
  // The result is the number removed: 1 the first time, then 0, since deleting an absent
  // application is no error, unlike asking for its details.
  EXPECT_EQ(publishing->DeleteProject(ticket, project(L"fresh", L"0.1")), 1);
  EXPECT_EQ(publishing->DeleteProject(ticket, project(L"fresh", L"0.1")), 0);
}

// A fixture naming an archive outside its folder, or one that is missing, does not start.
TEST(PublishingServices, RefusesArchivesItCannotRead) {
  Archives archives;
  // The first name climbs out of the archive folder, the second is absolute, and the third stays
  // inside but has no file.
  for (const char* name : {"../app.7z", "/etc/passwd", "missing.7z"}) {
    kyrstandin::Options options = archives.options();
    options.seed["applications"][0]["archive"] = name;
    EXPECT_THROW(kyrstandin::StandIn standIn(options), std::invalid_argument) << name;
  }
}

// The owner's changes to releases and applications: each update replaces what it names and keeps the rest,
// an application's category only changes when the caller asks for it, and unknown entries are refused
// without a change. Releases no application uses are removed together.
TEST(PublishingServices, UpdatesReplaceWhatTheyNameAndKeepTheRest) {
  kyrstandin::Options options = fixtureOptions();
  options.seed["velmoReleases"] = {
      {{"name", "25.1.2"}, {"architecture", "x64"}, {"clientStoredID", "client-25"},
       {"authorization", {{{"entity", 42}, {"authorization", 7}}}}},
      {{"name", "24.0"}},
      {{"name", "23.0"}}};
  // demo has no access list, so any signed-in user may change it, and it starts on 25.1.2, leaving
  // 24.0 and 23.0 unused.
  options.seed["applications"] = {{{"name", "demo"},
                                   {"version", "1.0"},
                                   {"description", "the demo"},
                                   {"velmo", "25.1.2"},
                                   {"attributes", {{"owner", "alice"}}},
                                   {"category", {{"id", "c1"}, {"value", "Planning"}}}}};
  kyrstandin::StandIn standIn(options);
  Client client(standIn.uri());
  const KYRTicket ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  auto publishing = velmokyr::bindService<KYRPublishingServiceStub>(*client.objects);
  ASSERT_TRUE(publishing);
  // Gives the error code of a UserException and 0 when the call returns; any other exception
  // escapes and fails the test.
  const auto code = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const DORVI::UserException& e) {
      return e.getErrorCode();
    }
    return 0;
  };

  velmokyr::publishing::KYRVelmo release;
  release.name = L"25.1.2";
  KYREntityAuthorization owner;
  owner.entity = 42;
  owner.authorization = 7;
  KYREntityAuthorization denied;
  denied.entity = 12;
  denied.authorization = 3;
  denied.deny = true;
  // The list passed here replaces the seeded one, so owner is repeated in it: without it alice
  // would lose her rights on 25.1.2, and the removal further down needs them.
  const auto updated = publishing->UpdateVelmoVersionInfo(ticket, release, L"patched", {owner, denied});
  EXPECT_EQ(updated.description, L"patched");
  const auto read = publishing->GetVelmoVersionInfo(ticket, release);
  EXPECT_EQ(read.description, L"patched");
  EXPECT_EQ(read.clientStoredID, L"client-25");
  EXPECT_EQ(read.architecture, L"x64");
  ASSERT_EQ(read.authorization.size(), 2u);
  EXPECT_TRUE(read.authorization[1].deny);
  // The application's view of its release must show the change too, not a copy from before it.
  EXPECT_EQ(publishing->GetProjectInfo(ticket, project(L"demo", L"1.0")).velmo.description, L"patched");

  velmokyr::server::KeyValuePair pair;
  pair.key = L"region";
  pair.value = L"north";
  // An empty description is a value like others and replaces "the demo", and the one pair passed
  // replaces the seeded owner attribute. The category stays because a marker value asks for that.
  auto entry = publishing->UpdateProjectInfo(ticket, project(L"demo", L"1.0"), L"", L"24.0", {pair}, {},
                                             kyrstandin::Catalogue::kKeepCategory);
  EXPECT_EQ(entry.description, L"");
  EXPECT_EQ(entry.velmo.velmo.name, L"24.0");
  ASSERT_EQ(entry.attributes.size(), 1u);
  EXPECT_EQ(entry.attributes[0].key, L"region");
  EXPECT_TRUE(entry.authorization.empty());
  EXPECT_EQ(entry.category.id, L"c1");
  EXPECT_EQ(entry.category.value, L"Planning");
  EXPECT_EQ(entry.existing, 1);
  entry = publishing->UpdateProjectInfo(ticket, project(L"demo", L"1.0"), L"d", L"24.0", {}, {}, L"c2");
  EXPECT_EQ(entry.category.id, L"c2");

  EXPECT_EQ(code([&] { publishing->UpdateProjectInfo(ticket, project(L"demo", L"9"), L"", L"24.0", {}, {}, L""); }),
            kyrstandin::Catalogue::kNoSuchEntry);
  EXPECT_EQ(code([&] { publishing->UpdateProjectInfo(ticket, project(L"demo", L"1.0"), L"x", L"22.0", {}, {}, L""); }),
            kyrstandin::Catalogue::kNoSuchEntry);
  // "d" comes from the last update that succeeded; the one naming the unknown release 22.0 carried
  // "x" and must have changed nothing.
  EXPECT_EQ(publishing->GetProjectInfo(ticket, project(L"demo", L"1.0")).description, L"d");
  release.name = L"22.0";
  EXPECT_EQ(code([&] { publishing->UpdateVelmoVersionInfo(ticket, release, L"x", {}); }),
            kyrstandin::Catalogue::kNoSuchEntry);
  EXPECT_EQ(code([&] { publishing->DeleteUnusedVelmoVersions(KYRTicket()); }), kyrstandin::State::kTicketRefused);

  // demo now uses 24.0: the two others go.
  EXPECT_EQ(publishing->DeleteUnusedVelmoVersions(ticket), 2);
  const auto left = publishing->RetrieveVelmoList(ticket);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].velmo.name, L"24.0");
  EXPECT_EQ(publishing->DeleteUnusedVelmoVersions(ticket), 0);

  // The journal holds what the updates were sent.
  nlohmann::json sent;
  // The last match wins. It is the refused update to 22.0, so this also shows that a call's
  // arguments are journalled when the call fails.
  for (const auto& e : standIn.journal().entries()) {
    if (e.value("method", "") == "UpdateProjectInfo") sent = e["arguments"];
  }
  EXPECT_EQ(sent["velmoVersionId"], "22.0");
  EXPECT_EQ(sent["categoryId"], "");
  // Cleared so that a missing entry shows as null instead of the previous arguments. The loop
  // stops at the first match, because the later UpdateVelmoVersionInfo was the refused one with an
  // empty list.
  sent = nlohmann::json();
  for (const auto& e : standIn.journal().entries()) {
    if (e.value("method", "") == "UpdateVelmoVersionInfo") {
      sent = e["arguments"];
      break;
    }
  }
  EXPECT_EQ(sent["auth"], nlohmann::json::parse(R"([{"entity": 42, "authorization": 7, "deny": false},
                                                      {"entity": 12, "authorization": 3, "deny": true}])"));
}

// A change to a release or an application needs the caller's right on its access list (write to update or
// replace, delete to remove), judged by the user the server issued the ticket to; an entry without a list is
// open to every signed-in user. A refused change leaves the entry as it was.
TEST(PublishingServices, ChangesNeedTheEntrysRights) {
  // alice is entity 42 in group 10, böb entity 43 in no group.
  const nlohmann::json kOnlyAlice = {{{"entity", 42}, {"authorization", 7}}};
  kyrstandin::Options options = fixtureOptions();
  // Rights add up as bits. For böb, 4 alone permits neither update nor delete, 2 alone permits the
  // update only, and 7 with 2 denied still permits the delete, so delete rests on the 1 in 7 = 4 +
  // 2 + 1.
  options.seed["velmoReleases"] = {
      {{"name", "alices"}, {"description", "kept"}, {"authorization", kOnlyAlice}},
      {{"name", "readable"}, {"description", "kept"}, {"authorization", {{{"entity", 43}, {"authorization", 4}}}}},
      {{"name", "writable"}, {"description", "kept"}, {"authorization", {{{"entity", 43}, {"authorization", 2}}}}},
      {{"name", "denied"},
       {"description", "kept"},
       {"authorization",
        {{{"entity", 43}, {"authorization", 7}}, {{"entity", 43}, {"authorization", 2}, {"deny", true}}}}},
      {{"name", "open"}, {"description", "kept"}}};
  // By using open, demo keeps that release out of the unused ones, which matters below because
  // open has no access list and böb could otherwise remove it.
  options.seed["applications"] = {
      {{"name", "demo"}, {"version", "1.0"}, {"description", "kept"}, {"velmo", "open"},
       {"authorization", kOnlyAlice}}};
  kyrstandin::StandIn standIn(options);
  Client client(standIn.uri());
  auto authentication = client.authentication();
  const KYRTicket alice = authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  const KYRTicket bob = authentication->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  // böb's own ticket claiming to be alice's user and groups.
  KYRTicket forged = bob;
  // The hash stays böb's and is live, so the call gets past the ticket check and fails on rights
  // with 403, not as a refused ticket.
  forged.user = alice.user;
  forged.groups = alice.groups;
  auto publishing = velmokyr::bindService<KYRPublishingServiceStub>(*client.objects);
  ASSERT_TRUE(publishing);
  const auto velmo = [](const wchar_t* name) {
    velmokyr::publishing::KYRVelmo v;
    v.name = name;
    return v;
  };
  // The lambdas only capture; each call is made in the loop below, where its exception is turned
  // into a code.
  const struct {
    const char* name;
    std::function<void()> change;
    int code;  // 0: allowed
  } cases[] = {
      {"update of alice's release", [&] { publishing->UpdateVelmoVersionInfo(bob, velmo(L"alices"), L"x", {}); }, 403},
      {"with a forged user", [&] { publishing->UpdateVelmoVersionInfo(forged, velmo(L"alices"), L"x", {}); }, 403},
      {"delete of alice's release", [&] { publishing->DeleteVelmoVersion(bob, velmo(L"alices")); }, 403},
      {"update with read only", [&] { publishing->UpdateVelmoVersionInfo(bob, velmo(L"readable"), L"x", {}); }, 403},
      {"delete with write only", [&] { publishing->DeleteVelmoVersion(bob, velmo(L"writable")); }, 403},
      {"update with write denied", [&] { publishing->UpdateVelmoVersionInfo(bob, velmo(L"denied"), L"x", {}); }, 403},
      {"update of alice's application",
       [&] { publishing->UpdateProjectInfo(bob, project(L"demo", L"1.0"), L"x", L"open", {}, {}, L""); }, 403},
      {"delete of alice's application", [&] { publishing->DeleteProject(bob, project(L"demo", L"1.0")); }, 403},
      {"a ticket that is not live", [&] { publishing->UpdateVelmoVersionInfo(KYRTicket(), velmo(L"open"), L"x", {}); },
       kyrstandin::State::kTicketRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(userErrorOf(c.change), c.code);
  }
  for (const auto& entry : publishing->RetrieveVelmoList(alice)) EXPECT_EQ(entry.description, L"kept");
  EXPECT_EQ(publishing->GetProjectInfo(alice, project(L"demo", L"1.0")).description, L"kept");

  // What böb may do: update where he may write (an empty list opens the entry), and remove the unused
  // releases he may delete, the others staying; the owner removes her own.
  EXPECT_EQ(publishing->UpdateVelmoVersionInfo(bob, velmo(L"writable"), L"changed", {}).description, L"changed");
  EXPECT_EQ(publishing->DeleteUnusedVelmoVersions(bob), 2);  // writable and denied (delete is not denied)
  std::vector<std::wstring> left;
  for (const auto& entry : publishing->RetrieveVelmoList(alice)) left.push_back(entry.velmo.name);
  // alices and readable stay because böb has no delete right on them, and open because demo uses
  // it; releases he may not delete are skipped without an error.
  EXPECT_EQ(left, (std::vector<std::wstring>{L"alices", L"readable", L"open"}));
  EXPECT_EQ(publishing->DeleteVelmoVersion(alice, velmo(L"alices")), 1);
  EXPECT_EQ(publishing->DeleteProject(alice, project(L"demo", L"1.0")), 1);
}

}  // namespace
