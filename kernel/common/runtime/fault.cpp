#include "kernel/common/runtime/fault.h"

#include <unistd.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"

namespace zelk {

void LogFault(std::string_view where, std::exception_ptr e) noexcept {
  try {
    log::Errorln("[Runtime] {} failed: {}", where, ErrorFromException(e).Message());
  } catch (...) {
    // Logging itself failed (out of memory): say so without allocating.
    static constexpr std::string_view kLine = "[ERROR] [Runtime] a callback failed\n";
    (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
  }
}

void RunServing(boost::asio::io_context& io, std::string_view where) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // run() may be called again after a handler's exception without a restart().
      LogFault(where, std::current_exception());
    }
  }
}

}  // namespace zelk
