/*
 * Finds a method's id by name, treating null as empty and throwing for unknown names.
 */
#include "DORVI/MethodInfo.h"

#include <stdexcept>

namespace DORVI {

int methodIdIn(const MethodTable& table, const char* name) {
  auto it = table.find(name ? name : "");
  if (it == table.end()) throw std::runtime_error("method name not found");
  return it->second->id;
}

}  // namespace DORVI
