// `veltrane::Result<T>`: a value or a `veltrane::Error` (C++20 has no
// std::expected). Converts implicitly from either side, so functions write
// `return value;` or `return Error::generic("...");`.
//
//   Result<int> parse(...);
//   auto r = parse(...);
//   if (!r) return r.error();          // propagate
//   use(*r);
//
// VELTRANE_TRY(var, expr) / VELTRANE_CO_TRY(var, expr) declare `var` from a
// successful Result or return / co_return its error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace veltrane {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");
  static_assert(!std::is_reference_v<T>, "Result holds values");

 public:
  using value_type = T;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result> &&
                                                  !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}     // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U> T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

  // f(T) -> U gives Result<U>.
  template <class F> auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>> {
    if (!ok()) return std::move(*this).error();
    return std::forward<F>(f)(std::move(*this).value());
  }
  // f(T) -> Result<U>.
  template <class F> auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!ok()) return std::move(*this).error();
    return std::forward<F>(f)(std::move(*this).value());
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  // User-provided: `ok()`'s `return {}` would otherwise zero the whole
  // error's storage (over a hundred bytes) on every success, which a loop
  // returning a result per row pays per row.
  Result() noexcept {}
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  Error& error() & { assert(!ok()); return *error_; }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace veltrane

#define VELTRANE_CONCAT_INNER(a, b) a##b
#define VELTRANE_CONCAT(a, b) VELTRANE_CONCAT_INNER(a, b)

// auto var = value of `expr` (a Result), or return its error.
#define VELTRANE_TRY(var, expr)                                              \
  auto VELTRANE_CONCAT(veltrane_try_, __LINE__) = (expr);                    \
  if (!VELTRANE_CONCAT(veltrane_try_, __LINE__))                             \
    return std::move(VELTRANE_CONCAT(veltrane_try_, __LINE__)).error();      \
  auto var = std::move(VELTRANE_CONCAT(veltrane_try_, __LINE__)).value()

// Same for coroutines.
#define VELTRANE_CO_TRY(var, expr)                                           \
  auto VELTRANE_CONCAT(veltrane_try_, __LINE__) = (expr);                    \
  if (!VELTRANE_CONCAT(veltrane_try_, __LINE__))                             \
    co_return std::move(VELTRANE_CONCAT(veltrane_try_, __LINE__)).error();   \
  auto var = std::move(VELTRANE_CONCAT(veltrane_try_, __LINE__)).value()

// Return the error of a Result<void> (or any Result whose value is unused).
#define VELTRANE_CHECK(expr)                                                 \
  do {                                                                       \
    auto veltrane_check_r = (expr);                                          \
    if (!veltrane_check_r) return std::move(veltrane_check_r).error();       \
  } while (0)
#define VELTRANE_CO_CHECK(expr)                                              \
  {                                                                          \
    auto veltrane_check_r = (expr);                                          \
    if (!veltrane_check_r) co_return std::move(veltrane_check_r).error();    \
  }
