#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "common/Export.h"

namespace Common {

// Base of every object handed across a library boundary. The count starts at 0 so that a factory returns
// a fresh object for the caller's first SmartPtr; the release that takes it from 1 to 0 deletes the object
// in the library that made it (the destructor is virtual).
class COMMON_API IRefCnt {
public:
  IRefCnt() = default;
  IRefCnt(const IRefCnt&) = delete;
  IRefCnt& operator=(const IRefCnt&) = delete;
  virtual ~IRefCnt() = default;

  void addRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t getRefCount() const { return count_.load(std::memory_order_acquire); }

private:
  mutable std::atomic<int32_t> count_{0};
};

// Holds one reference. Assigning takes the new reference before dropping the old one, so assigning a
// pointer to the object it already holds is safe.
template <class T>
class SmartPtr {
public:
  SmartPtr() = default;
  SmartPtr(T* p) : p_(p) { if (p_) p_->addRef(); }  // NOLINT: implicit, as factories return raw pointers
  SmartPtr(const SmartPtr& o) : SmartPtr(o.p_) {}
  SmartPtr(SmartPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  SmartPtr(const SmartPtr<U>& o) : SmartPtr(o.get()) {}  // NOLINT: upcast
  ~SmartPtr() { if (p_) p_->release(); }

  SmartPtr& operator=(T* p) {
    if (p) p->addRef();
    T* old = std::exchange(p_, p);
    if (old) old->release();
    return *this;
  }
  SmartPtr& operator=(const SmartPtr& o) { return *this = o.p_; }
  SmartPtr& operator=(SmartPtr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) old->release();
    }
    return *this;
  }

  void reset() { *this = nullptr; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const SmartPtr& o) const { return p_ == o.p_; }
  bool operator!=(const SmartPtr& o) const { return p_ != o.p_; }
  bool operator==(const T* o) const { return p_ == o; }
  bool operator!=(const T* o) const { return p_ != o; }

private:
  T* p_ = nullptr;
};

template <class T>
class SmartPtrToConst {
public:
  SmartPtrToConst() = default;
  SmartPtrToConst(const T* p) : p_(const_cast<T*>(p)) {}  // NOLINT: implicit like SmartPtr
  SmartPtrToConst(const SmartPtr<T>& o) : p_(o.get()) {}  // NOLINT

  SmartPtrToConst& operator=(const T* p) { p_ = const_cast<T*>(p); return *this; }
  void reset() { p_.reset(); }
  const T* get() const { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return static_cast<bool>(p_); }

private:
  SmartPtr<T> p_;
};

}  // namespace Common
