// A value or the text of the error that prevented it.
//
// Operations that can fail return a Result instead of throwing; the caller
// either uses the value or passes the error text on (usually into the log).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace veltra {

/// The error side of a Result: a human-readable text.
struct Error {
  std::string text;
};

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  /// The value; only valid when ok().
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The error text; only valid when !ok().
  const std::string& error() const { return std::get<Error>(state_).text; }

 private:
  std::variant<T, Error> state_;
};

/// Success, or the text of the error, for an operation that gives no value.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// The error text; only valid when !ok().
  const std::string& error() const { return error_->text; }

 private:
  std::optional<Error> error_;
};

}  // namespace veltra
