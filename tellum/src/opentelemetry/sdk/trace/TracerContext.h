#pragma once

#include <chrono>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/resource/Resource.h"
#include "opentelemetry/sdk/trace/IdGenerator.h"
#include "opentelemetry/sdk/trace/Sampler.h"
#include "opentelemetry/sdk/trace/SpanProcessor.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// The pipeline shared by a tracer provider and every tracer and span it made: processor, resource, sampler
// and id generator. Thread-safe; lives as long as its last holder.
class OPENTELEMETRY_API TracerContext {
public:
  explicit TracerContext(std::unique_ptr<SpanProcessor> processor, resource::Resource resource = resource::Resource(),
                         std::unique_ptr<Sampler> sampler = std::make_unique<AlwaysOnSampler>(),
                         std::unique_ptr<IdGenerator> id_generator = std::make_unique<RandomIdGenerator>());
  ~TracerContext();

  SpanProcessor& GetProcessor() const noexcept { return *processor_; }
  const std::shared_ptr<const resource::Resource>& GetResource() const noexcept { return resource_; }
  Sampler& GetSampler() const noexcept { return *sampler_; }
  IdGenerator& GetIdGenerator() const noexcept { return *id_generator_; }

  bool ForceFlush(std::chrono::microseconds timeout) noexcept;
  // Ends the pipeline once: the processor exports what it holds, then drops what still arrives.
  bool Shutdown(std::chrono::microseconds timeout) noexcept;

private:
  const std::unique_ptr<SpanProcessor> processor_;
  const std::shared_ptr<const resource::Resource> resource_;
  const std::unique_ptr<Sampler> sampler_;
  const std::unique_ptr<IdGenerator> id_generator_;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
