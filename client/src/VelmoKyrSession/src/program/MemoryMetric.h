#pragma once

#include <cstdint>

// The session host's own memory use as the observable up-down counter "usage" of the meter
// "system.memory", reported with "system.memory.state" = "used" at every collection of the telemetry
// provider, from startMemoryMetric to stopMemoryMetric.
//
// Thread: start and stop on the main thread, start after the provider is initialised and stop before it is
// shut down; the value is taken on the provider's collecting thread.
void startMemoryMetric();
void stopMemoryMetric();

// The process's resident set size in bytes; 0 when it cannot be read.
int64_t getWorkingSetSize();
