#pragma once

// Raising an error in the running model, for the exports that report their failures there rather than in
// the last error: the engine's error-raise entry point with the level 1.

#include <string>

namespace velmokyr {
namespace client {

// Raises `text` under `category` (null: none). Without an engine in the process nothing is raised; the
// caller has logged the failure already. Never throws.
void raiseInModel(const std::wstring& text, const wchar_t* category = nullptr) noexcept;

}  // namespace client
}  // namespace velmokyr
