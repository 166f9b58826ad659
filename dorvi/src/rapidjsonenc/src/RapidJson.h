#pragma once

// Every use of rapidjson in this encoding goes through this header, so that a broken precondition inside
// the library (a value of another type than expected, a write after the document ended) raises an
// exception instead of aborting the process on a peer's input.

#include <cstddef>
#include <string>

namespace RapidJsonEncoding {
[[noreturn]] void rapidJsonAssertFailed(const char* condition);
}

#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::RapidJsonEncoding::rapidJsonAssertFailed(#x))
#define RAPIDJSON_HAS_STDSTRING 1

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace RapidJsonEncoding {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// How received and stored texts are parsed: without recursion, and with every double read back exactly
// as it was written (the default fast path may be one unit in the last place off).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// The deepest nesting of objects and arrays a received or stored text may have.
constexpr int kMaxNestingDepth = 512;

// Readies a received or stored text for in-place parsing: false when it nests objects and arrays deeper
// than kMaxNestingDepth. A number whose digits are all zero and that has an exponent (0e300, -0.00E-5) is
// rewritten as 0.0 followed by blanks: rapidjson 1.1.0 reads such numbers as garbage with full precision.
bool prepareForParsing(std::string& text);

}  // namespace RapidJsonEncoding
