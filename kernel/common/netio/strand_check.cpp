#include "kernel/common/netio/strand_check.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::netio::detail {
namespace asio = boost::asio;

bool RunningIn(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  // A runtime's plain executor may be used from any of its I/O threads, not only from the one
  // that runs its io_context.
  if (auto* e = ex.target<asio::io_context::executor_type>()) {
    return e->running_in_this_thread() || OnIoThreadOf(e->context());
  }
  // Other executors cannot say; none of the kernel's sockets use one.
  return true;
}

void StrandBreach(const char* what) {
  std::fprintf(stderr, "netio: %s awaited outside the socket's strand\n", what);
  std::abort();
}

}  // namespace zelk::netio::detail
