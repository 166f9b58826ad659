#pragma once

#include <memory>
#include <string_view>

#include "tellum/ISpan.h"
#include "tellum/ITracer.h"

// Starts a span named `name` on `tracer` as a child of the thread's active span and makes it the active
// one until the returned span (a tellum::ScopedSpan) is destroyed on this thread.
std::unique_ptr<tellum::ISpan> startScopedSpan(tellum::ITracer& tracer, std::string_view name);
