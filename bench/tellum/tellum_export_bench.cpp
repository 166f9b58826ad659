// Spans exported through the batch processor and the OTLP/HTTP exporter to a receiver on the loopback
// interface (python3, answering every POST at once): what reaches the receiver per second, and how many
// spans the bounded queue drops when they end faster than they can be sent.

#include <benchmark/benchmark.h>

#include "Tracer.h"
#include "opentelemetry/exporters/otlp/OtlpHttpExporter.h"
#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"
#include "opentelemetry/sdk/trace/TracerProvider.h"
#include "testing/PythonPeer.h"

namespace {

namespace otel = tellum::opentelemetry;

// Port 0 lets the system choose a free port, which the script prints and flushes at once so that
// the starting process can learn it. Under HTTP/1.1 the connection stays open between requests:
// the body must be read completely, or its rest would be taken for the next request, and the empty
// reply needs its explicit length.
const char kReceiver[] = R"(
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

constexpr int kSpans = 100000;

// Argument: the queue size (2048 is the default).
void BM_BatchExport100kSpansToLoopbackReceiver(benchmark::State& state) {
  // Started once before the loop, so launching the interpreter is not timed.
  kyrtest::PythonPeer receiver(kReceiver);
  double exported = 0, dropped = 0, failedExports = 0;
  for (auto _ : state) {
    otel::exporter::otlp::OtlpHttpClientOptions options;
    options.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/v1/traces";
    auto exporter = std::make_unique<otel::exporter::otlp::OtlpHttpExporter>(options);
    // This view and the processor's below are taken before ownership moves on. They are valid only
    // while this iteration's provider lives, so the counts are read inside the loop.
    auto* exporterView = exporter.get();
    otel::sdk::trace::BatchSpanProcessorOptions batchOptions;
    batchOptions.max_queue_size = static_cast<size_t>(state.range(0));
    auto batch = std::make_unique<otel::sdk::trace::BatchSpanProcessor>(std::move(exporter), batchOptions);
    auto* processor = batch.get();
    // Each iteration has its own provider and processor, whose counts start at zero. That is why
    // they can simply be added up below.
    auto provider = std::make_shared<otel::sdk::trace::TracerProvider>(
        std::make_unique<otel::sdk::trace::TracerContext>(std::move(batch)));
    tellum::Tracer tracer(provider->GetTracer("bench", "1"));
    for (int i = 0; i < kSpans; ++i) {
      tracer.StartSpan("KYRStorageService.GetObjectVersion",
                       {{"rpc.system", "dorvi"}, {"rpc.method", std::string_view("GetObjectVersion")},
                        {"kyr.attempt", int64_t(1)}},
                       tellum::StartSpanOptions())
          ->End();
    }
    // Waits up to 60 seconds for the queued spans to be sent. Without it the time would cover
    // little more than filling the queue.
    processor->ForceFlush(std::chrono::seconds(60));
    dropped += static_cast<double>(processor->GetDroppedSpans());
    failedExports += static_cast<double>(exporterView->GetFailedExports());
    // Counts the spans the queue accepted: with 30000 of the 100000 dropped, 70000 are added.
    // Failed exports are not subtracted but reported as a counter of their own.
    exported += kSpans - static_cast<double>(processor->GetDroppedSpans());
  }
  state.counters["exported_spans_per_s"] = benchmark::Counter(exported, benchmark::Counter::kIsRate);
  state.counters["dropped"] = benchmark::Counter(dropped, benchmark::Counter::kAvgIterations);
  state.counters["failed_exports"] = benchmark::Counter(failedExports, benchmark::Counter::kAvgIterations);
}
// The larger queue holds more than the 100000 spans of an iteration, so the whole burst fits,
// while 2048 can overflow. Real time is used because the sending happens on the processor's worker
// thread, and the rate counter is divided by that time.
BENCHMARK(BM_BatchExport100kSpansToLoopbackReceiver)->Arg(2048)->Arg(131072)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
