#pragma once

// The one error value of the job, from the transport up to the run: what went wrong (its text,
// as the log lines print it), of which kind, whether a later try may not meet it, what a peer said
// when it refused, and a stable reason token that a machine can group failures by.

#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class ErrorKind {
  Local,      // in the job itself: a setting, a file, a value it cannot encode
  Transport,  // no answer: no connection, TLS, time-out, connection reset, a refused redirect
  Refused,    // an answer that says no: a status outside 2xx, a service's own refusal
  Decode,     // an answer that came but is not what it should be
  Stopped,    // not sent, or given up, because the run is stopping
  Budget,     // not sent: a limit of the run (the org's API allowance) held it back
};

// What a peer said when it refused a request: the answer's status and, where the peer names its
// reasons, its code and message. `peer` prefixes the code in the reason token.
struct Refusal {
  std::string peer;  // "salesforce"
  long status = 0;
  std::string code;  // e.g. "FIELD_CUSTOM_VALIDATION_EXCEPTION"
  std::string message;
};

// Why a retry loop gave the last outcome back.
enum class RetryEnd {
  None,           // no retry loop saw it, or it succeeded
  NotRetryable,   // a failure that a retry would only repeat
  NotIdempotent,  // the service may have taken it, and it may not be sent twice
  RetriesUsed,    // the retries were all made
  BudgetSpent,    // the wait before the next retry no longer fit in the run's budget
  Stopped,        // a stop request ended the wait
};
// "not_retryable", "not_idempotent", "retries_used", "budget_spent", "stopped"; empty for None.
std::string_view RetryEndName(RetryEnd end);

class Error {
 public:
  Error() = default;
  // A local error with this text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A failure of the transport; `what` names it in the reason token ("timeout", "connect",
  // "tls", "reset", "request", "redirect", "too_large", "other").
  static Error Transport(std::string text, std::string what, bool transient);
  static Error Refused(std::string text, Refusal refusal, bool transient = false);
  static Error Decode(std::string text);
  static Error Stopped(std::string text);
  static Error Budget(std::string text);
  // A failed system call on a file: the step ("open", "read"), the lower-case reason as the
  // error's text, and errno (0 when the system gave none).
  static Error System(std::string step, std::string reason, int err);

  ErrorKind kind() const { return kind_; }
  const std::string& Text() const { return text_; }
  // Whether a later try may not meet it (a time-out, a reset, a 503).
  bool transient() const { return transient_; }
  // The peer's refusal; nullptr unless the kind is Refused.
  const Refusal* refusal() const { return kind_ == ErrorKind::Refused ? &refusal_ : nullptr; }
  // Whether a policy of the run kept the request unsent and said why once: a caller that logs
  // its failures leaves this one out.
  bool heldBack() const { return kind_ == ErrorKind::Budget; }
  const std::string& step() const { return step_; }
  int systemError() const { return errno_; }
  RetryEnd retryEnd() const { return retry_end_; }

  // The stable reason token: "<peer>:<code>" (e.g. "salesforce:INVALID_FIELD") or
  // "http:<status>" for a refusal ("refused" for one with neither), "transport:<what>", "decode",
  // "local", "stopped", "allowance".
  std::string Reason() const;

  // The same error with another text (a secret taken out of it, context put before it).
  Error WithText(std::string text) const;
  Error WithRetryEnd(RetryEnd end) const;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::Local;
  std::string text_;
  bool transient_ = false;
  std::string transport_what_;
  Refusal refusal_;
  std::string step_;
  int errno_ = 0;
  RetryEnd retry_end_ = RetryEnd::None;
};

}  // namespace platform
