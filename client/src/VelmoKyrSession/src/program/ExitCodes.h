#pragma once

// How the session host ends, as the platform sees it. Only a session road that ran to its end is a
// success; every failed start has a code of its own, so that the platform never reads one as a session
// that ended normally.
inline constexpr int kExitOk = 0;              // the road ran to its end (also --version)
inline constexpr int kExitRoadFailed = 1;      // a step of the road failed; the session was told AS_ERROR
inline constexpr int kExitInvalidOptions = 2;  // the start-up options rule the start out
inline constexpr int kExitStartFailed = 3;     // set-up, creating the session or reporting its failure failed
inline constexpr int kExitKilled = 4;          // the tear-down overran its deadline and the kill thread ended it
