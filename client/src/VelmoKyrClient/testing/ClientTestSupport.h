#pragma once

// What the client library's tests share: the stand-in modelling system with the newest stand-in engine and
// the client library loaded (one for the test program: the library stays loaded), the stand-in KYR server
// as a process of its own per test, and the model's identifiers the start-up exports read and write.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "StandInProcess.h"
#include "VelmoHost.h"
#include "testing/LogCapture.h"

namespace clienttest {

inline std::string seedFile() { return std::string(KYR_STANDIN_TESTDATA) + "/seed.json"; }

inline velmohost::VelmoHost& host() {
  static velmohost::VelmoHost h(kyrtest::binaryDir() + "/standins/engine/v314", KYR_CLIENT_LIBRARY);
  return h;
}

inline velmohost::Argument text(const std::string& t) {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Text;
  a.text = t;
  return a;
}
inline velmohost::Argument number(int v) {
  velmohost::Argument a;
  a.value = v;
  return a;
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    host().resetModel();
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, seedFile());
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
  }
  void TearDown() override { host().call("KYR_Finalize", {}); }

  int initialize(const std::string& password, const std::string& endPoint = std::string()) {
    return host().call("KYR_Initialize", {text(endPoint.empty() ? server->uri() : endPoint), text(temp.path()),
                                          text(""), text(""), number(0), number(environment), number(userName),
                                          text(password)});
  }
  int status(const char* name) { return host().call(name, {}); }
  // The last error as KYR_GetLastError reports it: (code, text).
  std::pair<int, std::string> lastError() {
    velmohost::Argument out;
    out.kind = velmohost::Argument::IntOut;
    std::vector<int> outs;
    EXPECT_EQ(1, host().call("KYR_GetLastError", {out, number(description)}, &outs));
    return {outs.empty() ? -1 : outs[0], host().stringValue(description)};
  }
  // The journal's entries of one method.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> found;
    for (const auto& e : server->journal())
      if (e.value("method", "") == method) found.push_back(e);
    return found;
  }

  kyrtest::TempDir temp;
  std::unique_ptr<velmohost::StandInProcess> server;
  int environment = 0;
  int userName = 0;
  int description = 0;
};

}  // namespace clienttest
