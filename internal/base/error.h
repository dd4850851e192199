// Errors as values: a message, an optional wrapped cause and, where the
// failure came from the operating system, its error code.
//
// An Error is either empty ("no error", the value of a successful call) or
// holds a message. Wrapping adds a short lower-case context in front of the
// cause: Error("open stdout file").wrap(cause) reads "open stdout file: <cause>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmar::base {

// What kind of failure an error is, where a caller must tell them apart.
enum class ErrorKind : std::uint8_t {
  generic,
  timeout,        // a deadline passed
  endOfStream,    // the peer closed cleanly at a boundary
  unexpectedEnd,  // the stream ended inside a unit
  closed,         // the object was closed (by this or another task)
  resourceShortage,  // out of descriptors, buffers or memory; worth retrying later
  interrupted,       // interrupted or aborted before completion; worth retrying at once
};

class Error {
 public:
  // No error.
  Error() = default;

  // An error whose whole text is `message`.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic);

  // An operating-system error: `context` (may be empty) followed by the
  // system's message for `code` ("open /x: No such file or directory").
  static Error os(int code, std::string_view context = {});

  // "context: <cause text>", keeping `cause` attached. A wrapped empty error
  // stays empty, so `return err.wrap("x")` is safe on success paths too.
  [[nodiscard]] Error wrap(std::string_view context) const;

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The full text, causes included; "" for no error.
  std::string text() const;
  // This error's own message, without its causes.
  const std::string& message() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  // The first OS error code along the cause chain, 0 if none.
  int osCode() const;
  // Whether this error or any cause has the given kind.
  bool is(ErrorKind kind) const;

 private:
  struct State {
    std::string message;
    ErrorKind kind = ErrorKind::generic;
    int osCode = 0;
    std::shared_ptr<const Error> cause;  // shared: errors are copied freely
  };
  std::shared_ptr<const State> state_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmar::base
