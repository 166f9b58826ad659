#include "opentelemetry/trace/Provider.h"

#include <mutex>

#include "opentelemetry/trace/NoopTracer.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

namespace {

struct ProviderSlot {
  std::mutex lock;
  std::shared_ptr<TracerProvider> provider = std::make_shared<NoopTracerProvider>();
};

// Never destroyed, so that no order of exit-time destructors decides whether a late caller still finds the
// slot; programs end telemetry by replacing the provider (an orderly shutdown), not through destructors.
ProviderSlot& slot() {
  static ProviderSlot* const instance = new ProviderSlot;
  return *instance;
}

}  // namespace

nostd::shared_ptr<TracerProvider> Provider::GetTracerProvider() noexcept {
  ProviderSlot& s = slot();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.provider;
}

void Provider::SetTracerProvider(const nostd::shared_ptr<TracerProvider>& provider) noexcept {
  std::shared_ptr<TracerProvider> previous;
  ProviderSlot& s = slot();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    previous = std::move(s.provider);
    s.provider = provider ? provider : std::make_shared<NoopTracerProvider>();
  }
  // `previous` goes out of scope outside the lock: its shutdown may export and take time.
}

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
