/*
 * Drives a coroutine to its end on the calling thread.
 */
#include "kernel/common/testing/run_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelk::testing {

void RunVoidTask(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr err;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), [&](std::exception_ptr e) { err = e; });
  // Blocks until no work is left, so err is final before it is tested.
  io.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace zelk::testing
