#pragma once

#include <memory>
#include <string_view>

#include "tellum/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace nostd {

using std::shared_ptr;
using std::string_view;
using std::unique_ptr;
using tellum::nostd::function_ref;
using tellum::nostd::span;

}  // namespace nostd
}  // namespace opentelemetry
}  // namespace tellum
