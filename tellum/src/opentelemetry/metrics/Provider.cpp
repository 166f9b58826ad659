#include <mutex>

#include "opentelemetry/metrics/NoopMeter.h"

namespace tellum {
namespace opentelemetry {
namespace metrics {

namespace {

struct ProviderSlot {
  std::mutex lock;
  std::shared_ptr<MeterProvider> provider = std::make_shared<NoopMeterProvider>();
};

// Never destroyed, for the same reasons as the tracer provider slot: at exit, no destructor exports or
// joins a reader thread.
ProviderSlot& slot() {
  static ProviderSlot* const instance = new ProviderSlot;
  return *instance;
}

}  // namespace

nostd::shared_ptr<MeterProvider> Provider::GetMeterProvider() noexcept {
  ProviderSlot& s = slot();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.provider;
}

void Provider::SetMeterProvider(const nostd::shared_ptr<MeterProvider>& provider) noexcept {
  std::shared_ptr<MeterProvider> previous;
  ProviderSlot& s = slot();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    previous = std::move(s.provider);
    s.provider = provider ? provider : std::make_shared<NoopMeterProvider>();
  }
  // `previous` goes out of scope outside the lock: its shutdown collects and exports a last time.
}

}  // namespace metrics
}  // namespace opentelemetry
}  // namespace tellum
