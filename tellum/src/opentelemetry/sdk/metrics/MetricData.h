#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "opentelemetry/sdk/common/AttributeMap.h"
#include "opentelemetry/sdk/instrumentationscope/InstrumentationScope.h"
#include "opentelemetry/sdk/resource/Resource.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class InstrumentType {
  kCounter,
  kHistogram,
  kUpDownCounter,
  kObservableCounter,
  kObservableGauge,
  kObservableUpDownCounter
};

enum class AggregationTemporality { kUnspecified = 0, kDelta = 1, kCumulative = 2 };

// Under the delta preference, whatever only grows is reported as the change since the last collection;
// what goes both ways, as its running total. Gauges have no temporality.
inline AggregationTemporality TemporalityOf(InstrumentType type) noexcept {
  switch (type) {
    case InstrumentType::kCounter:
    case InstrumentType::kHistogram:
    case InstrumentType::kObservableCounter:
      return AggregationTemporality::kDelta;
    case InstrumentType::kUpDownCounter:
    case InstrumentType::kObservableUpDownCounter:
      return AggregationTemporality::kCumulative;
    case InstrumentType::kObservableGauge:
      break;
  }
  return AggregationTemporality::kUnspecified;
}

// Attributes in key order, as the identity of a point.
using PointAttributes = std::vector<std::pair<std::string, common::OwnedAttributeValue>>;

// The most attribute sets one instrument keeps per collection (per life for running totals), the overflow
// set included: measurements for further sets are added to the set {otel.metric.overflow: true}, so a
// caller with unbounded attribute values cannot grow memory without bound.
constexpr size_t kMaxAttributeSets = 2000;

inline const PointAttributes& OverflowAttributes() {
  static const PointAttributes overflow{{"otel.metric.overflow", common::OwnedAttributeValue(true)}};
  return overflow;
}

// The default explicit bucket bounds of a histogram.
inline const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> bounds{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

struct HistogramPoint {
  std::vector<uint64_t> counts;  // one more than the bounds; bucket i holds (bound[i-1], bound[i]]
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

struct PointData {
  PointAttributes attributes;
  std::variant<int64_t, double, HistogramPoint> value;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentType type = InstrumentType::kCounter;
  AggregationTemporality temporality = AggregationTemporality::kUnspecified;
  bool is_monotonic = false;
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;
  std::vector<PointData> points;
};

struct ScopeMetrics {
  std::shared_ptr<const instrumentationscope::InstrumentationScope> scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const resource::Resource> resource;
  std::vector<ScopeMetrics> scope_metrics;
};

// Sends collected metrics somewhere; called from the reader's thread, one export at a time.
class MetricExporter {
public:
  virtual ~MetricExporter() = default;
  virtual bool Export(const ResourceMetrics& data) noexcept = 0;
  // Callable while an export runs, which then ends soon after; later exports fail at once.
  virtual bool Shutdown() noexcept = 0;
};

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
