#include "opentelemetry/exporters/otlp/Utf8.h"

#include <gtest/gtest.h>

#include "opentelemetry/exporters/otlp/OtlpHttpExporter.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ValidUtf8, KeepsUtf8AndReplacesEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad" + kReplacement},
      {"\xC0\xAF", kReplacement + kReplacement},                      // overlong '/'
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},   // a surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {"cut \xE2\x82", "cut " + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(ValidUtf8(c.first), c.second);
  }
}

// Text that is not UTF-8 reaches the request as replacement characters, and the encoding says nothing on
// the process's error output.
TEST(ValidUtf8, SpanTextThatIsNotUtf8IsEncodedSilently) {
  auto span = std::make_unique<sdk::trace::SpanData>();
  span->SetName("load\xFF");
  span->SetStatus(opentelemetry::trace::StatusCode::kError, "bad\xC0");
  ::testing::internal::CaptureStderr();
  const std::string body = SerializeTraceRequest(nostd::span<std::unique_ptr<sdk::trace::SpanData>>(&span, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(body.find("load" + kReplacement), std::string::npos);
  EXPECT_NE(body.find("bad" + kReplacement), std::string::npos);
}

}  // namespace
}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
