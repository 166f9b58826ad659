// Case versions as the case file system tells them apart and stores them, over an in-process storage
// service (the stand-in KYR server signs the user in).

#include <gtest/gtest.h>

#include <fstream>

#include "ClientTestSupport.h"
#include "CaseTestSupport.h"
#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "cases/DMResourceReference.h"
#include "storage/GenericFile.h"

namespace {

using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;

const wchar_t* const kVersionedCase = L"KYR:\\UserData\\ROOT\\alice\\Cases\\v.data";

class CaseVersionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, clienttest::seedFile());
    core = clienttest::shortTimeoutCore();
    clienttest::connectAsAlice(*DLLInstanceData::getOrCreateInstance(), core.get(), server->uri());
    // Each request for the service gets the fixture's own storage object.
    DMResourceCache::instance()->replaceSource([this] { return DMResourceCache::Service(storage.get()); }, nullptr);
  }
  void TearDown() override {
    // The cache is a singleton and its source captures this fixture, so the source has to go
    // before the fixture does.
    DMResourceCache::instance()->replaceSource(nullptr, nullptr);
    DLLInstanceData::releaseInstance();
    core->shutdown(true);
  }
  // Stores a whole new case holding the single stream "t". The stream is closed before the
  // storage, because Close uploads the local file.
  void save(SFS::DMFileSystem& fs, const std::string& text) {
    std::unique_ptr<SFS::IStorageFile> file(fs.OpenStorageFile(kVersionedCase));
    Storage::IBaseStorage* opened = file->Open(SFS::kOpenCreate);
    ASSERT_NE(opened, nullptr);
    Storage::GenericFile stream;
    ASSERT_NE(Storage::GFopen(L"t", L"wb", opened, &stream), nullptr);
    int error = 0;
    Storage::GFwrite(text.data(), 1, text.size(), &stream, &error);
    Storage::GFclose(&stream);
    // Close returns false when the upload failed, so this also checks that the version was stored.
    ASSERT_TRUE(file->Close(opened));
  }
  std::string read(SFS::DMFileSystem& fs) {
    std::unique_ptr<SFS::IStorageFile> file(fs.OpenStorageFile(kVersionedCase));
    Storage::IBaseStorage* opened = file->Open(SFS::kOpenRead);
    if (opened == nullptr) return "<not opened>";
    Storage::GenericFile stream;
    // Texts longer than 64 bytes would be cut off.
    char text[64] = {};
    int error = 0;
    size_t n = 0;
    if (Storage::GFopen(L"t", L"rb", opened, &stream) != nullptr) {
      n = Storage::GFread(text, 1, sizeof text, &stream, &error);
      Storage::GFclose(&stream);
    }
    file->Close(opened);
    return std::string(text, n);
  }

  // Declared before storage, whose initializer uses its path.
  kyrtest::TempDir central;
  Common::SmartPtr<casetest::DiskStorage> storage{new casetest::DiskStorage(central.path())};
  std::unique_ptr<velmohost::StandInProcess> server;
  Common::SmartPtr<DORVI::ICore> core;
};

TEST_F(CaseVersionsTest, TwoVersionsStoredWithinOneSecondAreToldApartByTheirIds) {
  // With equal dates only the version id can show that the reader's copy is old.
  storage->sameDates = true;
  SFS::DMFileSystem writer, reader;
  save(writer, "one");
  // Gives the reader a local copy of the first version, which the second read must not return.
  EXPECT_EQ(read(reader), "one");
  save(writer, "two");
  // Same date, another version: the reader's copy is not current.
  EXPECT_EQ(read(reader), "two");
}

TEST_F(CaseVersionsTest, ACaseCannotLieDirectlyInTheRootAndAnUploadNamesItsLocalFile) {
  const std::string local = central.file("abc.tmp");
  std::ofstream(local) << "content";
  // Neither path names a folder below the root that could hold the case, so the upload is refused
  // before anything reaches storage.
  EXPECT_FALSE(SFS::DMResourceReference(L"KYR:\\top.data", nullptr).UploadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_FALSE(SFS::DMResourceReference(L"KYR:", nullptr).UploadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_EQ(storage->puts, 0);
  kyrtest::LogCapture log;
  EXPECT_TRUE(SFS::DMResourceReference(kVersionedCase, nullptr).UploadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_EQ(storage->puts, 1);
  EXPECT_TRUE(log.contains("Uploading case file: v.data, from localName=" + local));
}

}  // namespace
