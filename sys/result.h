// Failures as values: a description for the user, beside or instead of a
// result. Nothing here throws; callers test ok() before they look inside.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sys {

// A failure, told as the text that follows the caller's own words in a
// diagnostic line ("pipe2: too many open files"). The failure of a remote
// call carries its gRPC status code beside the description, or says that
// the call's stream ended with nothing more to tell; rpc/call_error.h
// renders both the way a gRPC client reports them.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // A call that ended with gRPC status `status` (never 0, which is OK) and
  // the description `desc`, its message.
  static Error Status(int status, std::string desc) {
    Error e(std::move(desc));
    e.status_ = status;
    return e;
  }
  // A call's stream that ended with nothing more to tell: what a send is
  // told once the call is over, or a call that ended without an answer.
  static Error Eof() {
    Error e("EOF");
    e.eof_ = true;
    return e;
  }

  const std::string& message() const { return message_; }
  // The errno of the failed system call it tells of, for the callers that
  // act on the cause (EPIPE, say); 0 for any other failure.
  int code() const { return code_; }
  // The gRPC status code of a failed call; 0 for any other failure (EOF
  // included).
  int status() const { return status_; }
  bool eof() const { return eof_; }

 private:
  std::string message_;
  int code_ = 0;
  int status_ = 0;
  bool eof_ = false;
};

// Success, or the Error that kept an action from succeeding. Made without
// an Error it is success; it has no conversion to bool, so that "if (s)" can
// never be read either way.
class Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT: implicit, like a return value

  bool ok() const { return !err_.has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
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
