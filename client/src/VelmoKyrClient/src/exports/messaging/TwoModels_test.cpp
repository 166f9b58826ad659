// Two models talking through the stand-in KYR server: the test's own model (A, through the test host) and a
// second model in a velmo-host process of its own (B), since one process holds one library instance. A asks
// B to run a procedure with an acknowledgement; B's waiting export runs it in B's engine; the acknowledgement
// reaches A's call-back.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// The engine's kinds of a scalar string and a scalar integer argument.
constexpr std::int32_t kText = 20;
constexpr std::int32_t kInteger = 18;
// The caller's request bit that keeps a message for the waiting exports (the dispatch thread leaves it).
constexpr int kTwoModelsWaitingExportsOnly = 4;

class TwoModelsTest : public ClientTest {
protected:
  // `result`: what each run answers; a call-back's 0 lets the message go ahead (a positive answer asks again
  // that many seconds later).
  int defineProcedure(const std::string& name, const std::vector<std::int32_t>& prototype, int result = 1) {
    return host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
        "StandIn_DefineProcedure")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(),
                                   static_cast<int>(prototype.size()), prototype.data(), result);
  }
  int runs(const std::string& procedure) {
    return host().engineFunction<int(const char*)>("StandIn_ProcedureRuns")(procedure.c_str());
  }
  std::string lastArguments(const std::string& procedure) {
    char buffer[1024] = {};
    host().engineFunction<int(const char*, char*, int)>("StandIn_CopyProcedureArguments")(procedure.c_str(), buffer,
                                                                                       sizeof buffer);
    return buffer;
  }
  // Gives a procedure argument of A's model a value, as the model would before the call.
  void assign(const std::string& argument, const std::wstring& textValue, int intValue) {
    const int handle = handleOf(argument);
    std::wstring copy = textValue;
    velmoifc_2_21::ValueRecordT<wchar_t> value{};
    if (copy.empty()) {
      value.Int = intValue;
    } else {
      value.Length = static_cast<std::int32_t>(copy.size() + 1);
      value.String = &copy[0];
    }
    host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
        "VelmoValueAssignW")(handle, nullptr, &value);
    host().engineFunction<int(std::int32_t)>("VelmoIdentifierHandleDelete")(handle);
  }
  // Model B's command list: signs in against the same server, makes its queue and attaches it, prints it,
  // then waits (at most 10 s) for a request kept for the waiting exports and tells what ran.
  std::string modelB() {
    const std::string path = temp.path() + "/modelB.txt";
    std::ofstream script(path);
    script << "string environment ROOT\n"
              "string userName alice\n"
              "string queue \"\"\n"
              "string runtimeErrors \"\"\n"
              "argument _kyr-modelname modelB\n"
              "argument _kyr-modelversion 1.0\n"
              "procedure work "
           << kText << " " << kInteger << "\n"
           << "call KYR_Initialize \"t:" << server->uri() << "\" \"t:" << bTemp.path()
           << "\" t: t: i:0 id:environment id:userName \"t:correct horse\"\n"
              "expect KYR_Initialize 1\n"
              "call KYRM_CreateQueue t: id:queue\n"
              "expect KYRM_CreateQueue 1\n"
              "print queue\n"
              "call KYRM_AddQueueToConnection v:queue t:c\n"
              "expect KYRM_AddQueueToConnection 1\n"
              "call KYRM_WaitForMessages v:queue i:"
           << kTwoModelsWaitingExportsOnly
           << " i:10000 id:runtimeErrors\n"
              "print runtimeErrors\n"
              "runs work\n"
              "call KYR_Finalize\n";
    return path;
  }
  kyrtest::TempDir bTemp;
};

TEST_F(TwoModelsTest, ARunRequestWithAcknowledgementRunsInTheOtherModelAndTheAcknowledgementReachesTheCallBack) {
  ASSERT_EQ(1, initialize("correct horse"));
  // A: the call-back, the procedure it asks for (the sender checks the caller against its own copy), the
  // caller whose arguments the request carries, and the acknowledgement queue on A's connection.
  ASSERT_NE(0, defineProcedure("gate", {kText, kInteger, kInteger}, 0));
  ASSERT_NE(0, defineProcedure("work", {kText, kInteger}));
  ASSERT_NE(0, defineProcedure("caller", {kText, kInteger}));
  assign("caller.0", L"five", 0);
  assign("caller.1", L"", 5);
  const int connection = host().defineString("connection", "");
  ASSERT_EQ(1, host().call("KYRM_CreateConnection", {number(connection), text("gate")})) << lastError().second;
  const int ackQueueHandle = host().defineString("ackQueue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(ackQueueHandle)}));
  const std::string ackQueue = host().stringValue(ackQueueHandle);
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(ackQueue), text("c")})) << lastError().second;

  // B starts, signs in and tells its queue once it is attached.
  dorvipeer::ChildProcess b({KYR_VELMO_HOST, "--engine", kyrtest::binaryDir() + "/standins/engine/v314",
                             "--client", KYR_CLIENT_LIBRARY, "--script", modelB()});
  const std::string queue = b.line("queue = ");
  ASSERT_FALSE(queue.empty()) << b.seen();
  ASSERT_TRUE(b.sawLine("KYRM_AddQueueToConnection = 1")) << b.seen();

  ASSERT_EQ(1, host().call("KYRC_SendRunProcedureAck", {text(queue), text("work"), number(5000), text("caller"),
                                                       number(kTwoModelsWaitingExportsOnly), number(3), text(ackQueue)}))
      << lastError().second;

  // B's waiting export ran the request in B's engine with the caller's values.
  EXPECT_EQ("1", b.line("KYRM_WaitForMessages = ")) << b.seen();
  EXPECT_EQ("", b.line("runtimeErrors = ")) << b.seen();
  EXPECT_EQ("1", b.line("runs work = ")) << b.seen();
  EXPECT_EQ("five", b.line("argument work.0 = ")) << b.seen();
  EXPECT_EQ("5", b.line("argument work.1 = ")) << b.seen();
  EXPECT_EQ(0, b.finish(std::chrono::seconds(10))) << b.seen();

  // A's call-back saw the acknowledgement: its queue, the request's reference and the acknowledgement kind.
  // The dispatch thread may have handled it already; else the waiting export does, each wait bounded.
  const int runtimeErrors = host().defineString("runtimeErrors", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runs("gate") < 1 && std::chrono::steady_clock::now() < deadline)
    host().call("KYRM_WaitForMessages", {text(ackQueue), number(0), number(100), number(runtimeErrors)});
  EXPECT_EQ(1, runs("gate"));  // once: it let the acknowledgement go ahead
  EXPECT_EQ(ackQueue + "\n3\n4\n", lastArguments("gate"));
  EXPECT_EQ(0, runs("work"));  // it ran in B only
}

}  // namespace
