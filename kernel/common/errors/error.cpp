/*
 * Builds errors that carry a message, a kind and a list of causes, and searches the resulting tree
 * by kind. Formatting goes through Formatted and added context through Wrap; both take the kind
 * from the first cause unless one is passed, so a test by kind still works under added text.
 * Causes are const behind shared pointers, so copies of an error share them.
 */
#include "kernel/common/errors/error.h"

namespace zelk {

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error detail::Formatted(std::string message, std::initializer_list<const Error*> causes) {
  Error e(std::move(message));
  for (const Error* c : causes) {
    if (!c) continue;
    // Tested before the push, so the first non-null cause sets the kind: an EOF followed by a
    // closed pipe gives kEof.
    if (e.causes_.empty()) e.kind_ = c->kind_;
    // A copy, since the pointers may refer to temporaries of the Errorf call.
    e.causes_.push_back(std::make_shared<const Error>(*c));
  }
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  // Read before the call below: argument order is unspecified, so the cause could be moved from
  // first.
  ErrorKind kind = cause.kind_;
  return Wrap(std::move(message), kind, std::move(cause));
}

Error Error::Wrap(std::string message, ErrorKind kind, Error cause) {
  Error e(std::move(message), kind);
  e.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
  return e;
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  Error e(std::move(message), causes.empty() ? ErrorKind::kOther : causes.front().kind_);
  for (auto& c : causes) e.causes_.push_back(std::make_shared<const Error>(std::move(c)));
  return e;
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  // Causes come before the error itself, so the innermost match wins. The pointer stays valid only
  // while its owner lives.
  for (const auto& c : causes_) {
    if (const Error* hit = c->Find(kind)) return hit;
  }
  return kind_ == kind ? this : nullptr;
}

Error ErrTimeout() { return Error("i/o timeout", ErrorKind::kTimeout); }
Error ErrEOF() { return Error("EOF", ErrorKind::kEof); }
Error ErrUnexpectedEOF() { return Error("unexpected EOF", ErrorKind::kUnexpectedEof); }
Error ErrNetClosing() { return Error("use of closed network connection", ErrorKind::kClosed); }
Error ErrClosedPipe() { return Error("io: read/write on closed pipe", ErrorKind::kClosedPipe); }
Error ErrShortBuffer() { return Error("short buffer", ErrorKind::kShortBuffer); }
Error ErrBufferFull() { return Error("bufio: buffer full", ErrorKind::kBufferFull); }
Error ErrCanceled() { return Error("context canceled", ErrorKind::kCanceled); }
Error NotSupportedError() { return Error("no support", ErrorKind::kUnsupported); }

Error ErrDeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

Error ErrorFromException(std::exception_ptr e, std::string_view stack) {
  std::string what = "unknown exception";
  try {
    // Rethrowing lets the handlers sort by type. A null pointer must not be rethrown and keeps
    // "unknown exception".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string msg = what;
  if (!stack.empty()) msg += fmt::format("\n\n{}", stack);
  return Error(std::move(msg), ErrorKind::kFault);
}

Error OpError(std::string_view op, std::string_view net, std::string_view addr, Error cause) {
  std::string msg = addr.empty() ? fmt::format("{} {}: {}", op, net, cause.Message())
                                 : fmt::format("{} {} {}: {}", op, net, addr, cause.Message());
  // Moves the cause only after its text was formatted above.
  return Error::Wrap(std::move(msg), std::move(cause));
}

}  // namespace zelk

fmt::format_context::iterator fmt::formatter<zelk::Error>::format(const zelk::Error& e,
                                                                  fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.Message(), ctx);
}
