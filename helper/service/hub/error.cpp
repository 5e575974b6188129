/*
 * Turns errno values into errors and chains them: wrapping moves or copies the old error behind a
 * shared pointer, so copies of an outer error share its causes.
 */
#include "helper/service/hub/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zelk::hub {

std::string OsErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

HelperError HelperError::FromErrno(int err) {
  HelperError e(OsErrorText(err));
  e.os_error_ = err;
  return e;
}

// The outer error has no number: its OsError() is empty, and the errno stays reachable only
// through Cause().
HelperError HelperError::Context(std::string message) const& {
  HelperError outer(std::move(message));
  outer.cause_ = std::make_shared<const HelperError>(*this);
  return outer;
}

HelperError HelperError::Context(std::string message) && {
  HelperError outer(std::move(message));
  outer.cause_ = std::make_shared<const HelperError>(std::move(*this));
  return outer;
}

// For e.Context("b").Context("c") this gives "b", then e's message.
std::vector<std::string> HelperError::CauseMessages() const {
  std::vector<std::string> out;
  for (const HelperError* c = Cause(); c != nullptr; c = c->Cause()) out.push_back(c->Message());
  return out;
}

// Call it straight after the failed call, before anything else can overwrite errno.
std::unexpected<HelperError> FailErrno() { return HelperFail(HelperError::FromErrno(errno)); }

}  // namespace zelk::hub
