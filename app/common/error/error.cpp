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
    throw;
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown fault");
  }
}

std::string DetailsText(const Json& details) {
  if (details.is_null()) return "null";
  if (details.is_string()) return details.get<std::string>();
  return details.dump();
}

}  // namespace zelk::ui
