#pragma once

// Raising an error in the running model, for the exports that report their failures there rather than in
// the last error: the engine's error-raise entry point with the level 1.

#include <functional>
#include <string>

namespace velmokyr {
namespace client {

// Raises `text` under `category` (null: none). Without an engine in the process nothing is raised; the
// caller has logged the failure already. Never throws.
void raiseInModel(const std::wstring& text, const wchar_t* category = nullptr) noexcept;

// Runs `body` and returns its result; what it throws is raised in the model (a user exception's own text, a
// standard one's message, else "unknown exception occurred") and `failed` is returned. Never throws.
int raisingInModel(const std::function<int()>& body, int failed) noexcept;

}  // namespace client
}  // namespace velmokyr
