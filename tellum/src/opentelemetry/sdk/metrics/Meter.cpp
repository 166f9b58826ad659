/*
 * Turns values reported by application code into metric points for one instrumentation scope.
 * Synchronous instruments add each value to a storage cell for its attribute set, while observable
 * instruments keep callbacks that run during a collection. Meter::Collect gathers the live
 * storages under the meter's lock, releases it, and lets each storage append its data under its
 * own lock. Attribute sets beyond the limit are merged into one overflow set. A refused name or
 * unit yields a no-op instrument, so creation does not return null.
 */
#include "opentelemetry/sdk/metrics/Meter.h"

#include <algorithm>
#include <cctype>

#include "opentelemetry/metrics/NoopMeter.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

namespace api = opentelemetry::metrics;

namespace {

// Builds the map key for an attribute set; null and an empty list give the same key. AttributeMap
// first merges repeated keys, with the last value winning.
PointAttributes pointAttributes(const opentelemetry::common::KeyValueIterable* attributes) {
  PointAttributes out;
  if (attributes == nullptr || attributes->size() == 0) {
    return out;
  }
  const common::AttributeMap map(*attributes);
  out.assign(map.begin(), map.end());
  // Sorting makes the order of the caller's list irrelevant: {b=2, a=1} and {a=1, b=2} land in the
  // same cell. Keys are unique by now, so comparing them alone settles the order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

template <typename T>
class SyncCounter final : public api::Counter<T> {
public:
  explicit SyncCounter(std::shared_ptr<SyncStorage> storage) : storage_(std::move(storage)) {}
  void Add(T value) noexcept override { Add(value, nullptr); }
  void Add(T value, const opentelemetry::common::KeyValueIterable& attributes) noexcept override {
    Add(value, &attributes);
  }

private:
  void Add(T value, const opentelemetry::common::KeyValueIterable* attributes) noexcept {
    if constexpr (std::is_same_v<T, double>) {
      // Written as a negated comparison because NaN fails `>=`; `value < 0` would let NaN through
      // and turn the sum into NaN for good.
      if (!(value >= 0)) return;  // a counter only grows; negative and NaN values are ignored
      storage_->Record(value, attributes);
    } else {
      storage_->Record(static_cast<int64_t>(value), attributes);
    }
  }
  const std::shared_ptr<SyncStorage> storage_;
};

// No sign check, unlike SyncCounter: negative values are how this sum goes down.
template <typename T>
class SyncUpDownCounter final : public api::UpDownCounter<T> {
public:
  explicit SyncUpDownCounter(std::shared_ptr<SyncStorage> storage) : storage_(std::move(storage)) {}
  void Add(T value) noexcept override { storage_->Record(value, nullptr); }
  void Add(T value, const opentelemetry::common::KeyValueIterable& attributes) noexcept override {
    storage_->Record(value, &attributes);
  }

private:
  const std::shared_ptr<SyncStorage> storage_;
};

// Whole numbers are widened to double so that both value types share the same bucket bounds;
// beyond 2^53 this may round. The context argument is not used.
template <typename T>
class SyncHistogram final : public api::Histogram<T> {
public:
  explicit SyncHistogram(std::shared_ptr<SyncStorage> storage) : storage_(std::move(storage)) {}
  void Record(T value, const context::Context&) noexcept override { storage_->Record(static_cast<double>(value), nullptr); }
  void Record(T value, const opentelemetry::common::KeyValueIterable& attributes, const context::Context&) noexcept override {
    storage_->Record(static_cast<double>(value), &attributes);
  }

private:
  const std::shared_ptr<SyncStorage> storage_;
};

// The instrument owns its storage and the meter holds only a weak reference. A running collection
// may keep the storage alive a little longer, so the destructor clears the callbacks itself
// instead of relying on the storage's end.
class SdkObservableInstrument final : public api::ObservableInstrument {
public:
  explicit SdkObservableInstrument(std::shared_ptr<ObservableStorage> storage) : storage_(std::move(storage)) {}
  // Waits for a running collection; afterwards none of this instrument's callbacks is called again.
  ~SdkObservableInstrument() override { storage_->RemoveAll(); }
  void AddCallback(api::ObservableCallbackPtr callback, void* state) noexcept override {
    storage_->AddCallback(callback, state);
  }
  void RemoveCallback(api::ObservableCallbackPtr callback, void* state) noexcept override {
    storage_->RemoveCallback(callback, state);
  }

private:
  const std::shared_ptr<ObservableStorage> storage_;
};

// The observations of one collection. An observer result kept by a callback past its call records
// nothing more.
struct Observations {
  // A callback may pass its result object to another thread, so observations can arrive
  // concurrently.
  std::mutex lock;
  // Cleared by ObservableStorage::Collect after the last callback; Observe checks it under `lock`.
  bool open = true;
  // Shared by all callbacks of the instrument in this collection, so two callbacks reporting the
  // same attribute set write the same entry.
  std::map<PointAttributes, std::variant<int64_t, double>> values;
};

template <typename T>
class SdkObserverResult final : public api::ObserverResultT<T> {
public:
  explicit SdkObserverResult(std::shared_ptr<Observations> observations) : observations_(std::move(observations)) {}
  void Observe(T value) noexcept override { Observe(value, nullptr); }
  void Observe(T value, const opentelemetry::common::KeyValueIterable& attributes) noexcept override {
    Observe(value, &attributes);
  }

private:
  void Observe(T value, const opentelemetry::common::KeyValueIterable* attributes) noexcept {
    // The method is noexcept, so an exception leaving it would end the process; a failed
    // allocation costs this observation instead.
    try {
      PointAttributes key = pointAttributes(attributes);
      std::lock_guard<std::mutex> guard(observations_->lock);
      if (observations_->open) {
        auto& values = observations_->values;
        // One place is held back for the overflow set. Sets already present keep their own entry
        // even when the map is full.
        if (values.size() >= kMaxAttributeSets - 1 && values.find(key) == values.end()) {
          key = OverflowAttributes();
          const auto overflow = values.find(key);
          if (overflow != values.end()) {
            // If two surplus sets report 3 and 4, the first stores 3 and the second stores 4 + 3 =
            // 7. Results of one collection share the same T, so the stored alternative matches.
            value += std::get<T>(overflow->second);  // the overflow set reports the sum of what it took in
          }
        }
        values[std::move(key)] = value;  // otherwise the last observation of an attribute set counts
      }
    } catch (...) {
    }
  }
  const std::shared_ptr<Observations> observations_;
};

}  // namespace

// Callers hold the storage's lock, because this moves `last_collection_`. Call it once per
// collection: a second call would start a delta at `now`.
MetricData InstrumentStorage::Begin(std::chrono::system_clock::time_point now) {
  MetricData data;
  data.name = descriptor_.name;
  data.description = descriptor_.description;
  data.unit = descriptor_.unit;
  data.type = descriptor_.type;
  data.temporality = TemporalityOf(descriptor_.type);
  data.is_monotonic = descriptor_.type == InstrumentType::kCounter ||
                      descriptor_.type == InstrumentType::kObservableCounter;
  // A delta covers the time since the previous collection, a running total the instrument's whole life.
  data.start_time = data.temporality == AggregationTemporality::kDelta ? last_collection_ : created_;
  data.end_time = now;
  // Must follow the computation of start_time, or a delta would begin and end at the same moment.
  // It moves on even if the collection turns out to have no points.
  last_collection_ = now;
  return data;
}

// Common path of both Record overloads. The descriptor, not T, decides whether a value goes to the
// histogram, the double sum or the integer sum, so the instrument's value type and `is_double`
// have to agree for counters.
template <typename T>
void SyncStorage::RecordValue(T value, const opentelemetry::common::KeyValueIterable* attributes) noexcept {
  try {
    // Built before locking, so that copying and sorting attributes does not hold up other
    // recording threads.
    PointAttributes key = pointAttributes(attributes);
    std::lock_guard<std::mutex> guard(lock_);
    // With a limit of 5, four ordinary sets get cells of their own; a fifth new set goes to the
    // overflow cell, as do later new ones. Known sets still reach their own cell.
    if (cells_.size() >= kMaxAttributeSets - 1 && cells_.find(key) == cells_.end()) {
      key = OverflowAttributes();
    }
    Cell& cell = cells_[std::move(key)];
    if (descriptor_.type == InstrumentType::kHistogram) {
      const double v = static_cast<double>(value);
      HistogramPoint& h = cell.histogram;
      const auto& bounds = DefaultHistogramBounds();
      // Empty counts mark a cell without measurements. Minimum and maximum start at the first
      // value, since starting at 0 would report a minimum of 0 for the values 5 and 9.
      if (h.counts.empty()) {
        h.counts.assign(bounds.size() + 1, 0);
        h.min = h.max = v;
      }
      // lower_bound finds the first bound not below v, so upper bounds are inclusive. With bounds
      // 5 and 10, the value 5 goes to bucket 0, 7 to bucket 1 and 11 to the extra last bucket.
      ++h.counts[static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin())];
      ++h.count;
      h.sum += v;
      h.min = std::min(h.min, v);
      h.max = std::max(h.max, v);
    } else if (descriptor_.is_double) {
      cell.double_sum += static_cast<double>(value);
    } else {
      // Wraps like the integer it is reported as, rather than being undefined.
      cell.int_sum = static_cast<int64_t>(static_cast<uint64_t>(cell.int_sum) + static_cast<uint64_t>(value));
    }
  } catch (...) {
    // Out of memory for a new attribute set: the measurement is lost.
  }
}

void SyncStorage::Record(double value, const opentelemetry::common::KeyValueIterable* attributes) noexcept {
  RecordValue(value, attributes);
}

void SyncStorage::Record(int64_t value, const opentelemetry::common::KeyValueIterable* attributes) noexcept {
  RecordValue(value, attributes);
}

// Holds the lock only to take the cells and the time window; points are built from the local map,
// so recording can go on meanwhile.
void SyncStorage::Collect(std::chrono::system_clock::time_point now, std::vector<MetricData>& out) {
  std::map<PointAttributes, Cell> cells;
  MetricData data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    data = Begin(now);
    if (data.temporality == AggregationTemporality::kDelta) {
      // The swap leaves `cells_` empty, so the next interval starts afresh: adding 2 and 3 reports
      // 5, then adding 4 reports 4. It also frees the places counted against the attribute set
      // limit.
      cells.swap(cells_);  // only attribute sets measured in this interval are reported
    } else {
      // A running total has to stay in place: the same additions report 5, then 9.
      cells = cells_;
    }
  }
  for (auto& entry : cells) {
    PointData point{entry.first, int64_t{0}};
    if (descriptor_.type == InstrumentType::kHistogram) {
      point.value = std::move(entry.second.histogram);
    } else if (descriptor_.is_double) {
      point.value = entry.second.double_sum;
    } else {
      point.value = entry.second.int_sum;
    }
    data.points.push_back(std::move(point));
  }
  // An instrument with nothing to report is left out instead of appearing without points.
  if (!data.points.empty()) {
    out.push_back(std::move(data));
  }
}

// The recursive lock lets a callback register another on the collecting thread, while other
// threads wait for the collection to end. A pair added during a collection first runs in the next
// one, because the loop works on a copy.
void ObservableStorage::AddCallback(api::ObservableCallbackPtr callback, void* state) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  callbacks_.emplace_back(callback, state);
}

void ObservableStorage::RemoveCallback(api::ObservableCallbackPtr callback, void* state) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Both function and state must match, so one function registered with two states loses only the
  // given one. An unknown pair changes nothing.
  callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), std::make_pair(callback, state)),
                   callbacks_.end());
}

void ObservableStorage::RemoveAll() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  callbacks_.clear();
}

// Keeps the lock while callbacks run. That is what makes RemoveCallback and RemoveAll on another
// thread wait, so the state may be freed once they return.
void ObservableStorage::Collect(std::chrono::system_clock::time_point now, std::vector<MetricData>& out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto observations = std::make_shared<Observations>();
  // A copy, so that a callback that removes callbacks does not disturb this loop; a pair removed by an
  // earlier callback of this collection is skipped.
  const auto callbacks = callbacks_;
  for (const auto& entry : callbacks) {
    if (std::find(callbacks_.begin(), callbacks_.end(), entry) == callbacks_.end()) {
      continue;
    }
    api::ObserverResult result;
    // The alternative follows the instrument's type, and the callback has to take that same one
    // out of the variant.
    if (descriptor_.is_double) {
      result = std::make_shared<SdkObserverResult<double>>(observations);
    } else {
      result = std::make_shared<SdkObserverResult<int64_t>>(observations);
    }
    entry.first(std::move(result), entry.second);
  }
  {
    // An observation under way on another thread either finishes before this or finds the set
    // closed. After it, `values` no longer changes and can be read below without the lock.
    std::lock_guard<std::mutex> closing(observations->lock);
    observations->open = false;
  }
  MetricData data = Begin(now);
  for (auto& entry : observations->values) {
    // The point is made once from its final number: assigning a number to a point's value makes the
    // compiler reason about destroying a histogram that was never there (a false warning in some builds).
    int64_t whole = entry.second.index() == 0 ? std::get<0>(entry.second) : 0;
    // Index 0 is int64_t and index 1 is double, in the order declared in Observations; the one not
    // in use stays zero.
    double fraction = entry.second.index() == 1 ? std::get<1>(entry.second) : 0.0;
    if (descriptor_.type == InstrumentType::kObservableCounter) {
      // Observations are running totals; the delta is the growth since the last one (all of it after a reset).
      const auto found = previous_.find(entry.first);
      // Totals of 10, 15 and 3 give deltas of 10, 5 and 3: the first has no predecessor, and the
      // drop to 3 counts as a restart from zero.
      if (found != previous_.end()) {
        if (entry.second.index() == 0) {
          const int64_t before = std::get<0>(found->second);
          if (whole >= before) whole -= before;
        } else {
          const double before = std::get<1>(found->second);
          if (fraction >= before) fraction -= before;
        }
      }
      // Keeps the observed total, not the delta. For totals 10, 15 and 22 the third delta is 22 -
      // 15 = 7; with the delta 5 stored here it would come out as 17.
      previous_[entry.first] = entry.second;
    }
    if (entry.second.index() == 0) {
      data.points.push_back(PointData{entry.first, whole});
    } else {
      data.points.push_back(PointData{entry.first, fraction});
    }
  }
  if (!data.points.empty()) {
    out.push_back(std::move(data));
  }
}

// Accepts 1 to 255 characters starting with a letter. The casts matter because the character
// functions are undefined for negative char values.
bool Meter::ValidName(nostd::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

// `c > 0` refuses NUL and, where char is signed, non-ASCII bytes; the second test refuses those
// where char is unsigned. An empty unit passes.
bool Meter::ValidUnit(nostd::string_view unit) noexcept {
  return unit.size() <= 63 &&
         std::all_of(unit.begin(), unit.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) <= 0x7f; });
}

// Returns null for a refused name or unit, which the creating methods turn into a no-op
// instrument.
std::shared_ptr<SyncStorage> Meter::RegisterSync(nostd::string_view name, nostd::string_view description,
                                                nostd::string_view unit, InstrumentType type, bool is_double) {
  if (!ValidName(name) || !ValidUnit(unit)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Asking again for the same name, type and value kind returns the same storage, so both
  // instruments add to one sum; the first description and unit are kept. The map owns the storage,
  // so values recorded before an instrument is destroyed can still be collected.
  auto& storage = sync_storages_[std::make_tuple(std::string(name), type, is_double)];
  if (!storage) {
    storage = std::make_shared<SyncStorage>(
        InstrumentDescriptor{std::string(name), std::string(description), std::string(unit), type, is_double}, clock_());
  }
  return storage;
}

std::shared_ptr<ObservableStorage> Meter::RegisterObservable(nostd::string_view name, nostd::string_view description,
                                                            nostd::string_view unit, InstrumentType type,
                                                            bool is_double) {
  if (!ValidName(name) || !ValidUnit(unit)) {
    return nullptr;
  }
  // Not shared by name, unlike synchronous storages: each instrument has its own callbacks, which
  // its destructor removes.
  auto storage = std::make_shared<ObservableStorage>(
      InstrumentDescriptor{std::string(name), std::string(description), std::string(unit), type, is_double}, clock_());
  std::lock_guard<std::mutex> guard(lock_);
  // Drops the entries of destroyed instruments here, so the list does not keep growing as
  // instruments come and go.
  observable_storages_.erase(std::remove_if(observable_storages_.begin(), observable_storages_.end(),
                                            [](const auto& s) { return s.expired(); }),
                             observable_storages_.end());
  observable_storages_.push_back(storage);
  return storage;
}

ScopeMetrics Meter::Collect(std::chrono::system_clock::time_point now) {
  std::vector<std::shared_ptr<InstrumentStorage>> storages;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : sync_storages_) storages.push_back(entry.second);
    for (const auto& weak : observable_storages_) {
      // Locking the weak pointer keeps the storage alive until this collection is done; destroyed
      // instruments are skipped.
      if (auto storage = weak.lock()) storages.push_back(std::move(storage));
    }
  }
  // Outside the meter's lock: callbacks may create instruments.
  ScopeMetrics out{scope_, {}};
  for (const auto& storage : storages) {
    storage->Collect(now, out.metrics);
  }
  return out;
}

// Defines one creating method. `Noop##Api` pastes the fallback's name, so Counter gives
// NoopCounter. For counters, IsDouble must be true exactly when T is double, since it selects the
// sum that gets reported.
#define TELLUM_SYNC_INSTRUMENT(Method, Api, Impl, T, Type, IsDouble)                                          \
  nostd::unique_ptr<api::Api<T>> Meter::Method(nostd::string_view name, nostd::string_view description,        \
                                               nostd::string_view unit) noexcept {                             \
    if (auto storage = RegisterSync(name, description, unit, Type, IsDouble)) {                       \
      return std::make_unique<Impl<T>>(std::move(storage));                                                    \
    }                                                                                                          \
    return std::make_unique<api::Noop##Api<T>>();                                                              \
  }

TELLUM_SYNC_INSTRUMENT(CreateUInt64Counter, Counter, SyncCounter, uint64_t, InstrumentType::kCounter, false)
TELLUM_SYNC_INSTRUMENT(CreateDoubleCounter, Counter, SyncCounter, double, InstrumentType::kCounter, true)
TELLUM_SYNC_INSTRUMENT(CreateUInt64Histogram, Histogram, SyncHistogram, uint64_t, InstrumentType::kHistogram, false)
TELLUM_SYNC_INSTRUMENT(CreateDoubleHistogram, Histogram, SyncHistogram, double, InstrumentType::kHistogram, true)
TELLUM_SYNC_INSTRUMENT(CreateInt64UpDownCounter, UpDownCounter, SyncUpDownCounter, int64_t, InstrumentType::kUpDownCounter, false)
TELLUM_SYNC_INSTRUMENT(CreateDoubleUpDownCounter, UpDownCounter, SyncUpDownCounter, double, InstrumentType::kUpDownCounter, true)
#undef TELLUM_SYNC_INSTRUMENT

nostd::shared_ptr<api::ObservableInstrument> Meter::CreateObservable(nostd::string_view name, nostd::string_view description,
                                                                     nostd::string_view unit, InstrumentType type,
                                                                     bool is_double) noexcept {
  // The storage passes to the instrument as its owner; the meter's list alone would not keep it
  // alive.
  if (auto storage = RegisterObservable(name, description, unit, type, is_double)) {
    return std::make_shared<SdkObservableInstrument>(std::move(storage));
  }
  return std::make_shared<api::NoopObservableInstrument>();
}

// The last argument sets the observer result type handed to callbacks: false gives int64_t, true
// gives double. It has to match the type in the method's name, which callbacks go by.
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateInt64ObservableCounter(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableCounter, false); }
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateDoubleObservableCounter(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableCounter, true); }
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateInt64ObservableGauge(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableGauge, false); }
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateDoubleObservableGauge(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableGauge, true); }
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateInt64ObservableUpDownCounter(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableUpDownCounter, false); }
nostd::shared_ptr<api::ObservableInstrument> Meter::CreateDoubleObservableUpDownCounter(nostd::string_view n, nostd::string_view d, nostd::string_view u) noexcept { return CreateObservable(n, d, u, InstrumentType::kObservableUpDownCounter, true); }

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
