// The checks of identifier arguments indexed over sets, in the test program's own client core, against
// the stand-in engine the stand-in modelling system has loaded.

#include "ClientTestSupport.h"
#include "exports/SetOutputs.h"
#include "model/ModelInterface.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;

// The model of the indexed checks: root sets "users" and "groups", "staff" a subset of "users", and
// identifiers indexed over them.
class IndexedHandleTest : public ::testing::Test {
protected:
  void SetUp() override {
    host().resetModel();
    for (const char* set : {"users", "groups", "staff"}) defineSet(set);
    ASSERT_TRUE(domain("staff", "users\n"));
    define("name", 4, "users\n");
    define("age", 2, "staff\n");
    define("weight", 1, "groups\n");
    define("scalar", 1, "");
    define("grid", 1, "users\ngroups\n");
    define("texts", 4, "users\ngroups\n");
    define("swapped", 2, "groups\nusers\n");
    define("onStaff", 2, "staff\ngroups\n");
  }
  void defineSet(const char* name) {
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    host().engineFunction<int(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(
        name, wide.c_str(), "", L"");
  }
  bool domain(const char* name, const char* sets) {
    return host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>(
               "StandIn_SetIdentifierDomain")(name, sets, -1, nullptr) == 1;
  }
  void define(const char* name, int storage, const char* sets) {
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
        "StandIn_DefineIdentifier")(name, wide.c_str(), 0, storage, 0);
    if (*sets != 0) {
      ASSERT_TRUE(domain(name, sets));
    }
  }
  int handle(const std::string& name) {
    const std::wstring wide(name.begin(), name.end());
    int h = 0;
    EXPECT_EQ(1, requireVelmo().VelmoIdentifierHandleCreate(wide.c_str(), nullptr, nullptr, 0, &h));
    return h;
  }
  int openHandles() { return host().engineFunction<int()>("StandIn_OpenHandles")(); }
};

TEST_F(IndexedHandleTest, IndexedStringAndNumberChecks) {
  struct Case {
    const char* set;
    const char* identifier;
    bool numeric;
    int storage;      // what a passing check returns
    std::string error;  // the refusal's text, empty when it passes
  };
  const Case cases[] = {
      {"users", "name", false, 4, ""},
      {"users", "age", true, 2, ""},  // indexed over a subset of the set's root set
      {"staff", "age", true, 2, ""},
      {"groups", "weight", true, 1, ""},
      {"users", "weight", true, 0, "Argument arg with wrong index: expecting users, got groups [error 2000]."},
      {"users", "name", true, 0, "Argument arg with wrong type: expecting number [error 2000]."},
      {"users", "age", false, 0, "Argument arg with wrong type: expecting string [error 2000]."},
      {"users", "scalar", true, 0, "Argument arg with wrong dimension: expecting 1 [error 2000]."},
      {"users", "grid", true, 0, "Argument arg with wrong dimension: expecting 1 [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.identifier);
    const int set = handle(c.set);
    const int h = handle(c.identifier);
    const int before = openHandles();
    const auto check = [&] { return c.numeric ? checkNumericHandle(set, h, L"arg") : checkStringHandle(set, h, L"arg"); };
    if (c.error.empty()) {
      EXPECT_EQ(c.storage, check());
    } else {
      EXPECT_EQ(std::make_pair(2000, c.error), failureOf([&] { check(); }));
    }
    EXPECT_EQ(before, openHandles());  // what the check made is gone again, also on a refusal
  }
  // Either handle 0: nothing is checked.
  const size_t calls = host().engineLog().size();
  EXPECT_EQ(0, checkNumericHandle(0, handle("name"), L"arg"));
  EXPECT_EQ(0, checkStringHandle(handle("users"), 0, L"arg"));
  EXPECT_EQ(calls + 2, host().engineLog().size());  // only the two handles made here
}

TEST_F(IndexedHandleTest, UserGroupTableCheck) {
  const int users = handle("users");
  const int groups = handle("groups");
  const int staff = handle("staff");
  EXPECT_EQ(1, checkUserGroupHandle(users, groups, handle("grid")));
  EXPECT_EQ(0, checkUserGroupHandle(0, groups, handle("grid")));
  EXPECT_EQ(0, checkUserGroupHandle(users, groups, 0));
  struct Case {
    int users;
    int groups;
    const char* table;
    std::string error;
  };
  const Case cases[] = {
      {users, groups, "swapped", "Argument usrGrpHandle with wrong index: expecting users, got groups [error 2000]."},
      {groups, users, "grid", "Argument usrGrpHandle with wrong index: expecting groups, got users [error 2000]."},
      // The table's index sets are compared by name with the root sets: a subset index does not pass.
      {staff, groups, "onStaff", "Argument usrGrpHandle with wrong index: expecting users, got staff [error 2000]."},
      {users, groups, "texts", "Argument usrGrpHandle with wrong type: expecting number [error 2000]."},
      {users, groups, "weight", "Argument usrGrpHandle with wrong dimension: expecting 2 [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const int table = handle(c.table);
    const int before = openHandles();
    EXPECT_EQ(std::make_pair(2000, c.error), failureOf([&] { checkUserGroupHandle(c.users, c.groups, table); }));
    EXPECT_EQ(before, openHandles());
  }
}

}  // namespace
