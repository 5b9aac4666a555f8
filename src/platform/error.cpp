/*
 * Builds errors through one factory per kind of failure, each filling only the fields that kind
 * uses, and derives the tokens that logs group failures by. Reason works from the kind and the
 * structured fields, not from the text, so rewording an error leaves its token unchanged.
 */
#include "platform/error.hpp"

namespace platform {

std::string_view RetryEndName(RetryEnd end) {
  // There is no default label, so a compiler can warn when a new enumerator is not handled.
  switch (end) {
    case RetryEnd::NotRetryable:
      return "not_retryable";
    case RetryEnd::NotIdempotent:
      return "not_idempotent";
    case RetryEnd::RetriesUsed:
      return "retries_used";
    case RetryEnd::BudgetSpent:
      return "budget_spent";
    case RetryEnd::Stopped:
      return "stopped";
    case RetryEnd::None:
      break;
  }
  return {};
}

Error Error::Transport(std::string text, std::string what, bool transient) {
  Error e(ErrorKind::Transport, std::move(text));
  e.transport_what_ = std::move(what);
  e.transient_ = transient;
  return e;
}

Error Error::Refused(std::string text, Refusal refusal, bool transient) {
  Error e(ErrorKind::Refused, std::move(text));
  e.refusal_ = std::move(refusal);
  e.transient_ = transient;
  return e;
}

Error Error::Decode(std::string text) { return Error(ErrorKind::Decode, std::move(text)); }

Error Error::Stopped(std::string text) { return Error(ErrorKind::Stopped, std::move(text)); }

Error Error::Budget(std::string text) { return Error(ErrorKind::Budget, std::move(text)); }

Error Error::System(std::string step, std::string reason, int err) {
  // A failed system call has the kind Local, so Reason gives "local"; the step and errno are read
  // through their own accessors.
  Error e(ErrorKind::Local, std::move(reason));
  e.step_ = std::move(step);
  e.errno_ = err;
  return e;
}

std::string Error::Reason() const {
  switch (kind_) {
    case ErrorKind::Transport:
      return "transport:" + (transport_what_.empty() ? std::string("other") : transport_what_);
    case ErrorKind::Refused:
      // Both parts are needed: peer "salesforce" with an empty code and status 503 gives
      // "http:503".
      if (!refusal_.peer.empty() && !refusal_.code.empty()) {
        return refusal_.peer + ":" + refusal_.code;
      }
      if (refusal_.status == 0) return "refused";
      return "http:" + std::to_string(refusal_.status);
    case ErrorKind::Decode:
      return "decode";
    case ErrorKind::Stopped:
      return "stopped";
    case ErrorKind::Budget:
      return "allowance";
    case ErrorKind::Local:
      break;
  }
  return "local";
}

Error Error::WithText(std::string text) const {
  // Works on a copy, so the kind, refusal and transient flag carry over and the original error is
  // unchanged.
  Error e = *this;
  e.text_ = std::move(text);
  return e;
}

Error Error::WithRetryEnd(RetryEnd end) const {
  Error e = *this;
  e.retry_end_ = end;
  return e;
}

}  // namespace platform
