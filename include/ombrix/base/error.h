// Error: the error value returned by every layer of ombrix. A default-made
// Error means success; any other carries a message and, optionally, a context
// value whose default text form the text appends ("msg, 'context'") and a
// cause whose identity callers can test while the message stays as given.
//
//   if (auto err = codec.Decode(data, msg)) { log(err.Text()); }
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

#include "ombrix/base/text.h"

namespace ombrix {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : rep_(std::make_shared<Rep>()) { rep_->message = std::move(message); }

  // An error with a context value, for example ("msg not exists", 1234).
  template <class T>
  Error(std::string message, T context) : Error(std::move(message)) {
    rep_->context_text = TextOf(context);
    rep_->context = std::move(context);
    rep_->has_context = true;
  }

  // An error that keeps its own message but records the error that caused it.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.rep_->cause = std::move(cause.rep_);
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message without the context.
  const std::string& Message() const { return rep_ ? rep_->message : Empty(); }

  // The text form: the message, then ", '<context>'" when a context is set.
  std::string Text() const {
    if (!rep_) return {};
    if (!rep_->has_context) return rep_->message;
    return rep_->message + ", '" + rep_->context_text + "'";
  }

  const std::any& Context() const {
    static const std::any none;
    return rep_ ? rep_->context : none;
  }

  Error Cause() const {
    Error e;
    if (rep_) e.rep_ = rep_->cause;
    return e;
  }

  // Two errors are the same when they are one value, or copies of one value:
  // sentinel errors (timeout, closed pipe) are compared this way.
  bool Is(const Error& other) const {
    for (auto p = rep_; p; p = p->cause) {
      if (p == other.rep_) return true;
    }
    return false;
  }

 private:
  struct Rep {
    std::string message;
    std::any context;
    std::string context_text;
    bool has_context = false;
    std::shared_ptr<Rep> cause;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<Rep> rep_;
};

}  // namespace ombrix
