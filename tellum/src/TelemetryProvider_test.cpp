#include "TelemetryProvider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CollectorPeer.h"
#include "testing/LogCapture.h"
#include "testing/TlsTestSupport.h"

namespace tellum {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::protocDecode;

const char kTraceRequest[] = "otlp.ExportTraceServiceRequest";

// Leaves the process-wide pipeline as it found it (recording nothing) and the variables unset.
class TelemetryProviderTest : public ::testing::Test {
protected:
  void SetUp() override { clearEnvironment(); }
  void TearDown() override {
    provider.shutdown();
    clearEnvironment();
  }
  static void clearEnvironment() {
    for (const char* name :
         {"VELMO_TELEMETRY_ENDPOINT", "VELMO_TELEMETRY_AUTH_TOKEN", "VELMO_TELEMETRY_AUTH_TOKEN_FILE",
          "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME", "OTEL_EXPORTER_OTLP_HEADERS",
          "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_SDK_DISABLED", "OTEL_EXPORTER_OTLP_TIMEOUT",
          "OTEL_EXPORTER_OTLP_CERTIFICATE", "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE",
          "OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE",
          "OTEL_EXPORTER_OTLP_CLIENT_KEY", "OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE",
          "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "SSL_CERT_FILE"}) {
      unsetenv(name);
    }
  }
  // Ends a parent and, under it as the active span, a child; returns nothing, the spans go to the pipeline.
  void traceParentAndChild() {
    auto tracer = provider.getTracer("kyr.host", "2.1");
    auto parent = tracer->StartSpan("session", {{"session.kind", "verify"}}, StartSpanOptions());
    {
      auto scope = ITracer::WithActiveSpan(parent);
      auto child = tracer->StartSpan("load-model", {{"model.size", int64_t{42}}}, StartSpanOptions());
      child->End();
    }
    parent->End();
  }

  TelemetryProvider provider;
};

std::string headerValue(const testing::Request& request, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + ": ([^\n]*)");
  return std::regex_search(request.head, m, line) ? m[2].str() : std::string("<absent>");
}

// The byte text protoc prints for a field, e.g. the value of `span_id: "..."`, for the n-th occurrence.
std::vector<std::string> fieldValues(const std::string& decoded, const std::string& field) {
  std::vector<std::string> values;
  const std::regex pattern("(^|\\s)" + field + ": (\"(?:[^\"\\\\]|\\\\.)*\"|\\S+)");
  for (auto it = std::sregex_iterator(decoded.begin(), decoded.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[2].str());
  }
  return values;
}

TEST_F(TelemetryProviderTest, SimpleProcessorPostsEachSpanWithResourceAndTree) {
  Collector collector;
  provider.initialize({collector.endpoint(), "Bearer abc.def", 1}, {{"service.name", "kyr-host"}, {"session.id", "s-7"}});
  ASSERT_TRUE(provider.isInitialized());
  traceParentAndChild();

  const auto requests = collector.await(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/traces");
    EXPECT_EQ(headerValue(request, "content-type"), "'application/x-protobuf'");
    EXPECT_EQ(headerValue(request, "authorization"), "'Bearer abc.def'");
  }
  const std::string child = protocDecode(testing::kPublicOtlpTraceProto, kTraceRequest, requests[0].body);
  const std::string parent = protocDecode(testing::kPublicOtlpTraceProto, kTraceRequest, requests[1].body);
  for (const std::string* decoded : {&child, &parent}) {
    EXPECT_NE(decoded->find("key: \"service.name\"\n      value {\n        string_value: \"kyr-host\""),
              std::string::npos)
        << *decoded;
    EXPECT_NE(decoded->find("string_value: \"s-7\""), std::string::npos);
    EXPECT_NE(decoded->find("key: \"telemetry.sdk.language\""), std::string::npos);
    EXPECT_NE(decoded->find("name: \"kyr.host\"\n      version: \"2.1\""), std::string::npos) << *decoded;
  }
  EXPECT_NE(child.find("name: \"load-model\""), std::string::npos);
  EXPECT_NE(child.find("int_value: 42"), std::string::npos);
  EXPECT_NE(parent.find("name: \"session\""), std::string::npos);
  EXPECT_NE(parent.find("string_value: \"verify\""), std::string::npos);
  EXPECT_NE(parent.find("kind: SPAN_KIND_INTERNAL"), std::string::npos);
  EXPECT_NE(parent.find("flags: 1"), std::string::npos);
  // The tree: the child names the parent's span id and shares its trace id; the root names no parent.
  EXPECT_EQ(fieldValues(parent, "parent_span_id").size(), 0u);
  ASSERT_EQ(fieldValues(child, "parent_span_id").size(), 1u);
  EXPECT_EQ(fieldValues(child, "parent_span_id")[0], fieldValues(parent, "span_id").at(0));
  EXPECT_EQ(fieldValues(child, "trace_id").at(0), fieldValues(parent, "trace_id").at(0));
}

// With the batch processor, shutting the provider down ends the pipeline it replaces, which sends what it
// held in one request; tracers taken afterwards record nothing.
TEST_F(TelemetryProviderTest, BatchProcessorSendsQueuedSpansWhenShutDown) {
  Collector collector;
  provider.initialize({collector.endpoint(), "", 0}, {});
  traceParentAndChild();
  EXPECT_TRUE(collector.await(1, 200ms).empty());  // the batch waits for its delay or a flush
  provider.shutdown();
  EXPECT_TRUE(provider.isInitialized());
  provider.getTracer("after", "1")->StartSpan("dropped", {}, StartSpanOptions())->End();

  const auto requests = collector.await(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(headerValue(requests[0], "authorization"), "<absent>");
  const std::string decoded = protocDecode(testing::kPublicOtlpTraceProto, kTraceRequest, requests[0].body);
  EXPECT_EQ(fieldValues(decoded, "span_id").size(), 2u) << decoded;
  EXPECT_NE(decoded.find("string_value: \"unknown_service\""), std::string::npos);
  EXPECT_TRUE(collector.await(2, 300ms).size() == 1u);
}

TEST_F(TelemetryProviderTest, SignalPathIsAppendedToTheEndpointAsGiven) {
  Collector collector;
  provider.initialize({collector.endpoint() + "/", "", 1}, {});
  provider.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
  const auto requests = collector.await(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "//v1/traces");
}

// Headers from the standard variables go along, the signal's own list over the common one, and the
// token's Authorization over both.
TEST_F(TelemetryProviderTest, StandardHeaderVariablesAddHeaders) {
  Collector collector;
  setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=common,authorization=from-env,x-zone=eu", 1);
  setenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Tenant=traces", 1);
  provider.initialize({collector.endpoint(), "the-token", 1}, {});
  provider.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
  const auto requests = collector.await(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(headerValue(requests[0], "x-tenant"), "'traces'");
  EXPECT_EQ(headerValue(requests[0], "x-zone"), "'eu'");
  EXPECT_EQ(headerValue(requests[0], "authorization"), "'the-token'");
}

TEST_F(TelemetryProviderTest, InvalidProcessorTypeLeavesTheProviderUninitialised) {
  Collector collector;
  try {
    provider.initialize({collector.endpoint(), "", 2}, {});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid processor type");
  }
  EXPECT_FALSE(provider.isInitialized());
  provider.initialize({collector.endpoint(), "", 1}, {});
  EXPECT_TRUE(provider.isInitialized());
}

TEST_F(TelemetryProviderTest, WithoutEndpointInitialisesWithExportOffForGood) {
  Collector collector;
  auto before = provider.getTracer("early", "1");
  provider.initializeFromEnvironment({});
  EXPECT_TRUE(provider.isInitialized());
  provider.initialize({collector.endpoint(), "", 1}, {});  // ignored: the provider is initialised
  provider.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
  before->StartSpan("s", {}, StartSpanOptions())->End();
  EXPECT_TRUE(collector.await(1, 300ms).empty());
}

// A token that would end the Authorization header and start another is refused at set-up.
TEST_F(TelemetryProviderTest, TokenWithControlCharacterIsRefused) {
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\n", "a\tb"}) {
    SCOPED_TRACE(token);
    EXPECT_THROW(provider.initialize({"http://127.0.0.1:9", token, 1}, {}), std::runtime_error);
    EXPECT_FALSE(provider.isInitialized());
  }
}

struct TokenCase {
  const char* name;
  const char* token;      // VELMO_TELEMETRY_AUTH_TOKEN, null for unset; "@" stands for the file's path
  const char* tokenFile;  // VELMO_TELEMETRY_AUTH_TOKEN_FILE, null for unset
  const char* content;    // of the file
  const char* expected;
};

TEST_F(TelemetryProviderTest, TokenFromEnvironment) {
  const TokenCase cases[] = {
      {"plain value", "abc", nullptr, "", "abc"},
      {"file prefix", "file://@", nullptr, "secret-1", "secret-1"},
      {"file's final line break is not part of it", "file://@", nullptr, "secret-2\r\n", "secret-2"},
      {"prefix in another case is the token itself", "FILE://x", nullptr, "", "FILE://x"},
      {"first variable wins", "first", "@", "second", "first"},
      {"token file variable", nullptr, "@", "from-file\n", "from-file"},
      {"missing file gives none", "file:///nonexistent/token", nullptr, "", ""},
      {"neither set", nullptr, nullptr, "", ""},
  };
  kyrtest::TempDir dir;
  const std::string file = dir.file("token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearEnvironment();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto expand = [&](const char* value) {
      std::string text = value;
      const auto at = text.find('@');
      return at == std::string::npos ? text : text.replace(at, 1, file);
    };
    if (c.token) setenv("VELMO_TELEMETRY_AUTH_TOKEN", expand(c.token).c_str(), 1);
    if (c.tokenFile) setenv("VELMO_TELEMETRY_AUTH_TOKEN_FILE", expand(c.tokenFile).c_str(), 1);
    EXPECT_EQ(tokenFromEnvironment(), c.expected);
  }
  // A file larger than any token (a device that never ends, say) gives none rather than being read whole.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(64 * 1024 + 1, 'x');
  EXPECT_EQ(readTokenFile(file), "");
  EXPECT_EQ(readTokenFile("/dev/zero"), "");
}

// From the environment end to end: the token file's line break reaches the collector neither as part of
// the value nor as a header of its own.
TEST_F(TelemetryProviderTest, EnvironmentTokenFileReachesTheCollectorAsOneCleanHeader) {
  Collector collector;
  kyrtest::TempDir dir;
  std::ofstream(dir.file("token"), std::ios::binary) << "tok-1\nX-Injected: yes\n";
  std::ofstream(dir.file("token2"), std::ios::binary) << "tok-2\n";
  setenv("VELMO_TELEMETRY_ENDPOINT", collector.endpoint().c_str(), 1);
  setenv("VELMO_TELEMETRY_AUTH_TOKEN", ("file://" + dir.file("token")).c_str(), 1);
  // A line break inside the token is refused; the one at the end is dropped.
  EXPECT_THROW(provider.initializeFromEnvironment({}), std::runtime_error);
  EXPECT_FALSE(provider.isInitialized());
  setenv("VELMO_TELEMETRY_AUTH_TOKEN", ("file://" + dir.file("token2")).c_str(), 1);
  provider.initializeFromEnvironment({{"service.name", "env-host"}});
  ASSERT_TRUE(provider.isInitialized());
  provider.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
  provider.shutdown();
  const auto requests = collector.await(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(headerValue(requests[0], "authorization"), "'tok-2'");
  EXPECT_EQ(headerValue(requests[0], "x-injected"), "<absent>");
}

// The standard switch leaves every signal unexported; the configuration is still checked.
TEST_F(TelemetryProviderTest, SdkDisabledVariableTurnsExportOff) {
  struct Case {
    const char* value;
    bool exported;
  } cases[] = {{"true", false}, {"TRUE", false}, {"false", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Collector collector;
    setenv("OTEL_SDK_DISABLED", c.value, 1);
    TelemetryProvider local;
    EXPECT_THROW(local.initialize({"localhost:4318", "", 1}, {}), std::runtime_error);
    local.initialize({collector.endpoint(), "", 1}, {});
    EXPECT_TRUE(local.isInitialized());
    local.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
    // The simple processor has posted by the time the span has ended.
    EXPECT_EQ(collector.await(1, c.exported ? 5000ms : 300ms).size(), c.exported ? 1u : 0u);
    local.shutdown();
  }
}

// A collector behind a private CA is reached through the standard certificate variables (each signal's
// own over the common one, and SSL_CERT_FILE when neither is set), and one that asks for a client
// certificate gets the one the variables name.
TEST_F(TelemetryProviderTest, CertificateVariablesReachACollectorBehindAPrivateCa) {
  const auto& pki = tlstest::Pki::get();
  const std::string ca = pki.file("ca.pem");
  // Self-signed: trusts nothing the collector could show.
  const std::string unrelated = pki.file("self.pem");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;
    bool clientCertificateRequired;
    bool traces;
    bool metrics;
  } cases[] = {
      {"system trust only", {}, false, false, false},
      {"common certificate", {{"OTEL_EXPORTER_OTLP_CERTIFICATE", ca}}, false, true, true},
      {"each signal's own over the common one",
       {{"OTEL_EXPORTER_OTLP_CERTIFICATE", unrelated}, {"OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", ca}},
       false, false, true},
      {"traces' own", {{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", ca}}, false, true, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, false, true, true},
      {"certificate variable over SSL_CERT_FILE",
       {{"SSL_CERT_FILE", ca}, {"OTEL_EXPORTER_OTLP_CERTIFICATE", unrelated}}, false, false, false},
      {"client certificate asked for, none given", {{"OTEL_EXPORTER_OTLP_CERTIFICATE", ca}}, true, false, false},
      {"client certificate",
       {{"OTEL_EXPORTER_OTLP_CERTIFICATE", ca},
        {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", pki.file("other.pem")},
        {"OTEL_EXPORTER_OTLP_CLIENT_KEY", pki.file("other.key")}},
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearEnvironment();
    Collector collector({pki.file("server.pem"), pki.file("server.key"), c.clientCertificateRequired ? ca : ""});
    for (const auto& v : c.variables) setenv(v.first, v.second.c_str(), 1);
    TelemetryProvider local;
    local.initialize({collector.endpoint(), "", 1}, {});
    local.getTracer("t", "1")->StartSpan("s", {}, StartSpanOptions())->End();
    auto meter = local.getMeter("m", "1");
    auto counter = meter->CreateUInt64Counter("kyr.calls", "", "1");
    counter->Add(1);
    // The metric reader exports once a second; its last export comes with the shut-down.
    local.shutdown();
    size_t traces = 0;
    size_t metrics = 0;
    for (const auto& request : collector.await(c.traces + c.metrics, 3000ms)) {
      traces += request.path == "/v1/traces";
      metrics += request.path == "/v1/metrics";
    }
    EXPECT_EQ(traces > 0, c.traces);
    EXPECT_EQ(metrics > 0, c.metrics);
  }
}

// However many batches a collector that accepts and never answers leaves queued, the whole shut-down
// waits about one export time-out.
TEST_F(TelemetryProviderTest, ShutdownWithAHungCollectorTakesOneExportTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "1500", 1);
  provider.initialize({"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "", 0}, {});
  auto tracer = provider.getTracer("t", "1");
  // A full queue: four batches of 512, the first already on its way when the shut-down begins.
  for (int i = 0; i < 2048; ++i) tracer->StartSpan("s", {}, StartSpanOptions())->End();
  const auto start = std::chrono::steady_clock::now();
  provider.shutdown();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  close(listener);
  EXPECT_LT(took.count(), 1500 + 700);
}

// A process that exits while its export worker hangs on a collector that accepts but never answers ends at
// once, without a crash and without a word on its error output.
TEST(TelemetryProviderExit, ExitWithAHangingExportIsPromptAndSilent) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
          std::_Exit(3);
        }
        auto& provider = ITelemetryProvider::instance();
        provider.initialize({"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "t", 0}, {});
        auto tracer = provider.getTracer("t", "1");
        for (int i = 0; i < 100; ++i) tracer->StartSpan("s", {}, StartSpanOptions())->End();
        tracer->ForceFlush(200000);  // the worker is now inside the unanswered request
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tellum
