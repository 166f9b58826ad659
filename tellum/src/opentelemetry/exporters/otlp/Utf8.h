#pragma once

#include <string>

#include "opentelemetry/Export.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

// `text` with every byte that does not begin a UTF-8 sequence (overlong forms, surrogates and values above
// U+10FFFF included) replaced by U+FFFD. OTLP text fields must hold UTF-8: receivers reject a request that
// holds anything else, and the protobuf library reports it on the process's error output.
OPENTELEMETRY_API std::string ValidUtf8(const std::string& text);

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
