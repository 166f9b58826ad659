// jsoncpp behind a C interface, so a benchmark can run it in the same process as dorvi's JSON library.
#include <memory>
#include <string>

#include <json/json.h>

#define ADAPTER_API extern "C" __attribute__((visibility("default")))

namespace {

struct Parser {
  std::unique_ptr<Json::CharReader> reader;
  Parser() {
    Json::CharReaderBuilder builder;
    reader.reset(builder.newCharReader());
  }
};

}  // namespace

// Parses [text, text + size) into a new document; null on failure.
ADAPTER_API void* jsoncppParse(const char* text, size_t size) {
  static Parser parser;
  auto document = std::make_unique<Json::Value>();
  std::string errors;
  if (!parser.reader->parse(text, text + size, document.get(), &errors)) return nullptr;
  return document.release();
}

// The compact text of a document, returned through `out`; its length.
ADAPTER_API size_t jsoncppWrite(const void* document, std::string* out) {
  Json::FastWriter writer;
  *out = writer.write(*static_cast<const Json::Value*>(document));
  return out->size();
}

ADAPTER_API void jsoncppFree(void* document) { delete static_cast<Json::Value*>(document); }
