#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "opentelemetry/metrics/Meter.h"
#include "opentelemetry/sdk/metrics/MetricData.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentType type;
  bool is_double;
};

// What one instrument has recorded, shared by the instrument and the meter that collects it.
class OPENTELEMETRY_API InstrumentStorage {
public:
  InstrumentStorage(InstrumentDescriptor descriptor, std::chrono::system_clock::time_point created)
      : descriptor_(std::move(descriptor)), created_(created), last_collection_(created) {}
  virtual ~InstrumentStorage() = default;
  // Appends this instrument's metric for the interval that ends at `now`, when it has points.
  virtual void Collect(std::chrono::system_clock::time_point now, std::vector<MetricData>& out) = 0;

protected:
  MetricData Begin(std::chrono::system_clock::time_point now);

  const InstrumentDescriptor descriptor_;
  const std::chrono::system_clock::time_point created_;
  std::chrono::system_clock::time_point last_collection_;
};

// Aggregates measurements per attribute set: a sum, or histogram buckets with count, sum, min and max.
class OPENTELEMETRY_API SyncStorage final : public InstrumentStorage {
public:
  using InstrumentStorage::InstrumentStorage;
  void Record(double value, const opentelemetry::common::KeyValueIterable* attributes) noexcept;
  void Record(int64_t value, const opentelemetry::common::KeyValueIterable* attributes) noexcept;
  void Collect(std::chrono::system_clock::time_point now, std::vector<MetricData>& out) override;

private:
  struct Cell {
    int64_t int_sum = 0;
    double double_sum = 0;
    HistogramPoint histogram;
  };
  template <typename T>
  void RecordValue(T value, const opentelemetry::common::KeyValueIterable* attributes) noexcept;

  std::mutex lock_;
  std::map<PointAttributes, Cell> cells_;
};

// The callbacks of an observable instrument and what they observed last. Registrations, removals and
// collections take one lock, so a removal waits for a running collection and is final once it returns.
class OPENTELEMETRY_API ObservableStorage final : public InstrumentStorage {
public:
  using InstrumentStorage::InstrumentStorage;
  void AddCallback(opentelemetry::metrics::ObservableCallbackPtr callback, void* state);
  void RemoveCallback(opentelemetry::metrics::ObservableCallbackPtr callback, void* state);
  void RemoveAll();
  void Collect(std::chrono::system_clock::time_point now, std::vector<MetricData>& out) override;

private:
  // Recursive, so that a callback may remove itself or others of its instrument.
  std::recursive_mutex lock_;
  std::vector<std::pair<opentelemetry::metrics::ObservableCallbackPtr, void*>> callbacks_;
  std::map<PointAttributes, std::variant<int64_t, double>> previous_;  // for the delta of an observable counter
};

// The meter of one instrumentation scope. Thread-safe.
class OPENTELEMETRY_API Meter final : public opentelemetry::metrics::Meter {
public:
  Meter(std::shared_ptr<const instrumentationscope::InstrumentationScope> scope, Clock clock)
      : scope_(std::move(scope)), clock_(std::move(clock)) {}

  nostd::unique_ptr<opentelemetry::metrics::Counter<uint64_t>> CreateUInt64Counter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::unique_ptr<opentelemetry::metrics::Counter<double>> CreateDoubleCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateInt64ObservableCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateDoubleObservableCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::unique_ptr<opentelemetry::metrics::Histogram<uint64_t>> CreateUInt64Histogram(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::unique_ptr<opentelemetry::metrics::Histogram<double>> CreateDoubleHistogram(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateInt64ObservableGauge(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateDoubleObservableGauge(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::unique_ptr<opentelemetry::metrics::UpDownCounter<int64_t>> CreateInt64UpDownCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::unique_ptr<opentelemetry::metrics::UpDownCounter<double>> CreateDoubleUpDownCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateInt64ObservableUpDownCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateDoubleObservableUpDownCounter(nostd::string_view name, nostd::string_view description, nostd::string_view unit) noexcept override;

  ScopeMetrics Collect(std::chrono::system_clock::time_point now);

  // Whether an instrument name and unit are acceptable; others get an instrument that records nothing.
  static bool ValidName(nostd::string_view name) noexcept;
  static bool ValidUnit(nostd::string_view unit) noexcept;

private:
  std::shared_ptr<SyncStorage> RegisterSync(nostd::string_view name, nostd::string_view description,
                                            nostd::string_view unit, InstrumentType type, bool is_double);
  std::shared_ptr<ObservableStorage> RegisterObservable(nostd::string_view name, nostd::string_view description,
                                                        nostd::string_view unit, InstrumentType type, bool is_double);
  nostd::shared_ptr<opentelemetry::metrics::ObservableInstrument> CreateObservable(nostd::string_view name, nostd::string_view description, nostd::string_view unit, InstrumentType type, bool is_double) noexcept;

  const std::shared_ptr<const instrumentationscope::InstrumentationScope> scope_;
  const Clock clock_;
  std::mutex lock_;
  // Synchronous instruments of one name, kind and value type share one storage, which outlives them: what
  // they recorded is still reported, and creating instruments again and again holds no more memory.
  std::map<std::tuple<std::string, InstrumentType, bool>, std::shared_ptr<SyncStorage>> sync_storages_;
  // An observable instrument's storage ends with the instrument, whose callbacks are its only source.
  std::vector<std::weak_ptr<ObservableStorage>> observable_storages_;
};

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
