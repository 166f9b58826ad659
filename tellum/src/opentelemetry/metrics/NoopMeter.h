/*
 * Supplies instruments that accept calls and discard them, so measuring code can run unchanged
 * when no real meter provider is set. The provider hands out its meter, the meter builds
 * instruments, and the instruments' methods have empty bodies. Nothing here changes after
 * construction, so calls need no lock and no particular order. The SDK meter also returns these
 * instruments when it refuses a name or unit.
 */
#pragma once

#include "opentelemetry/metrics/Meter.h"

namespace tellum {
namespace opentelemetry {
namespace metrics {

// Values are dropped without a check, so a negative or NaN double is treated like a valid one. The
// attribute list is not read.
template <typename T>
class NoopCounter final : public Counter<T> {
public:
  void Add(T) noexcept override {}
  void Add(T, const common::KeyValueIterable&) noexcept override {}
};

template <typename T>
class NoopUpDownCounter final : public UpDownCounter<T> {
public:
  void Add(T) noexcept override {}
  void Add(T, const common::KeyValueIterable&) noexcept override {}
};

template <typename T>
class NoopHistogram final : public Histogram<T> {
public:
  void Record(T, const context::Context&) noexcept override {}
  void Record(T, const common::KeyValueIterable&, const context::Context&) noexcept override {}
};

// Registers nothing: its callbacks are never called.
class NoopObservableInstrument final : public ObservableInstrument {
public:
  // The pair is not stored, so this instrument places no demand on how long `state` lives.
  void AddCallback(ObservableCallbackPtr, void*) noexcept override {}
  void RemoveCallback(ObservableCallbackPtr, void*) noexcept override {}
};

// Arguments are ignored, so a name the SDK meter would refuse gets the same result as a valid one.
// Default arguments belong to the static type: description and unit can be left out through a
// `Meter` reference, not on a `NoopMeter` directly.
class OPENTELEMETRY_API NoopMeter final : public Meter {
public:
  nostd::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopCounter<uint64_t>>(); }
  nostd::unique_ptr<Counter<double>> CreateDoubleCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopCounter<double>>(); }
  nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
  nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
  nostd::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopHistogram<uint64_t>>(); }
  nostd::unique_ptr<Histogram<double>> CreateDoubleHistogram(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopHistogram<double>>(); }
  nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableGauge(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
  nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableGauge(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
  nostd::unique_ptr<UpDownCounter<int64_t>> CreateInt64UpDownCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopUpDownCounter<int64_t>>(); }
  nostd::unique_ptr<UpDownCounter<double>> CreateDoubleUpDownCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_unique<NoopUpDownCounter<double>>(); }
  nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableUpDownCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
  nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableUpDownCounter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override { return std::make_shared<NoopObservableInstrument>(); }
};

// Hands out one shared no-op meter for every scope.
class OPENTELEMETRY_API NoopMeterProvider final : public MeterProvider {
public:
  NoopMeterProvider() : meter_(std::make_shared<NoopMeter>()) {}
  nostd::shared_ptr<Meter> GetMeter(nostd::string_view, nostd::string_view, nostd::string_view) noexcept override {
    // The pointer is set in the constructor, which keeps the interface's promise of a non-empty
    // result. The caller shares ownership, so the meter may outlive this provider.
    return meter_;
  }

private:
  // Const, so several threads can copy it in GetMeter without a lock.
  const std::shared_ptr<Meter> meter_;
};

}  // namespace metrics
}  // namespace opentelemetry
}  // namespace tellum
