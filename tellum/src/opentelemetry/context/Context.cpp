/*
 * Stores a context as a linked list of entries that are never changed: SetValue puts a new entry
 * in front of the existing ones, and lookups start at the newest, so a later value hides an
 * earlier one for the same key.
 */
#include "opentelemetry/context/Context.h"

#include <string>

namespace tellum {
namespace opentelemetry {
namespace context {

struct Context::DataList {
  std::string key;
  ContextValue value;
  std::shared_ptr<const DataList> next;
};

Context Context::SetValue(nostd::string_view key, const ContextValue& value) const {
  return Context(std::make_shared<const DataList>(DataList{std::string(key), value, head_}));
}

ContextValue Context::GetValue(nostd::string_view key) const noexcept {
  for (const DataList* entry = head_.get(); entry != nullptr; entry = entry->next.get()) {
    if (entry->key == key) {
      // Returned by value, so the caller's copy shares ownership of the span.
      return entry->value;
    }
  }
  return std::monostate{};
}

bool Context::HasKey(nostd::string_view key) const noexcept {
  for (const DataList* entry = head_.get(); entry != nullptr; entry = entry->next.get()) {
    if (entry->key == key) {
      return true;
    }
  }
  return false;
}

}  // namespace context
}  // namespace opentelemetry
}  // namespace tellum
