/*
 * Turns one collection of metrics into an OTLP request and posts it. SerializeMetricsRequest lays
 * out a single resource entry with one entry per scope, and populateMetric picks the OTLP shape of
 * each metric from its instrument type. Gauges and sums share populateNumbers, and
 * populatePointCommon adds the attributes and times that number and histogram points have in
 * common. Export skips empty collections and counts failures.
 */
#include "opentelemetry/exporters/otlp/OtlpHttpMetricExporter.h"

#include "opentelemetry/exporters/otlp/OtlpAttributes.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

namespace {

namespace proto = ::opentelemetry::proto;
using sdk::metrics::AggregationTemporality;
using sdk::metrics::InstrumentType;

// A template because number and histogram points are unrelated generated types with the same
// setters. The times come from the metric, so its points all cover one interval.
template <typename Point>
void populatePointCommon(const sdk::metrics::MetricData& metric, const sdk::metrics::PointData& data, Point* out) {
  for (const auto& attribute : data.attributes) {
    auto* kv = out->add_attributes();
    kv->set_key(ValidUtf8(attribute.first));
    PopulateAnyValue(attribute.second, kv->mutable_value());
  }
  out->set_start_time_unix_nano(unixNanos(metric.start_time));
  out->set_time_unix_nano(unixNanos(metric.end_time));
}

void populateNumbers(const sdk::metrics::MetricData& metric,
                     google::protobuf::RepeatedPtrField<proto::metrics::v1::NumberDataPoint>* out) {
  for (const auto& data : metric.points) {
    auto* point = out->Add();
    populatePointCommon(metric, data, point);
    // The value keeps its kind: an integer 3 is sent as an integer, 3.0 as a double.
    if (const auto* i = std::get_if<int64_t>(&data.value)) {
      point->set_as_int(*i);
    } else if (const auto* d = std::get_if<double>(&data.value)) {
      point->set_as_double(*d);
    }
  }
}

void populateMetric(const sdk::metrics::MetricData& metric, proto::metrics::v1::Metric* out) {
  out->set_name(ValidUtf8(metric.name));
  out->set_description(ValidUtf8(metric.description));
  out->set_unit(ValidUtf8(metric.unit));
  // Cast by number, so both enums must number their values alike.
  const auto temporality = static_cast<proto::metrics::v1::AggregationTemporality>(metric.temporality);
  switch (metric.type) {
    case InstrumentType::kObservableGauge:
      // An OTLP gauge has no temporality, so none is set here.
      populateNumbers(metric, out->mutable_gauge()->mutable_data_points());
      break;
    case InstrumentType::kHistogram: {
      auto* histogram = out->mutable_histogram();
      histogram->set_aggregation_temporality(temporality);
      for (const auto& data : metric.points) {
        const auto* h = std::get_if<sdk::metrics::HistogramPoint>(&data.value);
        // Checked before add_data_points, so that a skipped value leaves no empty point behind.
        if (h == nullptr) continue;
        auto* point = histogram->add_data_points();
        populatePointCommon(metric, data, point);
        point->set_count(h->count);
        point->set_sum(h->sum);
        point->set_min(h->min);
        point->set_max(h->max);
        for (uint64_t count : h->counts) point->add_bucket_counts(count);
        // The bounds are not stored with the point, so its counts must have been made with these
        // same defaults. OTLP expects one count more than there are bounds: two bounds go with
        // three counts, the last for values above both.
        for (double bound : sdk::metrics::DefaultHistogramBounds()) point->add_explicit_bounds(bound);
      }
      break;
    }
    // Every type not named above is sent as a sum, and is_monotonic tells receivers whether it can
    // only grow.
    default: {
      auto* sum = out->mutable_sum();
      sum->set_aggregation_temporality(temporality);
      sum->set_is_monotonic(metric.is_monotonic);
      populateNumbers(metric, sum->mutable_data_points());
      break;
    }
  }
}

}  // namespace

std::string SerializeMetricsRequest(const sdk::metrics::ResourceMetrics& data) {
  proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  // Without a resource the entry is still sent, only with its resource unset, as the scopes below
  // hang on it.
  if (data.resource) {
    PopulateTextAttributes(data.resource->GetAttributes(), resource_metrics->mutable_resource()->mutable_attributes());
    resource_metrics->set_schema_url(ValidUtf8(data.resource->GetSchemaURL()));
  }
  for (const auto& scope : data.scope_metrics) {
    auto* scope_metrics = resource_metrics->add_scope_metrics();
    if (scope.scope) {
      scope_metrics->mutable_scope()->set_name(ValidUtf8(scope.scope->GetName()));
      scope_metrics->mutable_scope()->set_version(ValidUtf8(scope.scope->GetVersion()));
      scope_metrics->set_schema_url(ValidUtf8(scope.scope->GetSchemaURL()));
    }
    for (const auto& metric : scope.metrics) {
      populateMetric(metric, scope_metrics->add_metrics());
    }
  }
  return request.SerializeAsString();
}

bool OtlpHttpMetricExporter::Export(const sdk::metrics::ResourceMetrics& data) noexcept {
  if (data.scope_metrics.empty()) {
    return true;  // nothing was measured: no request
  }
  bool ok = false;
  if (!client_.IsShutdown()) {
    // Export is noexcept, so an exception leaving it would end the process. Caught here, it leaves
    // `ok` false and is counted below like a failed post.
    try {
      ok = client_.Post(SerializeMetricsRequest(data));
    } catch (...) {
    }
  }
  // Also reached after shutdown, so each non-empty collection refused then adds one.
  if (!ok) {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
