/*
 * Exercises the release and application steps in temporary folders. Most cases use a fixture whose
 * storage and check callables count their calls and fail on demand, so a test can tell a download
 * from a reuse and look at what is left in the folder. The web cases fetch from a local HTTP peer
 * through the real downloader, and one of them applies the real signature check as well. The
 * recorded progress lines show how far a step got, because the closing line is missing after a
 * failure.
 */
#include "download/FetchSteps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "download/WebDownload.h"
#include "WebPeer.h"
#include "progress/RecordingMessenger.h"
#include "signature/EmbeddedSignature.h"
#include "SigningTestSupport.h"
#include "testing/TempDir.h"

namespace {

using namespace KYRLauncher;
namespace fs = std::filesystem;

// Each test builds its own, so the counters start at zero and the folders empty. The callables it
// hands out capture `this`, so the fixture must outlive them.
struct Fixture {
  kyrtest::TempDir dir{"fetch"};
  LocalFolders folders;
  RecordingMessenger messenger;
  int fetches = 0;
  int checks = 0;
  std::string body = "release bytes";
  bool checkFails = false;
  bool fetchFails = false;

  Fixture() {
    folders.velmoFolder = fs::path(dir.file("velmo")).wstring();
    folders.projectFolder = fs::path(dir.file("project")).wstring();
    fs::create_directories(folders.velmoFolder);
    fs::create_directories(folders.projectFolder);
  }
  StorageFetch storage() {
    return [this](const std::wstring&, const std::wstring& path) {
      ++fetches;
      // The temporary stream is closed at the end of this statement, so the body is in the file
      // before a requested failure is thrown. A failed fetch therefore leaves a part file that the
      // step has to remove.
      std::ofstream(fs::path(path), std::ios::binary) << body;
      if (fetchFails) throw std::runtime_error("transfer broke");
    };
  }
  ReleaseCheck check() {
    return [this](const std::wstring& path) {
      ++checks;
      // Proves that the file is in place when the check runs: the part file for a new download,
      // the final program for one that is already there.
      if (!fs::exists(path)) throw std::runtime_error("no file to check");
      if (checkFails) throw DORVI::UserException(4660, "not signed", false);
    };
  }
  // Lists part files too, so comparing the whole list also proves that none stayed behind. The
  // directory order is unspecified, which does not matter while the tests expect one entry at
  // most.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folders.velmoFolder)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(FetchStepsTest, AMissingReleaseIsFetchedCheckedAndNamed) {
  Fixture f;
  const auto program = f.storage();
  // The web callable is empty on purpose: calling it would throw, so the test also shows that a
  // stored id never takes the web branch.
  const std::wstring path = releaseStep(f.folders, L"rel-25.1.2", f.messenger, program, nullptr, f.check());
  EXPECT_EQ(path, f.folders.velmoFolder + L"/rel-25.1.2");
  EXPECT_EQ(f.fetches, 1);
  EXPECT_EQ(f.checks, 1);
  EXPECT_EQ(f.names(), std::vector<std::string>{"rel-25.1.2"});
  // The fixture writes a plain file without execute permission, so this bit can only come from the
  // step.
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(f.messenger.lines, (std::vector<std::wstring>{L"Downloading VELMO version...", L"VELMO version updated."}));

  // Present: no download, but checked again before it is used.
  RecordingMessenger again;
  releaseStep(f.folders, L"rel-25.1.2", again, f.storage(), nullptr, f.check());
  EXPECT_EQ(f.fetches, 1);
  EXPECT_EQ(f.checks, 2);
  EXPECT_EQ(again.lines, std::vector<std::wstring>{L"VELMO version updated."});

  // Changed after its download: refused, and left for the next check to refuse again.
  f.checkFails = true;
  EXPECT_THROW(releaseStep(f.folders, L"rel-25.1.2", again, f.storage(), nullptr, f.check()), DORVI::Exception);
  // The count is still 1: a refused program is not replaced by a fresh download.
  EXPECT_EQ(f.fetches, 1);
}

TEST(FetchStepsTest, AFailedFetchOrCheckLeavesNothingBehind) {
  // Pass 0 fetches well and fails the check; pass 1 writes the body and then breaks the fetch. The
  // part file exists in both and must be gone afterwards.
  for (int which = 0; which < 2; ++which) {
    Fixture f;
    f.checkFails = which == 0;
    f.fetchFails = which == 1;
    EXPECT_ANY_THROW(releaseStep(f.folders, L"rel", f.messenger, f.storage(), nullptr, f.check()));
    EXPECT_TRUE(f.names().empty()) << which;
    EXPECT_EQ(f.messenger.lines, std::vector<std::wstring>{L"Downloading VELMO version..."});
  }
}

TEST(FetchStepsTest, WebReleasesAreNamedByTheLastSegmentOfTheirPath) {
  // Only the path is computed, so this folder need not exist.
  const std::wstring folder = L"/v";
  EXPECT_EQ(releaseProgramPath(folder, L"https://cdn.example/velmo/25.1/velmo-25.1?sig=abc"), L"/v/velmo-25.1");
  EXPECT_EQ(releaseProgramPath(folder, L"http://cdn.example/velmo"), L"/v/velmo");
  // In turn: a path that ends in a slash, no path at all, a last segment of two dots, and a slash
  // that belongs to the query and must not be taken for one of the path.
  for (const wchar_t* bad : {L"https://cdn.example/velmo/", L"https://cdn.example", L"https://cdn.example/a/..",
                             L"https://cdn.example/?x=/y"}) {
    try {
      releaseProgramPath(folder, bad);
      ADD_FAILURE() << "accepted";
    } catch (const DORVI::Exception& e) {
      EXPECT_EQ(std::wstring(e.whatW()), L"unable to determine filename part of VELMO uri='" + std::wstring(bad) + L"'");
    }
  }
  // Without the "http" prefix these count as stored ids, so they fail with a different exception
  // type from the URLs above.
  for (const wchar_t* bad : {L"", L"..", L"a/b", L"."}) EXPECT_THROW(releaseProgramPath(folder, bad), std::runtime_error);
}

TEST(FetchStepsTest, AWebReleaseComesOverHttp) {
  launchertest::WebPeer peer;
  Fixture f;
  const WebFetch web = [](const std::wstring& url, const std::wstring& path) { downloadFromWeb(url, path, nullptr); };
  // The last segment serves twice here: the peer reads it as the body's size, and the step takes
  // it as the file name.
  const std::wstring url = KYRCommon::utf8StringToWide(peer.url("/bytes/70000"));
  const std::wstring path = releaseStep(f.folders, url, f.messenger, f.storage(), web, f.check());
  EXPECT_EQ(path, f.folders.velmoFolder + L"/70000");
  EXPECT_EQ(fs::file_size(path), 70000u);
  EXPECT_EQ(f.fetches, 0);

  const std::wstring missing = KYRCommon::utf8StringToWide(peer.url("/status/404/velmo"));
  try {
    releaseStep(f.folders, missing, f.messenger, f.storage(), web, f.check());
    ADD_FAILURE() << "a 404 was taken";
  } catch (const DORVI::Exception& e) {
    EXPECT_STREQ(e.what(), "error: Not Found (404)");
  }
  // Neither "velmo" nor "velmo.part" may appear beside the first download.
  EXPECT_EQ(f.names(), std::vector<std::string>{"70000"});
}

// Web releases checked for real: one signed by the pinned publisher takes its name; an unsigned one, one
// signed by another publisher and one changed after signing are refused with the check's text, and their
// part files are gone.
TEST(FetchStepsTest, AWebReleaseThatFailsItsSignatureCheckLeavesNothingBehind) {
  const launchertest::TestSigners signers;
  kyrtest::TempDir served("served");
  const struct {
    const char* name;
    const char* signer;   // empty: not signed
    bool changed;         // one byte of the program changed after signing
    const char* result;   // null: taken; else the start of the text after the path
    bool exact;
  } cases[] = {
      {"good", "publisher", false, nullptr, false},
      {"unsigned", "", false, "(0x800b0100) The file is not signed.", true},
      {"foreign", "other", false, "(0x800b0004) The signature is present, but not trusted.", true},
      {"changed", "publisher", true, "(0x80096010) ", false},
  };
  for (const auto& c : cases) {
    const std::string file = served.file(c.name);
    fs::copy_file("/bin/true", file);
    // Signing comes before the change, so the changed file still carries a signature, but one that
    // no longer fits its bytes.
    if (*c.signer) signers.sign(file, c.signer);
    if (c.changed) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(100);
      const char byte = static_cast<char>(f.get());
      // Reading moved the position on to 101, and a file stream needs a seek between a read and a
      // write in any case.
      f.seekp(100);
      // Inverting the bits gives a different byte whatever the old value was.
      f.put(static_cast<char>(~byte));
    }
  }
  launchertest::WebPeer peer(served.path());
  const WebFetch web = [](const std::wstring& url, const std::wstring& path) { downloadFromWeb(url, path, nullptr); };
  const SignaturePolicy policy = signers.policy("publisher");
  const ReleaseCheck check = [&](const std::wstring& path) { VerifyEmbeddedSignature(path, policy); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::wstring url = KYRCommon::utf8StringToWide(peer.url(std::string("/file/") + c.name));
    try {
      const std::wstring program = releaseStep(f.folders, url, f.messenger, f.storage(), web, check);
      // Reached only when the step took the release, so a case that expects a refusal fails here.
      EXPECT_EQ(c.result, nullptr);
      EXPECT_EQ(f.names(), std::vector<std::string>{c.name});
      EXPECT_EQ(checkEmbeddedSignature(KYRCommon::wideStringToUtf8(program), policy).status, 0u);
    } catch (const DORVI::UserException& e) {
      // Ends the test when the good release is refused, before the null pointer could be used to
      // build the expected text.
      ASSERT_NE(c.result, nullptr) << e.what();
      EXPECT_EQ(e.getErrorCode(), 4660);
      // The text names the part file, because the check runs before the rename.
      const std::string expected = "Could not verify signature of '" +
                                   KYRCommon::wideStringToUtf8(f.folders.velmoFolder) + "/" + c.name +
                                   ".part':" + c.result;
      if (c.exact) {
        EXPECT_EQ(std::string(e.what()), expected);
      } else {
        // rfind from position 0 tests for a prefix; what follows the code is left open for this
        // case.
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      }
      EXPECT_TRUE(f.names().empty());
      EXPECT_EQ(f.messenger.lines, std::vector<std::wstring>{L"Downloading VELMO version..."});
    }
  }
}

TEST(FetchStepsTest, TheApplicationIsFetchedOnceIntoItsPackage) {
  Fixture f;
  // No check is passed, so the default null applies and fetchIntoPlace goes from the fetch
  // straight to the rename.
  const std::wstring package = applicationStep(f.folders, L"app-1", f.messenger, f.storage());
  EXPECT_EQ(package, f.folders.projectFolder + L"/app-1.VelmoPack");
  EXPECT_TRUE(fs::exists(package));
  applicationStep(f.folders, L"app-1", f.messenger, f.storage());
  EXPECT_EQ(f.fetches, 1);
  // The second call finds the package and adds only the closing line.
  EXPECT_EQ(f.messenger.lines, (std::vector<std::wstring>{L"Downloading application...", L"Application updated.",
                                                          L"Application updated."}));
  EXPECT_THROW(applicationStep(f.folders, L"../x", f.messenger, f.storage()), std::runtime_error);
  f.fetchFails = true;
  EXPECT_ANY_THROW(applicationStep(f.folders, L"app-2", f.messenger, f.storage()));
  EXPECT_FALSE(fs::exists(f.folders.projectFolder + L"/app-2.VelmoPack.part"));
}

}  // namespace
