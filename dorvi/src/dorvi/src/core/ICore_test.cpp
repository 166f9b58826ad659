/*
 * Checks that standardConfig hands out separate, unreferenced Config objects and that version
 * yields a usable one.
 */
#include "DORVI/ICore.h"

#include <gtest/gtest.h>

#include "DORVI/Config.h"
#include "DORVI/Version.h"

namespace DORVI {
namespace {

TEST(ICoreTest, FactoriesHandOutFreshUnreferencedObjects) {
  IConfig* raw = ICore::standardConfig();
  EXPECT_EQ(0, raw->getRefCount());
  Common::SmartPtr<IConfig> a(raw), b(ICore::standardConfig());
  EXPECT_NE(a.get(), b.get());
  // Changing a must leave b at the default of 5000, so the two share no settings.
  a->setInvocationTimeout(1);
  EXPECT_EQ(5000, b->getInvocationTimeout());
  EXPECT_NE(nullptr, dynamic_cast<Config*>(a.get()));

  Common::SmartPtr<IVersion> v(ICore::version());
  ASSERT_TRUE(v);
  EXPECT_EQ(2, v->getMajor());
}

}  // namespace
}  // namespace DORVI
