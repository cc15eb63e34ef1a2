// Error values and Result<T>: failures are values carrying a message and a chain of causes.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mg {

// An error: its own message, then the messages of its causes, outermost first.
// Formatted whole ("{:#}" style) it reads "message: cause: cause".
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error as the cause of a new, outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Messages outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain: "message: cause: cause".
  std::string full() const;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !detail::IsResult<std::decay_t<U>>::value)
      Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds an outer message to a failure; a success passes through.
  Result context(std::string outer) && {
    if (!ok()) return std::move(*this).error().context(std::move(outer));
    return std::move(*this);
  }
  // As context, with the message built only on failure.
  template <typename F>
  Result with_context(F&& make) && {
    if (!ok()) return std::move(*this).error().context(std::string(make()));
    return std::move(*this);
  }

 private:
  void check() const {
    if (!ok()) {
      fmt::print(stderr, "fatal: value of a failed result: {}\n", std::get<1>(v_).full());
      std::abort();
    }
  }
  std::variant<T, Error> v_;
};

// A success holds nothing at all, so the many successes of per-chunk paths cost no allocation.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (error_) {
      fmt::print(stderr, "fatal: value of a failed result: {}\n", error_->full());
      std::abort();
    }
  }
  // The error of a failure; asking a success for one is a programming error.
  const Error& error() const& { return error_.value(); }
  Error&& error() && { return std::move(error_).value(); }

  Result context(std::string outer) && {
    if (error_) return std::move(*error_).context(std::move(outer));
    return {};
  }
  template <typename F>
  Result with_context(F&& make) && {
    if (error_) return std::move(*error_).context(std::string(make()));
    return {};
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace mg

template <>
struct fmt::formatter<mg::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const mg::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.full(), ctx);
  }
};

#define MG_CONCAT_(a, b) a##b
#define MG_CONCAT(a, b) MG_CONCAT_(a, b)

// TRY(expr): the value of a successful Result, or return its error from the enclosing function.
#define TRY(...)                                                        \
  ({                                                                    \
    auto&& mg_try_result_ = (__VA_ARGS__);                              \
    if (!mg_try_result_.ok()) return std::move(mg_try_result_).error(); \
    std::move(mg_try_result_).value();                                  \
  })

// MUST(expr): the value of a Result that cannot fail unless the program is wrong.
#define MUST(...) ((__VA_ARGS__).value())

// Coroutine forms (GCC cannot co_return from inside a statement expression).
// CO_TRY(expr);                 co_return the error of a failed Result.
// CO_TRY_INTO(decl, expr);      declare `decl` from the value of a successful Result.
#define CO_TRY(...)                                                \
  do {                                                             \
    auto&& mg_co_try_ = (__VA_ARGS__);                             \
    if (!mg_co_try_.ok()) co_return std::move(mg_co_try_).error(); \
  } while (0)

#define CO_TRY_INTO(decl, ...)                                    \
  auto&& MG_CONCAT(mg_co_try_, __LINE__) = (__VA_ARGS__);         \
  if (!MG_CONCAT(mg_co_try_, __LINE__).ok())                      \
    co_return std::move(MG_CONCAT(mg_co_try_, __LINE__)).error(); \
  decl = std::move(MG_CONCAT(mg_co_try_, __LINE__)).value()
