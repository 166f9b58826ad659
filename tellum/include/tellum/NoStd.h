#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

// Small vocabulary types that C++17 lacks and that cross the library boundary by value: a non-owning view of
// contiguous elements and a non-owning reference to a callable.
namespace tellum {
namespace nostd {

// A view of `size()` contiguous elements owned by someone else; they must outlive the view.
template <class T>
class span {
public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using iterator = T*;

  constexpr span() noexcept = default;
  constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
  template <std::size_t N>
  constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}
  // Any contiguous container (std::vector, std::array, std::initializer_list ...), and a span<U> where U*
  // converts to T* (span<int> to span<const int>).
  template <class C, class = std::enable_if_t<!std::is_same<std::decay_t<C>, span>::value &&
                                             std::is_convertible<decltype(std::declval<C&>().data()), T*>::value>>
  constexpr span(C& container) noexcept : data_(container.data()), size_(container.size()) {}
  template <class C, class = std::enable_if_t<!std::is_same<std::decay_t<C>, span>::value &&
                                             std::is_convertible<decltype(std::declval<const C&>().data()), T*>::value>>
  constexpr span(const C& container) noexcept : data_(container.data()), size_(container.size()) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }

private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
struct is_span : std::false_type {};
template <class T>
struct is_span<span<T>> : std::true_type {};

template <class Signature>
class function_ref;

// A reference to a callable that the caller keeps alive for as long as the reference is used: an object
// pointer and a call function, no allocation.
template <class R, class... Args>
class function_ref<R(Args...)> {
public:
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, function_ref>::value>>
  function_ref(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(object))(
              std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace nostd
}  // namespace tellum
