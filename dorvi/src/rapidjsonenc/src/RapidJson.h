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

// The deepest nesting of objects and arrays a received or stored text may have.
constexpr int kMaxNestingDepth = 512;

// Parses the text in place into the document (the document's strings then point into the text, which must
// outlive it). Numbers are converted here, not by rapidjson: every double reads back exactly as written, under
// any locale, where rapidjson 1.1.0 is either up to one unit in the last place off or, in its precise mode,
// misreads some numbers (0e300) with undefined behaviour. Integers take the same kinds rapidjson gives them.
// False when the text is no single JSON value or nests deeper than kMaxNestingDepth; with `cutDeep` given,
// every value that would nest deeper is kept as null instead and *cutDeep tells whether one was.
bool parseInPlace(std::string& text, rapidjson::Document& document, bool* cutDeep = nullptr);

}  // namespace RapidJsonEncoding
