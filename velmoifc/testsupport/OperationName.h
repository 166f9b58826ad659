#pragma once

#include <type_traits>
#include <utility>

#include "velmoifc/iVelmoT.h"

// The narrow interface names an operation without "Velmo", the wide one by its entry point: tests written
// once for both call an operation through VELMO_OP(object, NarrowName, WideName)(arguments...).

namespace velmotest {

template <class T>
inline constexpr bool kIsWide = std::is_base_of_v<velmoifc_2_21::iVelmoT<wchar_t>, T>;

template <class O, class Call>
auto bindOperation(O& object, Call call) {
  return [&object, call](auto&&... arguments) -> decltype(auto) {
    return call(object, std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace velmotest

#define VELMO_OP(object, Narrow, Wide)                                                         \
  ::velmotest::bindOperation((object), [](auto& o_, auto&&... a_) -> decltype(auto) {          \
    if constexpr (::velmotest::kIsWide<std::decay_t<decltype(o_)>>) {                          \
      return o_.Wide(std::forward<decltype(a_)>(a_)...);                                       \
    } else {                                                                                   \
      return o_.Narrow(std::forward<decltype(a_)>(a_)...);                                     \
    }                                                                                          \
  })
