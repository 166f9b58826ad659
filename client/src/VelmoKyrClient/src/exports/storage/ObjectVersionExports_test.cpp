// The object version exports that move no file, driven through the stand-in modelling system against the
// stand-in KYR server process over the fixture bucket "rights" (alice may write b-group and delete a-own and
// g-own-environment-deny).

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ClientTestSupport.h"
#include "KYRCommon/LastError.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// Runs the exports on the bucket whose objects each have their own list. exists asks through the
// library itself, so a deletion is judged by what a model would see afterwards.
class ObjectVersionTest : public SignedInTest {
protected:
  ObjectVersionTest() : SignedInTest(effectiveRightsFile()) {}
  int exists(const std::string& path) {
    std::vector<int> outs;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(1, host().call("KYRS_ExistsObject", {text(path), intOut()}, &outs));
    // -1 is neither of the answers the tests compare with, so a call that gave no output cannot
    // pass as "exists" or "does not exist".
    return outs.empty() ? -1 : outs[0];
  }
};

TEST_F(ObjectVersionTest, UpdateReplacesTheListKeepingTheOwnersRights) {
  // In "#3+10" the 3 is the rights and the 10 the entity they go to, here alice's group. Her own
  // entry is left out of the text so that the library has to add it.
  ASSERT_EQ(1, host().call("KYRS_UpdateObject", {text("rights"), text("/"), text("b-group"), text("#3+10")}));
  const nlohmann::json sent = calls("UpdateObject").back()["arguments"];
  EXPECT_EQ(nlohmann::json({"rights"}), sent["path"]);
  EXPECT_EQ("b-group", sent["label"]);
  EXPECT_EQ(nlohmann::json({{{"entity", 10}, {"authorization", 3}, {"deny", false}},
                            {{"entity", 42}, {"authorization", 7}, {"deny", false}}}),
            sent["auth"]);
  // Asked again through the server to show that the new list took effect: the group's 3 and the
  // added 7 of her own combine to 7, where the fixture's list had given her 6.
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("b-group"), number(0),
                                                           number(0), intOut(), intOut(), number(0)},
                           &outs));
  EXPECT_EQ((std::vector<int>{1, 7}), outs);
}

TEST_F(ObjectVersionTest, DeletingOneVersionOrAllReachesTheServer) {
  // The id of a version is made by the server, so the test first reads it from the object's
  // information.
  const int last = host().defineString("last", "");
  ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("a-own"), number(0),
                                                           number(0), intOut(), intOut(), number(last)}));
  const std::string version = host().stringValue(last);
  ASSERT_FALSE(version.empty());
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectVersion", {text(version)}));
  EXPECT_EQ(nlohmann::json({version}), calls("DeleteObjectVersion").back()["arguments"]["id"]);

  // Without this check the 0 expected after the deletion would also be met by an object that was
  // never there.
  ASSERT_EQ(1, exists("rights/g-own-environment-deny"));
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectAllVersions", {text("rights"), text("/"), text("g-own-environment-deny")}));
  EXPECT_EQ(0, exists("rights/g-own-environment-deny"));
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(ObjectVersionTest, MissingArgumentsAndRefusalsAreRecorded) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    int code;
    std::string text;
  };
  // Each row breaks one argument and leaves the others usable, so the recorded text has to name
  // the broken one. In "#7+4x2" it is the letter inside the entity number.
  const Case cases[] = {
      {"KYRS_DeleteObjectVersion", {text("")}, 2000, "Argument versionID with invalid value [error 2000]."},
      {"KYRS_DeleteObjectAllVersions", {text(""), text("/"), text("x")}, 2000,
       "Argument path with invalid value [error 2000]."},
      {"KYRS_DeleteObjectAllVersions", {text("rights"), text("/"), text("")}, 2000,
       "Argument label with invalid value [error 2000]."},
      {"KYRS_UpdateObject", {text("rights"), text("/"), text(""), text("")}, 2000,
       "Argument label with invalid value [error 2000]."},
      {"KYRS_UpdateObject", {text("rights"), text("/"), text("a-own"), text("#7+4x2")}, 2000,
       "Argument authorization with invalid value [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    EXPECT_EQ(std::make_pair(c.code, c.text), lastError());
  }
  // These counts show that the rows were refused in the client. They have to stand before the last
  // call of the test, which does reach the server as an UpdateObject.
  EXPECT_TRUE(calls("DeleteObjectVersion").empty());
  EXPECT_TRUE(calls("DeleteObjectAllVersions").empty());
  EXPECT_TRUE(calls("UpdateObject").empty());
  // The store refuses alice a write on an object whose list gives her read and delete only.
  EXPECT_EQ(0, host().call("KYRS_UpdateObject", {text("rights"), text("/"), text("a-own"), text("")}));
  // Only the code is compared, as the wording of this refusal is the server's.
  EXPECT_EQ(403, lastError().first);
}

}  // namespace

// The exports that move files, against the stand-in's fixture bucket "private", which is alice's.
namespace {

using namespace clienttest;

// One MiB, the piece in which the transfer moves a file. The size cases below are built on it and
// would no longer sit on the edge of a piece if the two differed.
constexpr size_t kVersionChunk = 1048576;

// Random bytes from a fixed seed, written in blocks so that a large file needs no more than a block.
void writeRandom(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(kVersionChunk);
  // Mixing in the size gives files of different sizes different bytes, while the same size gives
  // the same file on each run. The state must not be zero, or the steps below would yield zeros
  // for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ bytes;
  for (size_t left = bytes; left > 0;) {
    for (char& b : block) {
      // One xorshift step per byte, of which the lowest eight bits are kept. It is cheap enough
      // for hundreds of megabytes and leaves no repeated blocks that could hide pieces written in
      // the wrong order.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<char>(state);
    }
    // The last block is cut to what is left: 1048577 bytes are written as 1048576 and then 1. For
    // a size of 0 the loop never runs, yet opening the stream has already created the empty file.
    const size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // This text can never equal a digest, which is 64 hexadecimal digits.
  if (!in) return "no file";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> block(kVersionChunk);
  // The read that meets the end of the file fails but still reports its bytes through gcount, so
  // they are hashed before the loop stops. A file of exactly one block takes a second read of 0
  // bytes, which adds nothing.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two digits and the terminator that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The process's peak resident memory in KiB since the last resetPeak.
long peakKiB() {
  // VmHWM is the kernel's high-water mark of resident memory. The label is six characters long,
  // and stol skips the blanks after it and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// The memory resident right now, used as the base from which the growth during a transfer is
// measured.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// On Linux, writing 5 to clear_refs sets the peak back to the present resident size. The temporary
// stream is closed before the function returns, so the reset is in force for whatever the caller
// does next.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Gives the file tests an upload in one call. put leaves the handle of its output in versionID and
// id reads the text behind it, so id speaks of the latest put only; a test that needs an earlier
// id has to copy it before uploading again.
class FileVersionTest : public SignedInTest {
protected:
  int put(const std::string& label, const std::string& local, const std::string& authorization = "") {
    // Every upload gets a string with a name of its own, versionID1, versionID2 and so on. It
    // starts as "stale" so that an output the library never wrote can be told from one it emptied.
    versionID = host().defineString("versionID" + std::to_string(++outputs), "stale");
    return host().call("KYRS_PutObjectVersion",
                       {text("private"), text(";"), text(label), text(local), text(authorization), number(versionID)});
  }
  std::string id() { return host().stringValue(versionID); }
  int versionID = 0;
  int outputs = 0;
};

// Sizes around the chunk and a large random file go up and come down byte-identical, while the library holds
// about one chunk of the file at a time.
TEST_F(FileVersionTest, FilesOfEverySizeComeBackByteIdentical) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer builds check every byte the transfer touches, many times slower: the large case there
  // stays at 16 MiB, which still takes sixteen chunks each way (200 MiB under ThreadSanitizer on a busy
  // machine outlasted the call's time-out).
  const size_t large = size_t{16} << 20;
#else
  // 209715200 bytes, two hundred chunks: a library that held the whole file would go far over the
  // bound checked below.
  const size_t large = size_t{200} << 20;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer's quarantine keeps freed chunks from being used again, and ThreadSanitizer's shadow of
  // every byte touched counts as resident (a 1 MiB file's chunk there grows the peak by 16 MiB against
  // 2 MiB in the plain build): no memory bound there.
  const bool boundMemory = false;
#else
  const bool boundMemory = true;
#endif
  // No chunk at all, exactly one, one with a single byte left over, and many.
  for (const size_t bytes : {size_t{0}, kVersionChunk, kVersionChunk + 1, large}) {
    SCOPED_TRACE(bytes);
    const std::string up = temp.file("up.bin");
    const std::string down = temp.file("down.bin");
    writeRandom(up, bytes);
    // The order matters: the base is read after the file is written, the peak is reset just before
    // the transfer and read just after it, so neither making nor hashing the files counts.
    const long before = residentKiB();
    ASSERT_TRUE(resetPeak());
    ASSERT_EQ(1, put("sized", up));
    ASSERT_EQ(1, host().call("KYRS_GetObjectVersionDirect", {text(id()), text(down)}));
    const long grew = peakKiB() - before;
    EXPECT_EQ(sha256Of(up), sha256Of(down));
    // Besides the digests the length is compared with the size asked for, which also catches a
    // source file that was written short.
    EXPECT_EQ(bytes, std::filesystem::file_size(down));
    // A few chunks on either side (the served chunk, the copy on the wire, the one being written).
    if (boundMemory) {
      // Both sides of the comparison are in KiB, so the bound is 16 MiB.
      EXPECT_LT(grew, 16 * 1024) << "KiB above the resident memory before the transfer";
    }
    // The next size uses the same names again, so files and version are removed to let it start
    // from nothing and keep the disk from filling.
    std::filesystem::remove(up);
    std::filesystem::remove(down);
    ASSERT_EQ(1, host().call("KYRS_DeleteObjectVersion", {text(id())}));
  }
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(FileVersionTest, PutStoresTheFileUnderItsNameAndGetWritesItIntoTheFolder) {
  // The unnamed stream is closed at the end of the statement, so the content is on disk before the
  // upload opens the file.
  std::ofstream(temp.file("model.dat")) << "model one";
  ASSERT_EQ(1, put("case", temp.file("model.dat")));
  const nlohmann::json sent = calls("PutObjectVersion").back()["arguments"];
  EXPECT_EQ(nlohmann::json({"private"}), sent["path"]);  // the separator ";" splits nothing
  EXPECT_EQ("model.dat", sent["fileName"]);
  EXPECT_EQ(nlohmann::json({{{"entity", 42}, {"authorization", 7}, {"deny", false}}}), sent["auth"]);

  const int fileName = host().defineString("fileName", "stale");
  std::filesystem::create_directory(temp.file("out"));
  // The folder is given with a slash at its end, and the file must still land directly inside it.
  ASSERT_EQ(1, host().call("KYRS_GetObjectVersion", {text(id()), text(temp.file("out") + "/"), number(fileName)}));
  EXPECT_EQ("model.dat", host().stringValue(fileName));
  std::ifstream in(temp.file("out/model.dat"));
  EXPECT_EQ("model one", std::string(std::istreambuf_iterator<char>(in), {}));

  // Into an existing file the direct download replaces what it held.
  std::ofstream(temp.file("existing.dat")) << "a much longer old content";
  // The old content is longer than the new, so a download that wrote over it without truncating
  // would leave a tail behind.
  ASSERT_EQ(1, host().call("KYRS_GetObjectVersionDirect", {text(id()), text(temp.file("existing.dat"))}));
  std::ifstream again(temp.file("existing.dat"));
  EXPECT_EQ("model one", std::string(std::istreambuf_iterator<char>(again), {}));
}

TEST_F(FileVersionTest, UpdateAddsAVersionToTheSameObjectKeepingItsList) {
  std::ofstream(temp.file("a.dat")) << "first";
  // The list names a second user, entity 43. An update that sent the owner's entry alone would
  // lose it, which the comparison further down would show.
  ASSERT_EQ(1, put("kept", temp.file("a.dat"), "#4+43"));
  const std::string first = id();
  std::ofstream(temp.file("b.dat")) << "second";
  const int newVersionID = host().defineString("newVersionID", "stale");
  // Must exist before the call, as it is the update's log line that is looked for.
  kyrtest::LogCapture log;
  ASSERT_EQ(1, host().call("KYRS_UpdateObjectVersion", {text(first), text(temp.file("b.dat")), number(newVersionID)}));
  const std::string second = host().stringValue(newVersionID);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  const nlohmann::json sent = calls("PutObjectVersion").back()["arguments"];
  EXPECT_EQ(nlohmann::json({"private"}), sent["path"]);
  EXPECT_EQ("kept", sent["label"]);
  // front is the first upload and back the update, so equal lists mean that nothing was added or
  // lost on the way through the object's information.
  EXPECT_EQ(calls("PutObjectVersion").front()["arguments"]["auth"], sent["auth"]);
  bool logged = false;
  // The separator in the expected text is '/', although the first upload was given ";": the update
  // joins the version's path itself. Comparing with 0 asks for a match at the very start of the
  // message.
  for (const auto& e : log.events("KYR.Client.Library", "INFO"))
    logged = logged || e.message.find("KYRS_PutObjectVersion( path='private', separator='/', label='kept'") == 0;
  EXPECT_TRUE(logged);
  // Both versions are there.
  const int path = host().defineString("path", "");
  // The outputs passed as 0 are ones the caller does not want; only the path is bound.
  EXPECT_EQ(1, host().call("KYRS_GetVersionInfo", {text(first), number(path), number(0), number(0), intOut(),
                                                   number(0)}));
  EXPECT_EQ(1, host().call("KYRS_GetVersionInfo", {text(second), number(path), number(0), number(0), intOut(),
                                                   number(0)}));
}

TEST_F(FileVersionTest, FailuresLeaveEmptyOutputsAndNoFile) {
  std::ofstream(temp.file("a.dat")) << "a";
  // Shared by all cases, which is why the loop sets it back to "stale" before each call.
  const int out = host().defineString("out", "stale");
  struct Case {
    const char* name;
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    int code;
    std::string text;  // empty: any
    bool bound;        // the output was bound before the failure, so it receives the empty text
  };
  // The rows follow the order in which an export works. Those that fail on a text argument or on
  // the handle itself end before the output is bound; those that fail on the local path, the file
  // or the server's answer come after it. The direct download has no output, so its row leaves the
  // string alone.
  const Case cases[] = {
      {"missing local file name", "KYRS_PutObjectVersion",
       {text("private"), text("/"), text("x"), text(""), text(""), number(out)}, 2000,
       "Argument localFileName with invalid value [error 2000].", false},
      {"no output handle", "KYRS_PutObjectVersion",
       {text("private"), text("/"), text("x"), text(temp.file("a.dat")), text(""), number(0)}, 2000,
       "Argument versionID with invalid value [error 2000].", false},
      {"a root without a file name", "KYRS_PutObjectVersion",
       {text("private"), text("/"), text("x"), text("/"), text(""), number(out)}, 2000, "no filename specified", true},
      {"a drive root without a file name", "KYRS_PutObjectVersion",
       {text("private"), text("/"), text("x"), text("C:\\"), text(""), number(out)}, 2000, "no filename specified",
       true},
      {"an unreadable local file", "KYRS_PutObjectVersion",
       {text("private"), text("/"), text("x"), text(temp.file("none.dat")), text(""), number(out)}, 558,
       "Failed to open file '" + temp.file("none.dat") + "' for read: 'No such file or directory' [error 558].", true},
      {"a bucket that does not exist", "KYRS_PutObjectVersion",
       {text("nowhere"), text("/"), text("x"), text(temp.file("a.dat")), text(""), number(out)}, 404, "", true},
      {"missing version", "KYRS_UpdateObjectVersion", {text(""), text(temp.file("a.dat")), number(out)}, 2000,
       "Argument versionID with invalid value [error 2000].", false},
      {"unknown version", "KYRS_UpdateObjectVersion", {text("v-none"), text(temp.file("a.dat")), number(out)}, 2000,
       "Object version v-none not found [error 2000].", true},
      {"unknown version", "KYRS_GetObjectVersion", {text("v-none"), text(temp.path()), number(out)}, 2000,
       "Object version v-none not found [error 2000].", true},
      {"missing folder", "KYRS_GetObjectVersion", {text("v1"), text(""), number(out)}, 2000,
       "Argument localFolder with invalid value [error 2000].", false},
      {"unknown version", "KYRS_GetObjectVersionDirect", {text("v-none"), text(temp.file("gone.dat"))}, 560,
       "File missing/v-none [error 560].", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring stale = L"stale";
    velmoifc_2_21::ValueRecordT<wchar_t> record{};
    // The length counts the terminator: six for "stale".
    record.Length = static_cast<std::int32_t>(stale.size() + 1);
    record.String = &stale[0];
    // Goes through the engine's own assignment, since the string already exists. It is a scalar,
    // so there is no tuple to pass.
    ASSERT_EQ(1, host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
                     "VelmoValueAssignW")(out, nullptr, &record));
    // An unknown version reads differently in the two downloads: the folder one looks the version
    // up first and reports 2000, while the direct one learns it from the transfer as 560.
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    const auto error = lastError();
    EXPECT_EQ(c.code, error.first) << error.second;
    if (!c.text.empty()) {
      EXPECT_EQ(c.text, error.second);
    }
    // Tells the two outcomes apart: an empty text means that the export had taken hold of the
    // output before failing, "stale" that it never touched it.
    EXPECT_EQ(c.bound ? "" : "stale", host().stringValue(out));
  }
  // A download that fails at its start must not leave an empty file under the target name.
  EXPECT_FALSE(std::filesystem::exists(temp.file("gone.dat")));
  EXPECT_EQ(1u, calls("PutObjectVersion").size());  // only the missing bucket was asked
}

TEST_F(FileVersionTest, AnExpiredTicketRepeatsTheWholeUploadOnce) {
  // One byte more than a chunk, so the upload consists of two pieces and a repeat has to start
  // again from the first.
  std::ofstream(temp.file("a.dat")) << std::string(kVersionChunk + 1, 'a');
  // The fault strikes once: the first PutObjectVersion is answered with error 200, as for an
  // expired ticket, and the second is let through.
  ASSERT_EQ(true, server->control({{"fault",
                                    {{"service", "KYRStorageService"}, {"method", "PutObjectVersion"},
                                     {"kind", "error"}, {"times", 1}, {"code", 200}, {"text", "expired"}}}})["ok"]);
  ASSERT_EQ(1, put("again", temp.file("a.dat")));
  const auto puts = calls("PutObjectVersion");
  ASSERT_EQ(2u, puts.size());
  // A repeat with the old ticket would only be refused again; different tickets show that a new
  // one was fetched in between.
  EXPECT_NE(puts[0]["ticket"], puts[1]["ticket"]);
  EXPECT_FALSE(id().empty());
}

// A server that goes away during the upload, in both attempts, ends the export as a lost connection.
TEST_F(FileVersionTest, AServerThatVanishesTwiceEndsTheUploadAsALostConnection) {
  std::ofstream(temp.file("a.dat")) << std::string(kVersionChunk + 1, 'a');
  // Set for two calls, one for each attempt. A third attempt would meet no fault and succeed, so
  // the 0 expected below also shows that the library stops after the second.
  ASSERT_EQ(true, server->control({{"fault",
                                    {{"service", "KYRStorageService"}, {"method", "PutObjectVersion"},
                                     {"kind", "drop"}, {"times", 2}}}})["ok"]);
  EXPECT_EQ(0, put("gone", temp.file("a.dat")));
  EXPECT_EQ(std::make_pair(2000, KYRCommon::wideStringToUtf8(kConnectionTimeOutText)), lastError());
  // The output was bound before the upload began, so it is emptied and does not keep "stale".
  EXPECT_EQ("", id());
  // The server journals a dropped call as it ends it, which may be just after the client saw it go.
  for (int i = 0; i < 500 && calls("PutObjectVersion").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 500 rounds of 10 ms, about five seconds, so a missing second attempt
  // fails here and does not hang the test.
  EXPECT_EQ(2u, calls("PutObjectVersion").size());
  // The next upload binds anew and goes through.
  EXPECT_EQ(1, put("gone", temp.file("a.dat")));
}

TEST_F(FileVersionTest, DeletingFromASetSendsEveryElementInOneCall) {
  std::ofstream(temp.file("a.dat")) << "a";
  // Both uploads go to the same label, which makes two versions of one object. Deleting both must
  // then remove the object itself, as the last check of this part asks.
  ASSERT_EQ(1, put("one", temp.file("a.dat")));
  const std::string first = id();
  ASSERT_EQ(1, put("one", temp.file("a.dat")));
  const std::string second = id();
  const int set = defineSet("doomed", {first, second});
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectVersionFromSet", {number(set)}));
  // Stops the test if the ids were sent one by one, because the next line looks at a single
  // request.
  ASSERT_EQ(1u, calls("DeleteObjectVersion").size());
  EXPECT_EQ(nlohmann::json({first, second}), calls("DeleteObjectVersion").back()["arguments"]["id"]);
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_ExistsObject", {text("private/one"), intOut()}, &outs));
  EXPECT_EQ(std::vector<int>{0}, outs);

  // A set without elements is no error: the export returns 1 and the server gets an empty list.
  const int empty = defineSet("nothing");
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectVersionFromSet", {number(empty)}));
  EXPECT_EQ(nlohmann::json::array(), calls("DeleteObjectVersion").back()["arguments"]["id"]);

  EXPECT_EQ(0, host().call("KYRS_DeleteObjectVersionFromSet", {number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with invalid value [error 2000].")), lastError());
  // The two calls are the full set and the empty one; the handle 0 was refused before a request
  // was made.
  EXPECT_EQ(2u, calls("DeleteObjectVersion").size());
}

}  // namespace

namespace {

using namespace clienttest;

// The fixture with objects in alice's bucket whose stored file names, given by whoever uploaded them, point
// out of any folder.
std::string escapingNamesFile() {
  // Static, so the directory is still there after the function returns, when the path is handed on
  // by the fixture's constructor.
  static kyrtest::TempDir dir;
  std::ifstream in(seedFile());
  nlohmann::json seed = nlohmann::json::parse(in);
  // Added to the ordinary fixture data, so the usual users and buckets remain and alice can sign
  // in as in the other tests.
  seed["buckets"].push_back(
      {{"path", {"private", "names"}},
       {"objects",
        {{{"label", "up"}, {"fileName", "../escape.txt"}, {"text", "x"}},
         {{"label", "absolute"}, {"fileName", "/tmp/escape.txt"}, {"text", "x"}},
         {{"label", "fine"}, {"fileName", "fine.txt"}, {"text", "fine"}}}}});
  // Written and closed within the statement, so whoever opens the returned path finds the whole
  // text.
  std::ofstream(dir.file("seed.json")) << seed.dump();
  return dir.file("seed.json");
}

// Starts the server on the data with the escaping names. lastVersionOf finds the id to download
// by, since the versions of seeded objects are not known to the test.
class StoredNameTest : public SignedInTest {
protected:
  StoredNameTest() : SignedInTest(escapingNamesFile()) {}
  std::string lastVersionOf(const std::string& label) {
    // The label is part of the name, so each object asked for gets a string of its own.
    const int last = host().defineString("last" + label, "");
    EXPECT_EQ(1, host().call("KYRS_GetObjectInfo", {text("private/names"), text("/"), text(label), number(0),
                                                    number(0), intOut(), number(0), number(last)}));
    return host().stringValue(last);
  }
};

TEST_F(StoredNameTest, AStoredNameNeverLeavesTheDownloadFolder) {
  const std::string folder = temp.file("in");
  std::filesystem::create_directory(folder);
  const int fileName = host().defineString("fileName", "stale");
  for (const char* label : {"up", "absolute"}) {
    SCOPED_TRACE(label);
    // Joined to the folder unchecked, "../escape.txt" would come out as a file beside it, which is
    // the place looked at after the loop.
    EXPECT_EQ(0, host().call("KYRS_GetObjectVersion", {text(lastVersionOf(label)), text(folder), number(fileName)}));
    EXPECT_EQ(2000, lastError().first);
    // The output is bound before the name is looked up, so the refusal empties it.
    EXPECT_EQ("", host().stringValue(fileName));
  }
  EXPECT_FALSE(std::filesystem::exists(temp.file("escape.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(calls("GetObjectVersion").empty());  // refused before the download

  // The counterpart: a plain name from the same bucket goes through, so the refusals above are due
  // to the names and not to the bucket or to alice's rights.
  ASSERT_EQ(1, host().call("KYRS_GetObjectVersion", {text(lastVersionOf("fine")), text(folder), number(fileName)}));
  EXPECT_EQ("fine.txt", host().stringValue(fileName));
  EXPECT_TRUE(std::filesystem::exists(folder + "/fine.txt"));
}

}  // namespace
