// Owning, deep-copying pointers for nested records, and a list-friendly bool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace dto {

// Records that a value_ptr holds in place instead of on the heap: small
// records that come by the hundred thousand in long lists (a measurement
// per value of a PVT sequence, the sequence's items). A record opts in with
// QRN_HELD_IN_PLACE(T) right after its declaration, so that every use of
// value_ptr<T> sees the same choice. The pointer behaves the same either way,
// except that the record moves with the pointer: a pointer to the record is
// only good while the value_ptr itself stays where it is.
template <class T>
struct HeldInPlace : std::false_type {};

#define QRN_HELD_IN_PLACE(T)                        \
  template <>                                       \
  struct HeldInPlace<T> : std::true_type {          \
    static_assert(sizeof(T) <= 256, "small records only"); \
  };

namespace detail {

// Heap storage: the record may be incomplete where the pointer is declared
// (recursive records).
template <class T>
class HeapSlot {
 public:
  HeapSlot() = default;
  HeapSlot(const HeapSlot& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  HeapSlot(HeapSlot&&) noexcept = default;
  HeapSlot& operator=(const HeapSlot& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapSlot& operator=(HeapSlot&&) noexcept = default;

  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }
  void adopt(std::unique_ptr<T> p) { p_ = std::move(p); }
  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// In-place storage. A moved-from slot is empty, as a moved-from heap slot is.
template <class T>
class InPlaceSlot {
 public:
  InPlaceSlot() = default;
  InPlaceSlot(const InPlaceSlot&) = default;
  InPlaceSlot(InPlaceSlot&& o) noexcept : v_(std::move(o.v_)) { o.v_.reset(); }
  InPlaceSlot& operator=(const InPlaceSlot&) = default;
  InPlaceSlot& operator=(InPlaceSlot&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_.reset();
    }
    return *this;
  }

  // Shallow constness, as with the heap slot: a const pointer still gives
  // a mutable record.
  T* get() const { return v_ ? const_cast<T*>(&*v_) : nullptr; }
  void reset() { v_.reset(); }
  void adopt(std::unique_ptr<T> p) {
    if (p) v_.emplace(std::move(*p));
    else v_.reset();
  }
  template <class... A>
  T& emplace(A&&... a) {
    return v_.emplace(std::forward<A>(a)...);
  }

 private:
  std::optional<T> v_;
};

template <class T>
using SlotFor = std::conditional_t<HeldInPlace<T>::value, InPlaceSlot<T>, HeapSlot<T>>;

}  // namespace detail

// A nested record that may be absent. Copies copy the record it holds, so a
// record and its copy never share nested parts. T may be incomplete where the
// pointer is declared (recursive records) unless it is held in place.
template <class T>
class value_ptr {
 public:
  using element_type = T;
  // Made empty without first clearing the record's storage, as a defaulted
  // constructor would have value-initialization do: a list of records held
  // in place is sized without writing each item's bytes twice.
  value_ptr() noexcept {}
  value_ptr(std::nullptr_t) {}
  explicit value_ptr(T* raw) { s_.adopt(std::unique_ptr<T>(raw)); }
  value_ptr(std::unique_ptr<T> p) { s_.adopt(std::move(p)); }
  value_ptr(const value_ptr&) = default;
  value_ptr(value_ptr&&) noexcept = default;
  value_ptr& operator=(const value_ptr&) = default;
  value_ptr& operator=(value_ptr&&) noexcept = default;
  value_ptr& operator=(std::nullptr_t) {
    s_.reset();
    return *this;
  }

  T* get() const { return s_.get(); }
  T& operator*() const { return *s_.get(); }
  T* operator->() const { return s_.get(); }
  explicit operator bool() const { return s_.get() != nullptr; }
  void reset(T* raw = nullptr) { s_.adopt(std::unique_ptr<T>(raw)); }
  // Makes the record present and returns it (empty, or built from a).
  template <class... A>
  T& emplace(A&&... a) {
    return s_.emplace(std::forward<A>(a)...);
  }

 private:
  detail::SlotFor<T> s_;
};

template <class T, class... A>
value_ptr<T> make_value(A&&... a) {
  value_ptr<T> v;
  v.emplace(std::forward<A>(a)...);
  return v;
}

// A nested record that validation requires to be present. Held exactly like
// value_ptr; the distinct type carries the rule.
template <class T>
class required : public value_ptr<T> {
 public:
  using value_ptr<T>::value_ptr;
  using value_ptr<T>::operator=;
  required() noexcept {}  // user-provided, as value_ptr's is
  required(value_ptr<T> v) : value_ptr<T>(std::move(v)) {}
};

// An item of a list of records whose items may be null.
template <class T>
class nullable : public value_ptr<T> {
 public:
  using value_ptr<T>::value_ptr;
  using value_ptr<T>::operator=;
  nullable() noexcept {}  // user-provided, as value_ptr's is
  nullable(value_ptr<T> v) : value_ptr<T>(std::move(v)) {}
};

// A bool for lists: std::vector<qbool> behaves like a vector of plain bools
// without the packed std::vector<bool> specialisation.
struct qbool {
  bool v = false;
  qbool() = default;
  qbool(bool b) : v(b) {}
  operator bool() const { return v; }
};

}  // namespace dto
