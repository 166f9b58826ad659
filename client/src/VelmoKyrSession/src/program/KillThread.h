#pragma once

#include <chrono>

// How long the tear-down after a session may take before the process is ended the hard way.
inline constexpr std::chrono::milliseconds kKillDelay{60000};

// The kill thread's body: logs that it waits, sleeps `delay`, logs that it ends the process and ends it
// at once with `exitCode` (output flushed, no static destructors, whatever the other threads do).
[[noreturn]] void killSelf(std::chrono::milliseconds delay, int exitCode);

// Starts killSelf on a detached thread, never stopped. Throws std::system_error when no thread can be
// started.
void startKillThread(std::chrono::milliseconds delay, int exitCode);
