// Failures as values. `Error` carries at most one error code, an optional retry delay, an optional
// plain message (for errors that have no code, such as platform failures) and the error it wraps.
// `Result<T>` holds either a value or an `Error`. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/base/error_code.h"

namespace kestrove {

class [[nodiscard]] Error {
 public:
  // A coded error; the usual kind.
  Error(ErrorCode code) : code_(code) {}  // NOLINT(google-explicit-constructor): reads as a value
  Error(ErrorCode code, std::int64_t retryAfterMs) : code_(code), retryAfterMs_(retryAfterMs) {}

  // An error without a code (a platform failure, a key provider's plain error value).
  static Error plain(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
  }

  // An error that adds context (and optionally its own code) around another one.
  static Error wrap(std::string message, Error cause) {
    Error e = plain(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  static Error wrap(ErrorCode code, Error cause) {
    Error e(code);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // This error's own code, not looking at what it wraps.
  std::optional<ErrorCode> ownCode() const { return code_; }
  // The first code found walking this error and the chain it wraps.
  std::optional<ErrorCode> firstCode() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_) return e->code_;
    }
    return std::nullopt;
  }
  // Whether the first code in the chain is `code`.
  bool is(ErrorCode code) const { return firstCode() == code; }

  std::int64_t retryAfterMs() const { return retryAfterMs_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // A text for diagnostics and tests: codes and messages along the chain, outermost first.
  std::string describe() const;

 private:
  Error() = default;

  std::optional<ErrorCode> code_;
  std::int64_t retryAfterMs_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, ErrorCode>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}     // NOLINT
  Result(ErrorCode code) : state_(std::in_place_index<1>, Error(code)) {}        // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  template <typename U>
  T valueOr(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  Result(ErrorCode code) : error_(Error(code)) {}    // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace kestrove

// Early returns that keep the main path reading straight down.
//   KN_TRY(doThing());                        // returns the error of a failed Result
//   KN_ASSIGN_OR_RETURN(auto value, parse()); // binds the value or returns the error
#define KN_CONCAT_INNER(a, b) a##b
#define KN_CONCAT(a, b) KN_CONCAT_INNER(a, b)

#define KN_TRY(expr)                                      \
  do {                                                    \
    auto&& kn_try_result = (expr);                        \
    if (!kn_try_result.ok()) {                            \
      return std::move(kn_try_result).error();            \
    }                                                     \
  } while (false)

#define KN_ASSIGN_OR_RETURN(lhs, expr) \
  KN_ASSIGN_OR_RETURN_IMPL(KN_CONCAT(kn_result_, __LINE__), lhs, expr)

#define KN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
