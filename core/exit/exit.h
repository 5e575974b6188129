// How the core process ends: the signal watcher (SIGINT/SIGTERM → bounded clean-up → status
// 0) and the clean-up itself, which shuts the kernel down within 3 s when it is initialised.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::core {

// The kernel's shutdown sequence and the test whether there is anything to shut down; both
// are installed by the life-cycle methods. Until then the core counts as uninitialised.
struct ShutdownHooks {
  std::function<bool()> is_initialized;
  std::function<netio::Task<void>()> shutdown;
};
void SetShutdownHooks(ShutdownHooks hooks);

// Runs the shutdown sequence in a task of its own and waits for it at most `limit`; on a
// time-out writes "[ERROR] core cleanup did not finish before exit" and returns anyway.
netio::Task<void> releaseOnExit(std::chrono::milliseconds limit = std::chrono::seconds(3));

// Takes SIGINT and SIGTERM from now on (a signal that comes before the watch runs on `ex` is
// kept for it, not fatal), then runs releaseOnExit and ends the process with status 0. Called
// before the core answers anything: the UI or the helper may stop a core that has just started.
void watchTermination(const boost::asio::any_io_executor& ex);

// Flushes standard output and ends the process at once, without running static destructors
// while I/O threads still run.
[[noreturn]] void ExitProcess(int status);

}  // namespace zelk::core
