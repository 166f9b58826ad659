#pragma once

// Kills an operation at each of its file changes in turn. Within the test program every write, truncation,
// rename and removal of a file is counted, but only in a child process made here: everywhere else the calls
// pass straight to the system.

#include <functional>
#include <vector>

namespace Storage {
namespace test {

// Runs `operation` in a child process; the number of file changes it made, or -1 when the child did not end
// normally within 120 s.
long countFileChanges(const std::function<void()>& operation);

// Runs `operation` in a child process that is killed (SIGKILL) just before its file change number `point`
// (from 1). True when it died there; false when it ended first or did not end within 120 s.
bool killBeforeChange(long point, const std::function<void()>& operation);

// The kill points to try for an operation of `changes` changes: every one up to `exhaustive` changes, else
// `sample` points spread at random (seeded) over the whole run, the first and the last among them. Under the
// address sanitizer both are cut to 24.
std::vector<long> killPoints(long changes, long exhaustive, long sample, unsigned seed);

}  // namespace test
}  // namespace Storage
