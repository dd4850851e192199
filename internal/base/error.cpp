/*
 * Keeps an error as a chain of shared states, outermost context first, each linked to its cause.
 * os and wrap build the chain; text, osCode and is walk it until a state or cause is missing. An
 * Error without a state gives empty text, code 0 and no matching kind.
 */
#include "internal/base/error.h"

#include <cstring>

#include "internal/base/syserror.h"

namespace velmar::base {

Error::Error(std::string message, ErrorKind kind)
    : state_(std::make_shared<State>(State{std::move(message), kind, 0, nullptr})) {}

Error Error::os(int code, std::string_view context) {
  std::string text = systemMessage(code);
  Error e;
  if (context.empty()) {
    e.state_ = std::make_shared<State>(State{std::move(text), kindOfSystemError(code), code, nullptr});
    return e;
  }
  // The code and its kind stay on the inner error; the context layer is generic with code 0, so
  // lookups must go through the cause.
  auto cause = std::make_shared<Error>();
  cause->state_ = std::make_shared<State>(State{std::move(text), kindOfSystemError(code), code, nullptr});
  e.state_ = std::make_shared<State>(State{std::string(context), ErrorKind::generic, 0, cause});
  return e;
}

Error Error::wrap(std::string_view context) const {
  // Wrapping an empty error stays empty, so adding context cannot create a failure.
  if (!state_) return {};
  Error e;
  e.state_ = std::make_shared<State>(
      State{std::string(context), ErrorKind::generic, 0, std::make_shared<Error>(*this)});
  return e;
}

std::string Error::text() const {
  std::string out;
  for (const Error* e = this; e && e->state_; e = e->state_->cause.get()) {
    if (!out.empty()) out += ": ";
    out += e->state_->message;
  }
  return out;
}

const std::string& Error::message() const {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

int Error::osCode() const {
  for (const Error* e = this; e && e->state_; e = e->state_->cause.get()) {
    if (e->state_->osCode != 0) return e->state_->osCode;
  }
  return 0;
}

// Any layer may match, so a wrapped error also answers true for generic.
bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e && e->state_; e = e->state_->cause.get()) {
    if (e->state_->kind == kind) return true;
  }
  return false;
}

}  // namespace velmar::base
