#include "kernel/common/netio/strand_check.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::netio::detail {
namespace asio = boost::asio;

bool RunningIn(const asio::any_io_executor& ex, bool anyIoThread) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  // A plain executor of a runtime is one I/O thread's own (a connection accepted there keeps
  // to it): only that thread runs its handlers one at a time.
  if (auto* e = ex.target<asio::io_context::executor_type>()) {
    return e->running_in_this_thread() || (anyIoThread && OnIoThreadOf(e->context()));
  }
  // Other executors cannot say; none of the kernel's sockets use one.
  return true;
}

void StrandBreach(const char* what) {
  std::fprintf(stderr, "netio: %s awaited outside the socket's strand\n", what);
  std::abort();
}

}  // namespace zelk::netio::detail
