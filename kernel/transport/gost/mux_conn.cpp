/*
 * Opens a single smux client stream over a carrier connection and presents it as an ordinary
 * connection, whose close also ends the session beneath it.
 */
#include "kernel/transport/gost/mux_conn.h"

namespace zelk::gost {
namespace {
constexpr uint32_t kFirstStreamId = 3;
}  // namespace

Result<void> MuxConn::Close() {
  auto r = conn_->Close();
  // Runs even when the stream's close failed, whose error then takes precedence over the
  // session's.
  session_->Close();
  if (!r) return r;
  if (auto e = session_->Err(); e && e->Kind() != ErrorKind::kClosed && e->Kind() != ErrorKind::kEof) {
    // The session ended on its own error before this close.
    return Fail(std::move(*e));
  }
  return {};
}

Result<netio::ConnPtr> NewMuxConn(netio::ConnPtr conn, boost::asio::any_io_executor executor) {
  auto session = mux::StartSessionFrom(std::move(conn), mux::Framing::kSmux, mux::Role::kClient, std::move(executor),
                                       kFirstStreamId);
  auto stream = session->Open();
  if (!stream) {
    // The session took over the carrier.
    session->Close();
    return Fail(std::move(stream.error()));
  }
  return netio::ConnPtr(std::make_shared<MuxConn>(std::move(*stream), std::move(session)));
}

}  // namespace zelk::gost
