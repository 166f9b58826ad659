#pragma once

namespace DORVI {

// One remote method: id 0 is "heartbeat", 1 "getVersion", an interface's own methods follow from 2 in
// declaration order. Instances live in static storage of generated code and are never freed.
struct MethodInfo {
  int id;
  const char* name;
};

}  // namespace DORVI
