/*
 * Lets a test see what an exporter really sent. Collector runs the script from collectorScript as
 * a separate process, and the two share only a temporary folder: the script writes files for each
 * POST, and await polls for them and returns them as Request values. A request counts as received
 * once its ".body" file exists, so the script creates that name last. A test then passes a
 * Request's body to protocDecode, with one of the two message layouts below, and compares the
 * resulting text.
 */
#pragma once

// Test support: a python3 OTLP/HTTP receiver on 127.0.0.1 that keeps every request it gets (path, headers,
// body) in a folder, and decoding of request bodies with protoc against the public OTLP message layout.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"
#include "testing/PythonPeer.h"

namespace tellum {
namespace testing {

// The receiver speaks TLS with `cert` and `key` when they are given, and then asks for a client
// certificate from the CA in `clientCa` when that is given.
struct CollectorTls {
  // Path of the certificate chain file. This field alone selects TLS: when it is empty the script
  // serves plain HTTP and ignores the other two fields, and Collector's endpoint starts with
  // "http".
  std::string cert;
  std::string key;
  // With a CA here a client certificate is required, not merely requested: a client without one
  // does not get through the handshake, so no request of it is recorded.
  std::string clientCa;
};

// Builds the Python source by pasting the paths as they are between single quotes, so they must
// hold no quote or backslash. The server binds port 0, which lets the system pick a free port, and
// prints that port as its first output line. For each POST the head file is written and closed
// first, then the body goes to a ".tmp" file that is renamed to ".body"; a reader that sees the
// ".body" name therefore finds both files complete. Only then is the 200 reply sent.
inline std::string collectorScript(const std::string& folder, const CollectorTls& tls) {
  return R"(
import http.server, os, ssl, sys
folder = ')" + folder + R"('
cert, key, client_ca = ')" + tls.cert + "', '" + tls.key + "', '" + tls.clientCa + R"('
count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        n = count[0]
        count[0] += 1
        base = os.path.join(folder, 'req%03d' % n)
        with open(base + '.head', 'w') as f:
            f.write(self.requestline.split(' ')[1] + '\n')  # self.path merges a leading '//'
            for k, v in self.headers.raw_items():
                f.write(k.lower() + ': ' + repr(v) + '\n')
        with open(base + '.tmp', 'wb') as f:
            f.write(body)
        os.rename(base + '.tmp', base + '.body')
        self.send_response(200)
        self.send_header('Content-Type', 'application/x-protobuf')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)
    # A handshake that fails ends that connection only: accept() raises an OSError the server drops.
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
}

struct Request {
  // The request target exactly as sent, for example "/v1/traces"; a doubled leading slash stays
  // visible.
  std::string path;
  // The whole head file, so its first line is the request target and the header lines follow, such
  // as "content-length: '12'".
  std::string head;  // "name: repr(value)" lines, names lower-cased
  std::string body;
};

// Reads in binary mode, so protobuf bytes arrive unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Owns the folder and the receiver process for one test. Requests stay in the folder, so each call
// of await returns them again from the first one on.
class Collector {
public:
  // The script needs the folder's path, so dir_ must be constructed before peer_; the order of the
  // member declarations ensures this, not the order written here.
  explicit Collector(const CollectorTls& tls = {})
      : scheme_(tls.cert.empty() ? "http" : "https"), peer_(collectorScript(dir_.path(), tls)) {}
  // Has no trailing slash and no signal path, so it fits TelemetryConfig::endpoint, to which
  // "/v1/traces" is appended.
  std::string endpoint() const { return scheme_ + "://127.0.0.1:" + std::to_string(peer_.port()); }
  const kyrtest::TempDir& dir() const { return dir_; }

  // The requests received so far, waiting up to `bound` for at least `count` of them.
  std::vector<Request> await(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    // A steady clock keeps the wait at its length even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<Request> found;
    for (;;) {
      // Every round rescans from req000, so the results of the round before must go or they would
      // appear twice.
      found.clear();
      for (int n = 0;; ++n) {
        char name[16];
        // Must match the script's 'req%03d': 7 gives "req007" and 1000 gives "req1000" on both
        // sides. Even the largest int needs only 14 bytes with the terminator.
        std::snprintf(name, sizeof name, "req%03d", n);
        const std::string base = dir_.file(name);
        // The first number without a body file ends the scan, so the result is a gapless run from
        // request 0.
        if (!std::ifstream(base + ".body")) break;
        Request r;
        r.head = readAll(base + ".head");
        r.path = r.head.substr(0, r.head.find('\n'));
        r.body = readAll(base + ".body");
        found.push_back(std::move(r));
      }
      // Tested after a scan, so even a zero bound looks once. At the deadline the result may hold
      // fewer than `count` requests, and it may hold more at any time; callers check the size.
      if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

private:
  // Declared before peer_ so that it is also destroyed after it: the folder outlives the object
  // that runs the script writing into it.
  kyrtest::TempDir dir_;
  std::string scheme_;
  kyrtest::PythonPeer peer_;
};

// The public OTLP trace messages, written from OTLP's field numbers independently of the library's own
// .proto files, in one package of their own.
inline const char* kPublicOtlpTraceProto = R"(
syntax = "proto3";
package otlp;
message AnyValue {
  oneof value { string string_value = 1; bool bool_value = 2; int64 int_value = 3; double double_value = 4;
                ArrayValue array_value = 5; KeyValueList kvlist_value = 6; bytes bytes_value = 7; }
}
message ArrayValue { repeated AnyValue values = 1; }
message KeyValueList { repeated KeyValue values = 1; }
message KeyValue { string key = 1; AnyValue value = 2; }
message InstrumentationScope { string name = 1; string version = 2; repeated KeyValue attributes = 3;
                               uint32 dropped_attributes_count = 4; }
message Resource { repeated KeyValue attributes = 1; uint32 dropped_attributes_count = 2; }
message Status { string message = 2; enum StatusCode { STATUS_CODE_UNSET = 0; STATUS_CODE_OK = 1;
                 STATUS_CODE_ERROR = 2; } StatusCode code = 3; }
message Span {
  bytes trace_id = 1; bytes span_id = 2; string trace_state = 3; bytes parent_span_id = 4; string name = 5;
  enum SpanKind { SPAN_KIND_UNSPECIFIED = 0; SPAN_KIND_INTERNAL = 1; SPAN_KIND_SERVER = 2;
                  SPAN_KIND_CLIENT = 3; SPAN_KIND_PRODUCER = 4; SPAN_KIND_CONSUMER = 5; }
  SpanKind kind = 6; fixed64 start_time_unix_nano = 7; fixed64 end_time_unix_nano = 8;
  repeated KeyValue attributes = 9; uint32 dropped_attributes_count = 10;
  message Event { fixed64 time_unix_nano = 1; string name = 2; repeated KeyValue attributes = 3;
                  uint32 dropped_attributes_count = 4; }
  repeated Event events = 11; uint32 dropped_events_count = 12;
  message Link { bytes trace_id = 1; bytes span_id = 2; string trace_state = 3; repeated KeyValue attributes = 4;
                 uint32 dropped_attributes_count = 5; fixed32 flags = 6; }
  repeated Link links = 13; uint32 dropped_links_count = 14; Status status = 15; fixed32 flags = 16;
}
message ScopeSpans { InstrumentationScope scope = 1; repeated Span spans = 2; string schema_url = 3; }
message ResourceSpans { Resource resource = 1; repeated ScopeSpans scope_spans = 2; string schema_url = 3; }
message ExportTraceServiceRequest { repeated ResourceSpans resource_spans = 1; }
)";

// The public OTLP metrics messages, written from OTLP's field numbers.
inline const char* kPublicOtlpMetricsProto = R"(
syntax = "proto3";
package otlp;
message AnyValue { oneof value { string string_value = 1; bool bool_value = 2; int64 int_value = 3;
                                 double double_value = 4; bytes bytes_value = 7; } }
message KeyValue { string key = 1; AnyValue value = 2; }
message InstrumentationScope { string name = 1; string version = 2; }
message Resource { repeated KeyValue attributes = 1; }
enum AggregationTemporality { AGGREGATION_TEMPORALITY_UNSPECIFIED = 0; AGGREGATION_TEMPORALITY_DELTA = 1;
                              AGGREGATION_TEMPORALITY_CUMULATIVE = 2; }
message NumberDataPoint { repeated KeyValue attributes = 7; fixed64 start_time_unix_nano = 2;
                          fixed64 time_unix_nano = 3; oneof value { double as_double = 4; sfixed64 as_int = 6; }
                          uint32 flags = 8; }
message HistogramDataPoint { repeated KeyValue attributes = 9; fixed64 start_time_unix_nano = 2;
                             fixed64 time_unix_nano = 3; fixed64 count = 4; optional double sum = 5;
                             repeated fixed64 bucket_counts = 6; repeated double explicit_bounds = 7;
                             uint32 flags = 10; optional double min = 11; optional double max = 12; }
message Gauge { repeated NumberDataPoint data_points = 1; }
message Sum { repeated NumberDataPoint data_points = 1; AggregationTemporality aggregation_temporality = 2;
              bool is_monotonic = 3; }
message Histogram { repeated HistogramDataPoint data_points = 1; AggregationTemporality aggregation_temporality = 2; }
message Metric { string name = 1; string description = 2; string unit = 3;
                 oneof data { Gauge gauge = 5; Sum sum = 7; Histogram histogram = 9; } }
message ScopeMetrics { InstrumentationScope scope = 1; repeated Metric metrics = 2; string schema_url = 3; }
message ResourceMetrics { Resource resource = 1; repeated ScopeMetrics scope_metrics = 2; string schema_url = 3; }
message ExportMetricsServiceRequest { repeated ResourceMetrics resource_metrics = 1; }
)";

// protoc's text form of `body` read as `message` of `protoText`; fails the test when protoc cannot decode it.
inline std::string protocDecode(const std::string& protoText, const std::string& message, const std::string& body) {
  // `message` needs its package, as in "otlp.ExportTraceServiceRequest". Both input files live in
  // a folder of this call's own, so calls do not disturb each other.
  kyrtest::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before protoc opens it. The same holds for the body below.
  std::ofstream(dir.file("otlp.proto")) << protoText;
  std::ofstream(dir.file("body.bin"), std::ios::binary) << body;
  // Error output is merged into the pipe, so protoc's own message ends up in the returned text.
  const std::string command = "protoc --decode=" + message + " -I " + dir.path() + " " + dir.file("otlp.proto") +
                              " < " + dir.file("body.bin") + " 2>&1";
  std::string out;
  // If the pipe cannot be opened, the result is an empty string.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the command to end; the loop above has already read to end of file, so protoc
    // cannot be stuck on a full pipe.
    const int status = pclose(pipe);
    // Covers both an end by signal and a non-zero exit code. The returned text then starts with
    // "protoc failed: ", which a comparison with expected fields shows together with the reason.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "protoc failed: " + out;
  }
  return out;
}

}  // namespace testing
}  // namespace tellum
