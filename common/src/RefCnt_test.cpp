#include "common/RefCnt.h"

#include <gtest/gtest.h>

namespace {

struct Counted : Common::IRefCnt {
  explicit Counted(int* deleted) : deleted(deleted) {}
  ~Counted() override { ++*deleted; }
  int* deleted;
};

TEST(RefCnt, CountStartsAtZeroAndLastReleaseDeletes) {
  int deleted = 0;
  auto* raw = new Counted(&deleted);
  EXPECT_EQ(raw->getRefCount(), 0);
  {
    Common::SmartPtr<Counted> a(raw);
    EXPECT_EQ(raw->getRefCount(), 1);
    Common::SmartPtr<Counted> b = a;
    EXPECT_EQ(raw->getRefCount(), 2);
    a.reset();
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(RefCnt, AssigningTheHeldObjectKeepsIt) {
  int deleted = 0;
  Common::SmartPtr<Counted> a(new Counted(&deleted));
  a = a.get();
  a = a;
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(a->getRefCount(), 1);
  Common::SmartPtrToConst<Counted> c(a);
  EXPECT_EQ(c->getRefCount(), 2);
  a.reset();
  EXPECT_EQ(deleted, 0);
  c.reset();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
