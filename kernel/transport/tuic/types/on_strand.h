// Running a piece of work on a connection's strand and awaiting it from another one. Only
// the implementation files of the TUIC packages include this (it pulls in co_spawn).
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {

// Awaits `task` run on `strand`; the caller resumes on its own executor.
template <class T>
netio::Task<T> OnStrand(const boost::asio::any_io_executor& strand, netio::Task<T> task) {
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}
inline netio::Task<void> OnStrandVoid(const boost::asio::any_io_executor& strand, netio::Task<void> task) {
  co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

// Starts `task` on `strand` without waiting for it.
inline void Detach(const boost::asio::any_io_executor& strand, netio::Task<void> task) {
  boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
}

// Ends the connection with an application error on its strand.
inline void CloseOn(QuicLive live, uint64_t code, std::string reason) {
  auto strand = live.strand;
  boost::asio::post(strand, [conn = std::move(live.conn), code, reason = std::move(reason)] {
    (void)conn->CloseWithError(code, reason);
  });
}

}  // namespace zelk::tuic::types
