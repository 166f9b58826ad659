#pragma once

#include <map>
#include <memory>
#include <utility>

#include "opentelemetry/metrics/Meter.h"
#include "tellum/IMeter.h"

namespace tellum {

// An IMeter over a meter of the tracing layer's metrics, bound to it for life: a no-op meter stays one.
class TELLUM_API Meter final : public IMeter {
public:
  explicit Meter(std::shared_ptr<opentelemetry::metrics::Meter> meter) noexcept : meter_(std::move(meter)) {}

  std::unique_ptr<ICounter<std::uint64_t>> CreateUInt64Counter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::unique_ptr<ICounter<double>> CreateDoubleCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateInt64ObservableCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateDoubleObservableCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::unique_ptr<IHistogram<std::uint64_t>> CreateUInt64Histogram(std::string_view name, std::string_view description, std::string_view unit) override;
  std::unique_ptr<IHistogram<double>> CreateDoubleHistogram(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateInt64ObservableGauge(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateDoubleObservableGauge(std::string_view name, std::string_view description, std::string_view unit) override;
  std::unique_ptr<IUpDownCounter<std::int64_t>> CreateInt64UpDownCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::unique_ptr<IUpDownCounter<double>> CreateDoubleUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateInt64ObservableUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) override;
  std::shared_ptr<IObservableInstrument> CreateDoubleObservableUpDownCounter(std::string_view name, std::string_view description, std::string_view unit) override;

private:
  const std::shared_ptr<opentelemetry::metrics::Meter> meter_;
};

// Keeps the caller's (callback, state) pairs at fixed addresses, which the layer holds as the state of
// its registrations of one trampoline.
class TELLUM_API ObservableInstrument final : public IObservableInstrument {
public:
  explicit ObservableInstrument(std::shared_ptr<opentelemetry::metrics::ObservableInstrument> instrument) noexcept
      : instrument_(std::move(instrument)) {}
  // Releases the layer's instrument first, which ends its registrations (waiting for a running
  // collection), and only then frees the pairs.
  ~ObservableInstrument() override;

  void AddCallback(ObservableCallback callback, void* state) override;
  void RemoveCallback(ObservableCallback callback, void* state) override;

private:
  std::shared_ptr<opentelemetry::metrics::ObservableInstrument> instrument_;
  std::map<ObservableCallback, std::pair<ObservableCallback, void*>> callbacks_;
};

}  // namespace tellum
