#pragma once

// What an instrumented build changes for tests that bound time or memory.
namespace kyrtest {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs code many times slower and keeps shadow memory beside every page the program
// touches, so bounds that show "at once" or "held memory stays small" stretch by these factors.
inline constexpr int kTimeScale = 10;
inline constexpr int kResidentScale = 4;
#else
inline constexpr int kTimeScale = 1;
inline constexpr int kResidentScale = 1;
#endif

}  // namespace kyrtest
