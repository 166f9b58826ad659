/*
 * Owns the pipeline's parts and passes flush and shutdown to the processor, returning its result
 * unchanged. The processor, sampler and id generator must not be null, as they are dereferenced
 * without a test.
 */
#include "opentelemetry/sdk/trace/TracerContext.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// The resource becomes a shared immutable object, so whoever copies its pointer may outlive this
// context.
TracerContext::TracerContext(std::unique_ptr<SpanProcessor> processor, resource::Resource resource,
                             std::unique_ptr<Sampler> sampler, std::unique_ptr<IdGenerator> id_generator)
    : processor_(std::move(processor)),
      resource_(std::make_shared<const resource::Resource>(std::move(resource))),
      sampler_(std::move(sampler)),
      id_generator_(std::move(id_generator)) {}

TracerContext::~TracerContext() = default;

bool TracerContext::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return processor_->ForceFlush(timeout);
}

bool TracerContext::Shutdown(std::chrono::microseconds timeout) noexcept {
  return processor_->Shutdown(timeout);
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
