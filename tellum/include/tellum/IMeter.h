#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "tellum/Export.h"
#include "tellum/common/KeyValueIterable.h"

namespace tellum {

// Instruments take values from any thread; attribute lists are read during the call and not kept.

class TELLUM_API ISynchronousInstrument {
public:
  virtual ~ISynchronousInstrument() = default;
};

template <typename T>
class ICounter : public ISynchronousInstrument {
public:
  virtual void Add(T value, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void Add(T value) noexcept = 0;
};

template <typename T>
class IHistogram : public ISynchronousInstrument {
public:
  virtual void Record(T value, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void Record(T value) noexcept = 0;
};

template <typename T>
class IUpDownCounter : public ISynchronousInstrument {
public:
  virtual void Add(T value, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void Add(T value) noexcept = 0;
};

// What a callback reports its values through; the last value per attribute set in a collection counts.
template <typename T>
class IObserverResultT {
public:
  virtual ~IObserverResultT() = default;
  virtual void Observe(T value, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void Observe(T value) noexcept = 0;
};

// Alternative 0 for the Int64 instruments, 1 for the Double ones.
using ObserverResult =
    std::variant<std::shared_ptr<IObserverResultT<std::int64_t>>, std::shared_ptr<IObserverResultT<double>>>;
// Runs on the telemetry's collecting thread, once per collection; must not throw.
using ObservableCallback = void (*)(ObserverResult result, void* state);

class TELLUM_API IObservableInstrument {
public:
  virtual ~IObservableInstrument() = default;
  // Registers `callback` once: adding it again only replaces its state. Calls on one instrument are
  // serialised by the caller.
  virtual void AddCallback(ObservableCallback callback, void* state) = 0;
  // Removes `callback`, whatever its state; once this returns, it is not called again. The state is unused.
  virtual void RemoveCallback(ObservableCallback callback, void* state) = 0;
};

// Creates instruments. A name that is not [a-zA-Z][-_./a-zA-Z0-9]{0,254}, or a unit longer than 63 ASCII
// characters, gives an instrument that accepts every call and records nothing; so does every instrument
// of a meter taken while telemetry is off.
class TELLUM_API IMeter {
public:
  virtual ~IMeter() = default;
  virtual std::unique_ptr<ICounter<std::uint64_t>> CreateUInt64Counter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::unique_ptr<ICounter<double>> CreateDoubleCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateInt64ObservableCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateDoubleObservableCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::unique_ptr<IHistogram<std::uint64_t>> CreateUInt64Histogram(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::unique_ptr<IHistogram<double>> CreateDoubleHistogram(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateInt64ObservableGauge(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateDoubleObservableGauge(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::unique_ptr<IUpDownCounter<std::int64_t>> CreateInt64UpDownCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::unique_ptr<IUpDownCounter<double>> CreateDoubleUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateInt64ObservableUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
  virtual std::shared_ptr<IObservableInstrument> CreateDoubleObservableUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) = 0;
};

}  // namespace tellum
