// The helper's error value: a message, the operating-system error number when the failure came
// from a system call, and the error it happened in (the chain of context that the command line
// prints under "Caused by:"). The message of an error never repeats its cause's text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::hub {

class HelperError {
 public:
  explicit HelperError(std::string message) : message_(std::move(message)) {}

  // The system's description of errno value `err`, then " (os error N)".
  static HelperError FromErrno(int err);

  // This error as the cause of a new outer one.
  HelperError Context(std::string message) const&;
  HelperError Context(std::string message) &&;

  const std::string& Message() const { return message_; }
  // The error number when this error itself stands for a failed system call.
  std::optional<int> OsError() const { return os_error_; }
  const HelperError* Cause() const { return cause_.get(); }
  // The messages of the causes, outermost first (this error's own message excluded).
  std::vector<std::string> CauseMessages() const;

 private:
  std::string message_;
  std::optional<int> os_error_;
  std::shared_ptr<const HelperError> cause_;
};

template <class T = void>
using HelperResult = std::expected<T, HelperError>;

inline std::unexpected<HelperError> HelperFail(HelperError e) { return std::unexpected<HelperError>(std::move(e)); }
inline std::unexpected<HelperError> HelperFail(std::string message) {
  return std::unexpected<HelperError>(HelperError(std::move(message)));
}
// The current errno as a failure.
std::unexpected<HelperError> FailErrno();

// The text of errno value `err` with its number: "No such file or directory (os error 2)".
std::string OsErrorText(int err);

}  // namespace zelk::hub
