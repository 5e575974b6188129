// Failures of the UI as values. An Error is a kind that callers test, a message text exactly
// as the system words it, and optionally a typed record (a core call failure, a helper
// failure, a life-cycle failure) that carries its own code strings and text form.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelk::ui {

using Json = nlohmann::ordered_json;

enum class ErrorKind {
  kState,     // an operation in the wrong state ("IPC transport is closed")
  kTimeout,   // a wait ran out of time
  kFormat,    // bad data from outside: JSON of the wrong shape, invalid UTF-8
  kArgument,  // a bad argument value
  kIo,        // the operating system refused (files, sockets, processes)
  kRecord,    // a typed failure record, see Error::As
  kFault,     // an unexpected exception inside shared work
};

// Base of the typed failure records (CoreMethodException, HelperException...).
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  virtual std::string Text() const = 0;
  // The short form that log messages embed; the text form unless the record has a shorter one.
  virtual std::string CompactText() const { return Text(); }
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error State(std::string message) { return {ErrorKind::kState, std::move(message)}; }
  static Error Timeout(std::string message) { return {ErrorKind::kTimeout, std::move(message)}; }
  static Error Format(std::string message) { return {ErrorKind::kFormat, std::move(message)}; }
  static Error Argument(std::string message) { return {ErrorKind::kArgument, std::move(message)}; }
  static Error Io(std::string message, int os_error = 0) {
    Error e{ErrorKind::kIo, std::move(message)};
    e.os_error_ = os_error;
    return e;
  }
  // The message of errno with "(os error N)" after it, as process-start errors read.
  static Error FromErrno(std::string_view what, int err);
  static Error Fault(std::string message) { return {ErrorKind::kFault, std::move(message)}; }
  // Turns the exception in flight (inside a catch block) into a fault.
  static Error FromCurrentException();

  template <class R>
  static Error Of(R record) {
    Error e{ErrorKind::kRecord, {}};
    auto p = std::make_shared<const R>(std::move(record));
    e.message_ = p->Text();
    e.record_ = std::move(p);
    return e;
  }

  ErrorKind Kind() const { return kind_; }
  bool IsTimeout() const { return kind_ == ErrorKind::kTimeout; }
  // The message; for a record, its text form.
  const std::string& Message() const { return message_; }
  // The text form: a record's own, else the kind and the message ("Timeout: ...").
  std::string Text() const;
  // The operating-system error number of an I/O failure, 0 when there is none.
  int OsError() const { return os_error_; }

  // Where the failure arose, when known; empty otherwise.
  const std::string& StackTrace() const { return stack_; }
  Error WithStackTrace(std::string stack) const {
    Error e = *this;
    e.stack_ = std::move(stack);
    return e;
  }

  template <class R>
  const R* As() const {
    return dynamic_cast<const R*>(record_.get());
  }

 private:
  ErrorKind kind_ = ErrorKind::kFault;
  std::string message_;
  int os_error_ = 0;
  std::string stack_;
  std::shared_ptr<const ErrorRecord> record_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The short text of an error for log messages: a record's compact form, else the text form.
std::string compactError(const Error& e);

// Printable form of an optional-ish JSON detail value: "null" when absent.
std::string DetailsText(const Json& details);

}  // namespace zelk::ui
