#pragma once

#include "DORVI/BasicAny.h"

namespace BinaryEncoding {

// The text type a variant instantiation holds (std::string or std::wstring).
template <class Any>
struct AnyString;
template <class S, class T>
struct AnyString<DORVI::BasicAny<S, T>> {
  using type = S;
};

}  // namespace BinaryEncoding
