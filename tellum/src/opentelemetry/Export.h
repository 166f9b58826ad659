#pragma once

#include <common/Export.h>

// The tracing layer is internal to libtellum.so; its classes are exported only so that the library's own
// tests and benchmarks (and later parts of the library) can build pipelines over it. Callers in other
// components use the public tellum interfaces only.
#define OPENTELEMETRY_API KYR_EXPORT
