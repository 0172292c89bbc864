#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vigla {

// A failure as a value: a short machine-readable code and a message for the
// log or, for errors meant for a person, for the panel.
enum class ErrorCode {
  kOk,
  kInvalidArgument,
  kNotFound,
  kIo,
  kNetwork,
  kTimeout,
  kProtocol,
  kAuth,
  kCredentials,  // the account refused the e-mail and password themselves
  kUnavailable,  // the peer or the way to it failed for now: waiting may help
  kRefused,      // the peer refused the request itself: waiting changes nothing
  kInternal,
  kCancelled,  // the agent is stopping
};

// Marked [[nodiscard]]: a failure is handled, passed on or logged, never
// dropped by forgetting it.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

inline Status Error(ErrorCode code, std::string message) { return Status(code, std::move(message)); }

// A value or the Status that explains its absence. The member names follow
// std::expected so the type can be swapped for it once the compiler allows.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Result(Status error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Status& error() const { return std::get<1>(state_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Status> state_;
};

}  // namespace vigla
