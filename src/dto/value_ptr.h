// Owning, deep-copying pointers for nested records, and a list-friendly bool.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace dto {

// A nested record that may be absent. Copies copy the record it holds, so a
// record and its copy never share nested parts. T may be incomplete where the
// pointer is declared (recursive records).
template <class T>
class value_ptr {
 public:
  using element_type = T;
  value_ptr() = default;
  value_ptr(std::nullptr_t) {}
  explicit value_ptr(T* raw) : p_(raw) {}
  value_ptr(std::unique_ptr<T> p) : p_(std::move(p)) {}
  value_ptr(const value_ptr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  value_ptr(value_ptr&&) noexcept = default;
  value_ptr& operator=(const value_ptr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  value_ptr& operator=(value_ptr&&) noexcept = default;
  value_ptr& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }

  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* raw = nullptr) { p_.reset(raw); }
  // Makes the record present (empty) and returns it.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T, class... A>
value_ptr<T> make_value(A&&... a) {
  return value_ptr<T>(std::make_unique<T>(std::forward<A>(a)...));
}

// A nested record that validation requires to be present. Held exactly like
// value_ptr; the distinct type carries the rule.
template <class T>
class required : public value_ptr<T> {
 public:
  using value_ptr<T>::value_ptr;
  using value_ptr<T>::operator=;
  required() = default;
  required(value_ptr<T> v) : value_ptr<T>(std::move(v)) {}
};

// An item of a list of records whose items may be null.
template <class T>
class nullable : public value_ptr<T> {
 public:
  using value_ptr<T>::value_ptr;
  using value_ptr<T>::operator=;
  nullable() = default;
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
