#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/context/Context.h"
#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace metrics {

// Instruments take values from any thread. Attribute lists are read during the call only.

template <typename T>
class Counter {
public:
  virtual ~Counter() = default;
  virtual void Add(T value) noexcept = 0;
  virtual void Add(T value, const common::KeyValueIterable& attributes) noexcept = 0;
};

template <typename T>
class UpDownCounter {
public:
  virtual ~UpDownCounter() = default;
  virtual void Add(T value) noexcept = 0;
  virtual void Add(T value, const common::KeyValueIterable& attributes) noexcept = 0;
};

template <typename T>
class Histogram {
public:
  virtual ~Histogram() = default;
  virtual void Record(T value, const context::Context& context) noexcept = 0;
  virtual void Record(T value, const common::KeyValueIterable& attributes, const context::Context& context) noexcept = 0;
};

// What an observable instrument's callback reports its values through, valid during the callback.
template <typename T>
class ObserverResultT {
public:
  virtual ~ObserverResultT() = default;
  virtual void Observe(T value) noexcept = 0;
  virtual void Observe(T value, const common::KeyValueIterable& attributes) noexcept = 0;
};

using ObserverResult = std::variant<nostd::shared_ptr<ObserverResultT<int64_t>>, nostd::shared_ptr<ObserverResultT<double>>>;
using ObservableCallbackPtr = void (*)(ObserverResult, void*);

// Its callbacks run on the collecting thread, once per collection each. Registrations, removals and
// collections are serialised: once RemoveCallback returns (or the instrument is destroyed), no collection
// calls the removed callback any more.
class ObservableInstrument {
public:
  virtual ~ObservableInstrument() = default;
  // Registering a pair twice makes it run twice per collection.
  virtual void AddCallback(ObservableCallbackPtr callback, void* state) noexcept = 0;
  // Removes every registration of the pair.
  virtual void RemoveCallback(ObservableCallbackPtr callback, void* state) noexcept = 0;
};

// Creates the instruments of one instrumentation scope. A name the meter does not accept
// ([a-zA-Z][-_./a-zA-Z0-9]{0,254}, unit of at most 63 ASCII characters) gives an instrument that records
// nothing.
class OPENTELEMETRY_API Meter {
public:
  virtual ~Meter() = default;
  virtual nostd::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::unique_ptr<Counter<double>> CreateDoubleCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::unique_ptr<Histogram<double>> CreateDoubleHistogram(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableGauge(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableGauge(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::unique_ptr<UpDownCounter<int64_t>> CreateInt64UpDownCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::unique_ptr<UpDownCounter<double>> CreateDoubleUpDownCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateInt64ObservableUpDownCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
  virtual nostd::shared_ptr<ObservableInstrument> CreateDoubleObservableUpDownCounter(nostd::string_view name, nostd::string_view description = "", nostd::string_view unit = "") noexcept = 0;
};

class OPENTELEMETRY_API MeterProvider {
public:
  virtual ~MeterProvider() = default;
  // Never returns an empty pointer.
  virtual nostd::shared_ptr<Meter> GetMeter(nostd::string_view name, nostd::string_view version = "",
                                            nostd::string_view schema_url = "") noexcept = 0;
};

// The process-wide meter provider slot, a no-op provider until one is set; like the tracer provider slot,
// it is never destroyed, and replacing a provider drops the slot's reference to the old one.
class OPENTELEMETRY_API Provider {
public:
  static nostd::shared_ptr<MeterProvider> GetMeterProvider() noexcept;
  static void SetMeterProvider(const nostd::shared_ptr<MeterProvider>& provider) noexcept;
};

}  // namespace metrics
}  // namespace opentelemetry
}  // namespace tellum
