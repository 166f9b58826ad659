// Parsing and compact writing of a packet-like document of about 64 KiB with dorvi's JSON library, beside
// jsoncpp and rapidjson on the very same text.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "DORVI/PartialParser.h"
#include "common/DynamicLib.h"
#include "json/Reader.h"
#include "json/Value.h"
#include "json/Writer.h"

namespace {

// A "json" packet answering a call with a list of records: the shape the encodings send.
const std::string& packetText() {
  // Built once, on the first call, and shared from then on. The benchmarks call packetText() ahead
  // of their timed loops, so the cost of building stays out of the figures.
  static const std::string text = [] {
    Json::Value root;
    Json::Value& dispatch = root["payload"]["Dispatch"];
    dispatch["type"] = 82;
    dispatch["result"]["completionHandlerId"] = 2;
    Json::Value& records = root["payload"]["returnValue"];
    // The whole document is written again before each record to measure it, and the loop stops at
    // the first size of 65536 or more, so the text ends slightly above 64 KiB.
    for (int i = 0; static_cast<int>(Json::FastWriter().write(root).size()) < 64 * 1024; ++i) {
      Json::Value& r = records[static_cast<Json::ArrayIndex>(i)];
      // Above 2^53, so a parser that took this through a double would lose the low digits.
      r["id"] = int64_t{1244554344523234345} + i;
      // The quotes and the backslash need escaping, and the umlauts are two-byte UTF-8 sequences.
      r["name"] = "record \"" + std::to_string(i) + "\" \xc3\xa4\xc3\xb6\xc3\xbc/\\";
      r["value"] = 1233434.434556 * (i + 1) / 7;
      r["ratio"] = 0.1f * static_cast<float>(i);
      r["enabled"] = i % 2 == 0;
      r["state"] = int16_t(i % 300);
      // Kept within a byte by the remainder: for i = 100 and j = 3, 300 % 256 gives 44.
      for (int j = 0; j < 5; ++j) r["flags"][j] = uint8_t(j * i % 256);
      r["tags"][0] = "alpha";
      r["tags"][1] = "beta\tgamma";
      r["stats"]["count"] = i * 1000;
      r["stats"]["mean"] = -63443.21345435543 + i;
    }
    return Json::FastWriter().write(root);
  }();
  return text;
}

void BM_DorviParse(benchmark::State& state) {
  const std::string& text = packetText();
  for (auto _ : state) {
    // Reader and document live for one iteration, so building and destroying the tree are both
    // timed.
    Json::Reader reader;
    Json::Value root;
    if (!reader.parse(text, root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DorviParse);

void BM_DorviFastWrite(benchmark::State& state) {
  const std::string& text = packetText();
  Json::Value root;
  Json::Reader().parse(text, root);
  size_t size = 0;
  for (auto _ : state) {
    const std::string written = Json::FastWriter().write(root);
    // The rate counts bytes produced rather than bytes parsed, since another library may write the
    // same values at a different length.
    size = written.size();
    benchmark::DoNotOptimize(written.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DorviFastWrite);

// The splitter that cuts a connection's byte stream into documents, fed the packet in 4 KiB reads.
void BM_DorviSplit(benchmark::State& state) {
  const std::string stream = packetText() + "\n";
  std::string document;
  for (auto _ : state) {
    DORVI::PartialParser splitter;
    // The string outlives the iteration, and clearing it normally keeps its capacity, so later
    // rounds need not grow it again.
    document.clear();
    bool complete = false;
    for (size_t offset = 0; offset < stream.size();) {
      const size_t piece = std::min<size_t>(4096, stream.size() - offset);
      const char* begin = stream.data() + offset;
      // The offset moves by what the splitter reports as used, so unused bytes are offered again
      // at the start of the next piece. If all is used, a stream of 65600 bytes takes sixteen
      // pieces of 4096 and one of 64.
      offset += static_cast<size_t>(DORVI::PartialParser::parse(splitter, begin, begin + piece, document, complete));
    }
    // The document must be exactly one byte shorter than the stream.
    if (document.size() + 1 != stream.size()) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(document.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DorviSplit);

void BM_RapidjsonParse(benchmark::State& state) {
  const std::string& text = packetText();
  for (auto _ : state) {
    rapidjson::Document document;
    // This form of Parse leaves its input unchanged, which the shared text needs; parsing in situ
    // would overwrite it.
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidjsonParse);

void BM_RapidjsonWrite(benchmark::State& state) {
  const std::string& text = packetText();
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  size_t size = 0;
  for (auto _ : state) {
    // A new buffer per iteration keeps its growth in the timing, as with the string FastWriter
    // returns.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RapidjsonWrite);

// Entry points of the jsoncpp module, null until loaded. The module is never unloaded, so they
// stay valid until the program ends.
struct Jsoncpp {
  void* (*parse)(const char*, size_t) = nullptr;
  size_t (*write)(const void*, std::string*) = nullptr;
  void (*release)(void*) = nullptr;

  Jsoncpp() {
    // A scope of its own: jsoncpp's Json::Value must not stand in for dorvi's, nor the reverse.
    const std::string path = Common::programFolder() + "/libdorvi_bench_jsoncpp.so";
    // RTLD_LOCAL keeps the module's symbols from serving later lookups elsewhere, and
    // RTLD_DEEPBIND makes the module prefer its own. RTLD_NOW brings out unresolved functions here
    // instead of during a timed call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!module) {
      std::fprintf(stderr, "%s\n", dlerror());
      // The pointers stay null, so ok() is false and only the jsoncpp benchmarks are skipped.
      return;
    }
    // dlsym checks no types: these pointer types must be kept in step by hand with the extern "C"
    // functions in JsoncppAdapter.cpp.
    parse = reinterpret_cast<decltype(parse)>(dlsym(module, "jsoncppParse"));
    write = reinterpret_cast<decltype(write)>(dlsym(module, "jsoncppWrite"));
    release = reinterpret_cast<decltype(release)>(dlsym(module, "jsoncppFree"));
  }
  bool ok() const { return parse && write && release; }
};

const Jsoncpp& jsoncpp() {
  static const Jsoncpp adapter;
  return adapter;
}

void BM_JsoncppParse(benchmark::State& state) {
  const std::string& text = packetText();
  // The first use loads the module, here and not within the timed loop.
  if (!jsoncpp().ok()) return state.SkipWithError("jsoncpp module not loaded");
  for (auto _ : state) {
    // The caller owns the returned document. The adapter keeps one reader across calls, whereas
    // BM_DorviParse makes a new one each time.
    void* document = jsoncpp().parse(text.data(), text.size());
    if (!document) state.SkipWithError("parse failed");
    // Timed like the tree destruction in the other parse benchmarks; after a failed parse this
    // deletes null, which does nothing.
    jsoncpp().release(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsoncppParse);

void BM_JsoncppFastWrite(benchmark::State& state) {
  const std::string& text = packetText();
  if (!jsoncpp().ok()) return state.SkipWithError("jsoncpp module not loaded");
  void* document = jsoncpp().parse(text.data(), text.size());
  std::string written;
  size_t size = 0;
  for (auto _ : state) {
    size = jsoncpp().write(document, &written);
    benchmark::DoNotOptimize(written.data());
  }
  // Released only after the loop, because every iteration writes this same document.
  jsoncpp().release(document);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JsoncppFastWrite);

}  // namespace
