// Errors are values in the kernel: every fallible operation returns Result<T>, and nothing
// throws across a module boundary. An Error keeps the system's exact message text, the kind
// that callers test (timeout, end of stream, closed...), and the errors it wraps, so that
// "connect failed: %w" keeps the inner error reachable for Is() and Cause().
#pragma once

#include <exception>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk {

enum class ErrorKind {
  kOther,
  kTimeout,           // "i/o timeout": a deadline passed; the operation may be retried
  kDeadlineExceeded,  // a context's deadline passed ("context deadline exceeded")
  kCanceled,          // a context was cancelled ("context canceled")
  kEof,               // clean end of stream ("EOF")
  kUnexpectedEof,     // stream ended inside a record ("unexpected EOF")
  kClosed,            // operation on a closed connection or object
  kClosedPipe,        // "io: read/write on closed pipe"
  kShortBuffer,       // "short buffer"
  kBufferFull,        // "bufio: buffer full"
  kInvalidArgument,
  kNotFound,
  kUnsupported,
  kFault,  // an unexpected exception captured inside shared work
};

class Error;
namespace detail {
// The error of Errorf: the message, and the non-null causes in their order.
Error Formatted(std::string message, std::initializer_list<const Error*> causes);
}  // namespace detail

class Error {
 public:
  Error() = default;  // an empty message of kind kOther; prefer the named constructors
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : message_(std::move(message)), kind_(kind) {}
  // Out of line: copying the causes' list is code that every unit passing errors on would
  // otherwise compile again.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  // An error whose message already contains the cause's text (the "%w" of the texts); the
  // kind is inherited from the first cause unless given.
  static Error Wrap(std::string message, Error cause);
  static Error Wrap(std::string message, ErrorKind kind, Error cause);
  static Error Wrap(std::string message, std::vector<Error> causes);

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The directly wrapped errors, outermost first.
  const std::vector<std::shared_ptr<const Error>>& Causes() const { return causes_; }
  const Error* Cause() const { return causes_.empty() ? nullptr : causes_.front().get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // Timeouts in the sense of a network error: i/o deadlines and context deadlines.
  bool IsTimeout() const { return Is(ErrorKind::kTimeout) || Is(ErrorKind::kDeadlineExceeded); }
  // Finds the innermost error of a kind in the chain, or nullptr: the causes are searched
  // depth first in their order, and an error only after everything it wraps.
  const Error* Find(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message_ == b.message_; }

 private:
  friend Error detail::Formatted(std::string message, std::initializer_list<const Error*> causes);

  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::vector<std::shared_ptr<const Error>> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
// The argument as a cause of a formatted error, or null when it is not an Error.
template <class T>
constexpr const Error* CauseOf(const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    return &arg;
  } else {
    return nullptr;
  }
}
}  // namespace detail

// A formatted error. Every Error argument is also kept as a wrapped cause, in argument order,
// and the kind is the first one's: "dial: {}" of a timeout is still a timeout, and
// "{}, first error: {}" keeps both errors reachable. Each form compiles to one call of fmt's
// formatting and one of Formatted.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::Formatted(fmt::vformat(f, fmt::make_format_args(args...)), {detail::CauseOf(args)...});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// The kernel's well-known errors, with their exact texts.
Error ErrTimeout();           // "i/o timeout"
Error ErrEOF();               // "EOF"
Error ErrUnexpectedEOF();     // "unexpected EOF"
Error ErrNetClosing();        // "use of closed network connection"
Error ErrClosedPipe();        // "io: read/write on closed pipe"
Error ErrShortBuffer();       // "short buffer"
Error ErrBufferFull();        // "bufio: buffer full"
Error ErrCanceled();          // "context canceled"
Error ErrDeadlineExceeded();  // "context deadline exceeded"
// "no support": an outbound operation that its kind does not offer.
Error NotSupportedError();

// Turns an exception escaping shared work into an error for every waiter.
Error ErrorFromException(std::exception_ptr e, std::string_view stack = {});

// A network operation error: "<op> <net> <addr>: <cause>" (address left out when empty).
Error OpError(std::string_view op, std::string_view net, std::string_view addr, Error cause);

}  // namespace zelk

// Formats the message; defined in error.cpp, so that a unit including this header does not
// instantiate fmt's string formatting.
template <>
struct fmt::formatter<zelk::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const zelk::Error& e, fmt::format_context& ctx) const;
};
