// Failures as values: a description for the user, beside or instead of a
// result. Nothing here throws; callers test ok() before they look inside.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sys {

// A failure, told as the text that follows the caller's own words in a
// diagnostic line ("pipe2: too many open files").
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A value of T, or the Error that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit, like a return value
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace sys
