#pragma once

#include <string>

namespace DORVI {

// A C string handed over through the interfaces, which may be null, as a text: null is the empty text.
inline std::string text(const char* s) { return s ? s : ""; }

}  // namespace DORVI
