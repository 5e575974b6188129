// A connection that is the one stream of its own smux session: closing it closes the stream,
// then the session and with it the connection beneath.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/mux/session.h"

namespace zelk::gost {

class MuxConn final : public net::WrappedConn {
 public:
  MuxConn(netio::ConnPtr stream, mux::SessionPtr session)
      : WrappedConn(std::move(stream)), session_(std::move(session)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  // The stream's error if any, else the session's.
  Result<void> Close() override;

 private:
  mux::SessionPtr session_;
};

// Starts a client smux session over conn (its tasks on executor; the one stream numbered 3,
// as other smux clients number their first) and opens its one stream. On failure conn is
// closed.
Result<netio::ConnPtr> NewMuxConn(netio::ConnPtr conn, boost::asio::any_io_executor executor);

}  // namespace zelk::gost
