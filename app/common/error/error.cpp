/*
 * Turns errno values and in-flight exceptions into Error values, and renders errors as text for
 * messages and logs. Text puts the kind in front of the message, except for a record, whose
 * message Of already filled from the record's own text.
 */
#include "app/common/error/error.h"

#include <cstring>
#include <exception>

namespace zelk::ui {

Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  msg += " (os error " + std::to_string(err) + ")";
  return Io(std::move(msg), err);
}

Error Error::FromCurrentException() {
  try {
    // Rethrows the exception being handled so that its type can be matched; with none in flight, a
    // bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown fault");
  }
}

std::string compactError(const Error& e) {
  // As gives null for an error without a record, which then takes the prefixed text.
  if (const ErrorRecord* r = e.As<ErrorRecord>()) return r->CompactText();
  return e.Text();
}

std::string Error::Text() const {
  switch (kind_) {
    case ErrorKind::kRecord:
      return message_;
    case ErrorKind::kState:
      return "State error: " + message_;
    case ErrorKind::kTimeout:
      return "Timeout: " + message_;
    case ErrorKind::kFormat:
      return "Format error: " + message_;
    case ErrorKind::kArgument:
      return "Invalid argument: " + message_;
    case ErrorKind::kIo:
      return "I/O error: " + message_;
    case ErrorKind::kFault:
      return "Fault: " + message_;
  }
  return message_;
}

std::string DetailsText(const Json& details) {
  if (details.is_null()) return "null";
  if (details.is_string()) return details.get<std::string>();
  return details.dump();
}

}  // namespace zelk::ui
