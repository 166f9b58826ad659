// The skeletons of the interfaces the client serves, called by another core as the server calls them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/MethodInfo.h"
#include "TestAuthenticationService.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/messaging/Services.h"
#include "velmokyr/publishing/Services.h"
#include "velmokyr/service/Services.h"
#include "velmokyr/storage/Services.h"
#include "CallerTrace.h"

namespace {

using velmokyr::authentication::KYRTicket;
using namespace velmokyr::messaging;
using namespace velmokyr::publishing;
using namespace velmokyr::service;
using namespace velmokyr::storage;

using servicetest::kCallerTrace;

// Gives the identifier of the span active on the calling thread; the trace test expects an empty
// string when there is none.
std::string currentTrace() { return tellum::SpanContextPropagator::getCurrentSpanContextIdentifier(); }

// A retriever that notes each call with the trace it ran under, and fails NextBytes as it is told.
class NotingRetriever : public FileRetrieverSkeleton {
public:
  enum class Failure { None, User, Standard, Other };
  // Set by the test thread and read on the dispatcher thread that serves the call, hence atomic.
  std::atomic<Failure> failure{Failure::None};
  std::atomic<int> nextBytesCalls{0};

  int64_t GetSize() override { return 3; }
  std::wstring GetName() override {
    // The served call appends on a dispatcher thread while the test reads from its own, so both
    // sides take this lock and traces() hands out a copy.
    std::lock_guard<std::mutex> lock(mutex_);
    traces_.push_back(currentTrace());
    return L"name";
  }
  std::vector<unsigned char> NextBytes() override {
    // Counted before the switch, so a call that goes on to throw still shows up as having run.
    ++nextBytesCalls;
    switch (failure.load()) {
      case Failure::User: throw DORVI::UserException(200, L"disk gone", false);
      case Failure::Standard: throw std::runtime_error("read failed");
      // An int does not derive from std::exception, so a handler for standard exceptions misses it
      // and only a catch-all can turn it into an answer.
      case Failure::Other: throw 42;
      case Failure::None: break;
    }
    return {1, 2, 3};
  }
  void Close() override {}
  std::vector<std::string> traces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return traces_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> traces_;
};

class CountingListener : public MessageListenerServiceSkeleton {
public:
  // Both methods raise the same counter, so a value of zero proves that neither of them ran.
  std::atomic<int> calls{0};
  void SendAsyncMessage(const KYRTicket&, const KYRMessageData&) override { ++calls; }
  void NotifyMessageReceipt(const KYRTicket&, const KYRMessageId&, const int32_t&, const bool&) override { ++calls; }
};

class LaunchWaiter : public LaunchContainerCallbackSkeleton {
public:
  void onSuccess(const wchar_t*, const wchar_t*) override {}
  void onError(const wchar_t*, const int32_t&, const wchar_t*) override {}
};

class ServiceWaiter : public ObtainServiceUriCallbackSkeleton {
public:
  void onSuccess(const ExternalServiceRequest&, const wchar_t*) override {}
  void onError(const ExternalServiceRequest&, const int32_t&, const wchar_t*) override {}
};

// The bodies stay empty because the test looks only at this skeleton's name, version and method
// table and never calls it.
class Starter : public ServiceStarterServiceSkeleton {
public:
  void obtainServiceUri(const KYRTicket&, const ExternalServiceRequest&, IObtainServiceUriCallback*) override {}
  void launchContainer(const KYRTicket&, const LaunchContainerSpec&, const wchar_t*, const Timeouts&, const wchar_t*,
                       ILaunchContainerCallback*) override {}
};

class PublishProgress : public KYRPublishCallbackSkeleton {
public:
  void onProgress(const wchar_t*) override {}
  void onError(const wchar_t*) override {}
  void onComplete(const wchar_t*, const KYRPublishingInfo&) override {}
};

// Each served skeleton knows heartbeat, getVersion and its own methods by name, and no other name.
TEST(ServedInterfaces, SkeletonsNameTheirInterfaceVersionAndMethods) {
  struct Case {
    Common::SmartPtr<DORVI::ISkeletonObject> skeleton;
    // Wrapped in a function because the version is asked of the concrete type, while the other
    // checks go through the common skeleton pointer.
    std::function<std::wstring()> version;
    const char* interfaceName;
    const wchar_t* tag;
    std::vector<const char*> methods;  // from id 2
  };
  Common::SmartPtr<CountingListener> listener(new CountingListener());
  Common::SmartPtr<NotingRetriever> retriever(new NotingRetriever());
  Common::SmartPtr<LaunchWaiter> launch(new LaunchWaiter());
  Common::SmartPtr<ServiceWaiter> service(new ServiceWaiter());
  Common::SmartPtr<Starter> starter(new Starter());
  Common::SmartPtr<PublishProgress> progress(new PublishProgress());
  // The order within each method list matters, since a method's position decides the id it is
  // checked against.
  const Case cases[] = {
      {listener.get(), [&] { return listener->getVersion(); }, "MessageListenerService",
       L"ad74a26c91a9f9c1eac0fd0f9932370acb6ff6df", {"SendAsyncMessage", "NotifyMessageReceipt"}},
      {retriever.get(), [&] { return retriever->getVersion(); }, "FileRetriever",
       L"f14c997b4e5a9cfd3da1fa3957a8f5e345cd18d6", {"GetSize", "GetName", "NextBytes", "Close"}},
      {launch.get(), [&] { return launch->getVersion(); }, "LaunchContainerCallback",
       L"257ad61851517485394c544981c2431ffa1f6c1b", {"onSuccess", "onError"}},
      {service.get(), [&] { return service->getVersion(); }, "ObtainServiceUriCallback",
       L"061c296600cef5228f075d20dd613424282b7f52", {"onSuccess", "onError"}},
      {starter.get(), [&] { return starter->getVersion(); }, "ServiceStarterService",
       L"6327099a34edc822587c9d6d331769956169b088", {"obtainServiceUri", "launchContainer"}},
      {progress.get(), [&] { return progress->getVersion(); }, "KYRPublishCallback", L"",
       {"onProgress", "onError", "onComplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    EXPECT_STREQ(c.skeleton->getInterfaceName(), c.interfaceName);
    // The left side is a std::wstring, so this compares the text and not the two pointers.
    EXPECT_EQ(c.version(), c.tag);
    EXPECT_EQ(c.skeleton->methodIdByName("heartbeat"), 0);
    EXPECT_EQ(c.skeleton->methodIdByName("getVersion"), 1);
    // Ids 0 and 1 belong to the two common methods, so index k maps to id k + 2: NextBytes, at
    // index 2 of the retriever's list, has id 4, which the raw calls further down rely on.
    for (size_t k = 0; k < c.methods.size(); ++k) EXPECT_EQ(c.skeleton->methodIdByName(c.methods[k]), int(k) + 2);
    // Two of these differ from a real name only in their capitals, so a lookup that ignored case
    // would fail here.
    for (const char* wrong : {"", "HeartBeat", "getversion", "nosuchmethod"}) {
      try {
        c.skeleton->methodIdByName(wrong);
        ADD_FAILURE() << wrong;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "method name not found");
      }
    }
  }
}

// A served retriever and listener in one core, called from another core in the encoding under test.
struct ServedPair {
  // The encoding name selects the calling core's two flags: "binary" gives (true, true), "json"
  // gives (false, true) and "rapidjson" gives (false, false). The serving core has the same flags
  // in every run, so only the caller's side varies.
  explicit ServedPair(const std::string& encoding)
      : serving(authtest::makeCore(true, true)),
        calling(authtest::makeCore(encoding == "binary", encoding != "rapidjson")),
        retriever(new NotingRetriever()),
        listener(new CountingListener()) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
    // address reaches the caller through the URIs made by object2uri.
    listen = serving->startListenService("tcp://127.0.0.1:0", "");
    // Both objects are registered before their URIs are made, and the calling core then resolves
    // those URIs to the remote objects the tests use.
    serving->activate(retriever.get(), __FILE__, __LINE__);
    serving->activate(listener.get(), __FILE__, __LINE__);
    retrieverRemote = calling->uri2object(listen->object2uri(retriever.get()).c_str(), "");
    listenerRemote = calling->uri2object(listen->object2uri(listener.get()).c_str(), "");
  }
  // Takes the rig down from the caller's side inwards: the remote references go before the core
  // they came from, and the served objects are deactivated before the listening service closes and
  // the serving core stops.
  ~ServedPair() {
    retrieverRemote = nullptr;
    listenerRemote = nullptr;
    calling->shutdown(true);
    serving->deactivate(retriever.get());
    serving->deactivate(listener.get());
    listen->close();
    serving->shutdown(true);
  }
  // Each call makes a new stub over the one shared remote object, so a stub must not be used once
  // the pair is destroyed.
  Common::SmartPtr<IFileRetriever> retrieverStub() {
    return Common::SmartPtr<IFileRetriever>(FileRetrieverStub::create(retrieverRemote.get()));
  }

  Common::SmartPtr<DORVI::ICore> serving;
  Common::SmartPtr<DORVI::ICore> calling;
  Common::SmartPtr<NotingRetriever> retriever;
  Common::SmartPtr<CountingListener> listener;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  Common::SmartPtr<DORVI::IRemoteObject> retrieverRemote;
  Common::SmartPtr<DORVI::IRemoteObject> listenerRemote;
};

class NoResult : public DORVI::ICompletionHandler {
public:
  // Stays false when the call raises instead of delivering a result, so a refused call can be told
  // from an empty success. Each case needs a fresh handler, as nothing resets it.
  bool answered = false;
  void onResult(DORVI::IPacketExtractor&) override { answered = true; }
};

// A raw call of `method` on `remote`, two-way with a handler, one-way without.
void call(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler) {
  Common::SmartPtr<DORVI::IRemoteRequest> request(remote->createRequest(method, handler, 0));
  const char* none[] = {""};
  // The record is closed with nothing written into it, so the request carries no arguments; that
  // suits calls that are refused and NextBytes, which takes none.
  request->getPacketInserter().beginRecord(none);
  request->getPacketInserter().endRecord();
  request->execute();
}

// The parameter is the encoding name, which ServedPair turns into core settings.
class ServedCalls : public ::testing::TestWithParam<std::string> {};

// A method the skeleton does not serve, or not in the way it is called, is answered "method does not
// exist" and runs nothing, never an empty success; a two-way method called one-way runs nothing either.
TEST_P(ServedCalls, UnknownAndUnsuitableMethodsAreAnsweredMethodDoesNotExist) {
  ServedPair pair(GetParam());
  // The two JSON encodings find a method by its name, the binary one by its id.
  const bool byName = GetParam() != "binary";
  struct Case {
    const char* what;
    DORVI::IRemoteObject* remote;
    DORVI::MethodInfo method;
    bool refused;
  };
  // Id 4 on the retriever is NextBytes, so the second row succeeds in binary and is refused where
  // the name counts. The listener's own methods have ids 2 and 3, which makes 4 in the last row
  // the first id past its table.
  const Case cases[] = {
      {"unknown id and name", pair.retrieverRemote.get(), DORVI::MethodInfo{99, "NoSuchMethod"}, true},
      {"a name in the wrong case", pair.retrieverRemote.get(), DORVI::MethodInfo{4, "nextBytes"}, byName},
      {"a one-way method called two-way", pair.listenerRemote.get(), DORVI::MethodInfo{2, "SendAsyncMessage"}, true},
      {"a one-way id past the table", pair.listenerRemote.get(), DORVI::MethodInfo{4, "SendAsyncMessages"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoResult handler;
    if (!c.refused) {
      call(c.remote, c.method, &handler);  // by id the binary encoding never sees the name
      EXPECT_TRUE(handler.answered);
      continue;
    }
    try {
      call(c.remote, c.method, &handler);
      ADD_FAILURE() << "answered as a success";
    } catch (const DORVI::RemoteNullPointerException& e) {
      EXPECT_STREQ(e.what(), "method does not exist");
    }
    EXPECT_FALSE(handler.answered);
  }
  // Not always zero: in the binary run the wrong-case row above has already executed NextBytes
  // once, so the later check compares with this count.
  const int servedBefore = pair.retriever->nextBytesCalls;
  call(pair.retrieverRemote.get(), DORVI::MethodInfo{4, "NextBytes"}, nullptr);  // two-way method, one-way call
  call(pair.listenerRemote.get(), DORVI::MethodInfo{9, "NoSuchMethod"}, nullptr);
  // A two-way call that still gets its answer shows that the stray one-way calls did not break the
  // connection or the skeleton.
  EXPECT_EQ(pair.retrieverStub()->GetSize(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the one-way calls may run on other threads
  EXPECT_EQ(pair.retriever->nextBytesCalls, servedBefore);
  // Covers the refused two-way calls of the loop as well as the one-way call just made.
  EXPECT_EQ(pair.listener->calls, 0);
}

// The served call runs with the caller's span as its remote parent, and only while it runs: the next call
// on the same dispatcher threads, made without a span, sees none.
TEST_P(ServedCalls, ServedCallsContinueTheCallersTraceWhileTheyRun) {
  ServedPair pair(GetParam());
  auto stub = pair.retrieverStub();
  {
    // The token keeps the caller's span active until the closing brace, so the calls after the
    // block are made without one; widening its scope would give them the trace too.
    const auto token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(kCallerTrace);
    EXPECT_EQ(stub->GetName(), L"name");
  }
  // Repeated to raise the chance of landing on the thread that served the first call, where a span
  // left behind would appear as a non-empty entry.
  for (int k = 0; k < 3; ++k) stub->GetName();
  // GetName is two-way and notes its trace before it returns, so all four entries are present and
  // in call order without any waiting.
  EXPECT_EQ(pair.retriever->traces(), (std::vector<std::string>{kCallerTrace, "", "", ""}));
}

// What the implementation raises reaches the caller: its UserException unchanged, any other standard
// exception as a remote failure with its text, anything else as "unknown exception".
TEST_P(ServedCalls, ImplementationFailuresReachTheCaller) {
  ServedPair pair(GetParam());
  auto stub = pair.retrieverStub();
  // Must be set before the call, since NextBytes reads it when it is served. The same stub is used
  // for every failure in turn.
  pair.retriever->failure = NotingRetriever::Failure::User;
  try {
    stub->NextBytes();
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 200);
    EXPECT_STREQ(e.what(), "disk gone");
  }
  pair.retriever->failure = NotingRetriever::Failure::Standard;
  try {
    stub->NextBytes();
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::RemoteNullPointerException& e) {
    // This type is how a missing method is reported, so it would mean the implementation was never
    // reached. Its handler stands before the RemoteException one so that it is not mistaken for
    // the expected failure.
    ADD_FAILURE() << e.what();
  } catch (const DORVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "read failed");
  }
  pair.retriever->failure = NotingRetriever::Failure::Other;
  try {
    stub->NextBytes();
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::RemoteNullPointerException& e) {
    ADD_FAILURE() << e.what();
  } catch (const DORVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "unknown exception");
  }
  pair.retriever->failure = NotingRetriever::Failure::None;
  // A normal result after three failures shows that none of them left the stub or the connection
  // unusable.
  EXPECT_EQ(stub->NextBytes(), (std::vector<unsigned char>{1, 2, 3}));
}

// Runs each ServedCalls test once per encoding and uses the encoding as the test's name suffix.
// GoogleTest accepts only letters, digits and underscores there, so a new value such as "json-2"
// would need another name function.
INSTANTIATE_TEST_SUITE_P(Encodings, ServedCalls, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
