/*
 * Reports the process's resident memory through a telemetry callback. Starting creates the
 * instrument and registers the callback, the provider then calls it at each collection, and
 * stopping removes it and drops the instrument.
 */
#include "program/MemoryMetric.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <variant>

#include "tellum/ITelemetryProvider.h"
#include "tellum/common/KeyValueIterableView.h"

namespace {

std::shared_ptr<tellum::IObservableInstrument> memoryInstrument;

// Fetched at the first call and not at program load, so that the provider can be initialised
// before it.
const std::shared_ptr<tellum::IMeter>& getMemoryMeter() {
  static const std::shared_ptr<tellum::IMeter> meter =
      tellum::ITelemetryProvider::instance().getMeter("system.memory", "1.0");
  return meter;
}

void observeMemoryUsage(tellum::ObserverResult result, void*) {
  auto* observer = std::get_if<std::shared_ptr<tellum::IObserverResultT<int64_t>>>(&result);
  // The result is a variant; anything but a usable 64-bit integer observer is passed over without
  // a report.
  if (observer == nullptr || !*observer) return;
  const std::array<tellum::common::KeyValue, 1> used = {
      tellum::common::KeyValue{"system.memory.state", std::string_view("used")}};
  (*observer)->Observe(getWorkingSetSize(), tellum::common::KeyValueIterableView<decltype(used)>(used));
}

}  // namespace

int64_t getWorkingSetSize() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  // The file gives sizes in pages, first the total and then the resident part. With 4096-byte
  // pages, 2500 resident pages give 10240000 bytes.
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void startMemoryMetric() {
  if (!memoryInstrument)
    memoryInstrument =
        getMemoryMeter()->CreateInt64ObservableUpDownCounter("usage", "Reports memory in use by state.", "By");
  memoryInstrument->AddCallback(&observeMemoryUsage, nullptr);
}

void stopMemoryMetric() {
  if (!memoryInstrument) return;
  // Names the same function and state pointer as the registration, which together identify the
  // callback.
  memoryInstrument->RemoveCallback(&observeMemoryUsage, nullptr);
  memoryInstrument.reset();
}
