#pragma once

#include <map>
#include <string>

#include "DORVI/Export.h"

namespace DORVI {

// One remote method: id 0 is "heartbeat", 1 "getVersion", an interface's own methods follow from 2 in
// declaration order. Instances live in static storage of generated code and are never freed.
struct MethodInfo {
  int id;
  const char* name;
};

// An interface's methods by exact (case-sensitive) name.
using MethodTable = std::map<std::string, const MethodInfo*>;

// The id of `name` (null: the empty name) in `table`; std::runtime_error "method name not found" otherwise.
DORVI_API int methodIdIn(const MethodTable& table, const char* name);

}  // namespace DORVI
