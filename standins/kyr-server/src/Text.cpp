/*
 * Both directions delegate to the shared converter with the same replace policy for text that does
 * not convert.
 */
#include "Text.h"

#include "common/TextConversion.h"

namespace kyrstandin {

std::string toUtf8(const std::wstring& text) { return Common::wideToUtf8(text, Common::BadText::Replace); }

std::wstring fromUtf8(const std::string& text) { return Common::utf8ToWide(text, Common::BadText::Replace); }

}  // namespace kyrstandin
