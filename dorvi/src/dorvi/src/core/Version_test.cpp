/*
 * Pins the version text and numbers, so the expectations here must change together with the
 * library's version constants.
 */
#include "DORVI/Version.h"

#include <gtest/gtest.h>

#include "common/RefCnt.h"

namespace {

TEST(VersionTest, TextAndNumbers) {
  DORVI::Version* raw = new DORVI::Version();
  EXPECT_EQ(0, raw->getRefCount());
  Common::SmartPtr<DORVI::IVersion> version(raw);
  EXPECT_STREQ("DORVI  2.0.2.31 windows x64", version->getVersionText());
  EXPECT_FALSE(version->getFlag());
  EXPECT_EQ(2, version->getMajor());
  EXPECT_EQ(0, version->getMinor());
  EXPECT_EQ(2, version->getPatch());
  EXPECT_EQ(0, version->getExtraNumber1());
  EXPECT_EQ(1, version->getExtraNumber2());
  EXPECT_EQ(31, raw->getBuild());
  // Compares contents, not pointers, across two objects; the temporary lives until the comparison
  // is done, which keeps its text valid.
  EXPECT_STREQ(version->getVersionText(), Common::SmartPtr<DORVI::IVersion>(new DORVI::Version())->getVersionText());
}

}  // namespace
