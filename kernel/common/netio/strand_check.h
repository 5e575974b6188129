// A debug check that socket operations run on the socket's strand, or on the thread whose own
// executor it has (a connection accepted there): its own state (timers, pending flags, the
// descriptor) is touched without locks there. On in every build without
// NDEBUG (the sanitizer builds too); a breach aborts with the operation's name.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zelk::netio::detail {

// True when the calling thread is inside ex: a strand, or the one thread running its
// io_context. With `anyIoThread`, a runtime's plain executor also counts on every I/O thread of
// its runtime (the listeners read their UDP sockets from tasks elsewhere).
bool RunningIn(const boost::asio::any_io_executor& ex, bool anyIoThread = false);
[[noreturn]] void StrandBreach(const char* what);

}  // namespace zelk::netio::detail

#ifndef NDEBUG
#define ZELK_ASSERT_ON_STRAND(executor, what) \
  (::zelk::netio::detail::RunningIn(executor) ? (void)0 : ::zelk::netio::detail::StrandBreach(what))
#define ZELK_ASSERT_ON_RUNTIME_OF(executor, what) \
  (::zelk::netio::detail::RunningIn(executor, true) ? (void)0 : ::zelk::netio::detail::StrandBreach(what))
#else
#define ZELK_ASSERT_ON_STRAND(executor, what) ((void)0)
#define ZELK_ASSERT_ON_RUNTIME_OF(executor, what) ((void)0)
#endif
