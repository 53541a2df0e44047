// Errors as values: every operation that can fail returns a Result<T> (or a
// Status) carrying either its value or an Error with the OS error number and
// a text ready for the `error` log field. Nothing in this project throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace corvos {

struct Error {
  int code = 0;      // errno; 0 when the failure is not the operating system's
  std::string text;  // e.g. "Network is unreachable (os error 101)"

  // Builds the error for errno value `code`: the system's message for it,
  // then " (os error N)". Call with errno saved right at the failing call.
  static Error from_errno(int code);
  // An error that did not come from the operating system.
  static Error message(std::string text);
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace corvos
