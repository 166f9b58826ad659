/*
 * Wraps the tracing layer's metric instruments in the caller-facing interfaces. Measurements go
 * straight through, with attribute lists presented by a temporary KeyValueIterableAdapter.
 * Observable instruments run the other way: during a collection the layer calls trampoline() with
 * the address of a stored pair, and trampoline() wraps the layer's result and calls the caller's
 * function with the caller's state. Those pairs live in the ObservableInstrument's map, so a
 * registration has to be taken away before its pair is changed or freed.
 */
#include "Meter.h"

#include "KeyValueIterableAdapter.h"

namespace tellum {

namespace {

namespace api = opentelemetry::metrics;

// Counters and up-down counters differ only in the interface they serve and the instrument they feed.
template <template <typename> class Interface, template <typename> class Instrument, typename T>
class Adder final : public Interface<T> {
public:
  explicit Adder(std::unique_ptr<Instrument<T>> instrument) noexcept : instrument_(std::move(instrument)) {}
  void Add(T value, const common::KeyValueIterable& attributes) noexcept override {
    // The adapter ends with this statement, so the attributes can be read only until the layer's
    // Add returns.
    instrument_->Add(value, util::KeyValueIterableAdapter(attributes));
  }
  void Add(T value) noexcept override { instrument_->Add(value); }

private:
  const std::unique_ptr<Instrument<T>> instrument_;
};

template <typename T>
using Counter = Adder<ICounter, api::Counter, T>;
template <typename T>
using UpDownCounter = Adder<IUpDownCounter, api::UpDownCounter, T>;

template <typename T>
class Histogram final : public IHistogram<T> {
public:
  explicit Histogram(std::unique_ptr<api::Histogram<T>> histogram) noexcept : histogram_(std::move(histogram)) {}
  void Record(T value, const common::KeyValueIterable& attributes) noexcept override {
    // Passes a new, empty context, so the caller's current context and any span in it are not
    // attached to the measurement.
    histogram_->Record(value, util::KeyValueIterableAdapter(attributes), opentelemetry::context::Context());
  }
  void Record(T value) noexcept override { histogram_->Record(value, opentelemetry::context::Context()); }

private:
  const std::unique_ptr<api::Histogram<T>> histogram_;
};

template <typename T>
class ObserverResultT final : public IObserverResultT<T> {
public:
  explicit ObserverResultT(std::shared_ptr<api::ObserverResultT<T>> result) noexcept : result_(std::move(result)) {}
  void Observe(T value, const common::KeyValueIterable& attributes) noexcept override {
    result_->Observe(value, util::KeyValueIterableAdapter(attributes));
  }
  void Observe(T value) noexcept override { result_->Observe(value); }

private:
  const std::shared_ptr<api::ObserverResultT<T>> result_;
};

using CallbackPair = std::pair<ObservableCallback, void*>;

// One function serves all registrations. The state it gets is the address of a pair in callbacks_,
// not the caller's state, which is the pair's second member.
void trampoline(api::ObserverResult result, void* state) {
  const auto* pair = static_cast<const CallbackPair*>(state);
  ObserverResult own;
  // Index 0 is the integer result and index 1 the double one. The caller's variant gets the same
  // index, so a callback can tell the kinds apart by it.
  if (result.index() == 0) {
    own = std::make_shared<ObserverResultT<std::int64_t>>(std::get<0>(result));
  } else {
    own = std::make_shared<ObserverResultT<double>>(std::get<1>(result));
  }
  pair->first(std::move(own), pair->second);
}


}  // namespace

ObservableInstrument::~ObservableInstrument() {
  // Members are destroyed in reverse order of declaration, which would free callbacks_ first. The
  // explicit reset turns that round.
  instrument_.reset();
  callbacks_.clear();
}

void ObservableInstrument::AddCallback(ObservableCallback callback, void* state) {
  // The lookup goes by the function alone, so adding f with state a and then f with state b leaves
  // one pair, (f, b).
  auto found = callbacks_.find(callback);
  if (found != callbacks_.end()) {
    // The collecting thread may be reading the pair right now: take the registration away (which waits
    // for that collection) before the pair changes, then register it again, once.
    instrument_->RemoveCallback(&trampoline, &found->second);
    found->second.second = state;
  } else {
    // A std::map does not move its nodes when others are added or removed, so the address given to
    // the layer stays valid until this entry is erased.
    found = callbacks_.emplace(callback, CallbackPair(callback, state)).first;
  }
  instrument_->AddCallback(&trampoline, &found->second);
}

void ObservableInstrument::RemoveCallback(ObservableCallback callback, void*) {
  const auto found = callbacks_.find(callback);
  if (found == callbacks_.end()) {
    return;
  }
  // Takes the same function and the same pair address as the registration did. The erase has to
  // come second, because a running collection may read the pair until this call returns.
  instrument_->RemoveCallback(&trampoline, &found->second);
  callbacks_.erase(found);
}

// The layer's meter has methods of the same names, so Method names both the function defined here
// and the one it calls.
#define TELLUM_SYNC(Method, Interface, Wrapper, T)                                                                \
  std::unique_ptr<Interface<T>> Meter::Method(std::string_view name, std::string_view description,                 \
                                              std::string_view unit) {                                             \
    return std::make_unique<Wrapper<T>>(meter_->Method(name, description, unit));                                  \
  }
// Wrapper and T have to match what the layer's method returns: a uint64 counter, for example, goes
// into Adder over api::Counter with std::uint64_t.
TELLUM_SYNC(CreateUInt64Counter, ICounter, Counter, std::uint64_t)
TELLUM_SYNC(CreateDoubleCounter, ICounter, Counter, double)
TELLUM_SYNC(CreateUInt64Histogram, IHistogram, Histogram, std::uint64_t)
TELLUM_SYNC(CreateDoubleHistogram, IHistogram, Histogram, double)
TELLUM_SYNC(CreateInt64UpDownCounter, IUpDownCounter, UpDownCounter, std::int64_t)
TELLUM_SYNC(CreateDoubleUpDownCounter, IUpDownCounter, UpDownCounter, double)
#undef TELLUM_SYNC

#define TELLUM_OBSERVABLE(Method)                                                                                 \
  std::shared_ptr<IObservableInstrument> Meter::Method(std::string_view name, std::string_view description,       \
                                                       std::string_view unit) {                                   \
    return std::make_shared<ObservableInstrument>(meter_->Method(name, description, unit));                       \
  }
TELLUM_OBSERVABLE(CreateInt64ObservableCounter)
TELLUM_OBSERVABLE(CreateDoubleObservableCounter)
TELLUM_OBSERVABLE(CreateInt64ObservableGauge)
TELLUM_OBSERVABLE(CreateDoubleObservableGauge)
TELLUM_OBSERVABLE(CreateInt64ObservableUpDownCounter)
TELLUM_OBSERVABLE(CreateDoubleObservableUpDownCounter)
#undef TELLUM_OBSERVABLE

}  // namespace tellum
