#include "kernel/transport/masque/l4_client.h"

#include "kernel/common/net/deadline/deadline.h"

namespace zelk::masque {
namespace {

// One CONNECT's request stream as a connection. Its reads take deadlines through the deadline
// wrapper; the stream itself has none.
class L4StreamConn final : public netio::Conn {
 public:
  L4StreamConn(std::shared_ptr<quic::http3::RequestStream> stream, std::shared_ptr<quic::http3::Client> client)
      : stream_(std::move(stream)), client_(std::move(client)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return stream_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (auto w = co_await stream_->Write(p); !w) co_return Fail(w.error());
    co_return p.size();
  }
  // Stops reading, then ends the sending side.
  Result<void> Close() override {
    stream_->CancelRead(0);
    return stream_->CloseWrite();
  }
  Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return client_->Conn().LocalAddr(); }
  netio::Addr RemoteAddr() const override { return client_->Conn().RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }
  Result<void> SetWriteDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }

 private:
  std::shared_ptr<quic::http3::RequestStream> stream_;
  std::shared_ptr<quic::http3::Client> client_;
};

}  // namespace

netio::Task<Result<std::shared_ptr<quic::http3::Client>>> L4Client::dialConn(Context ctx) {
  auto guard = co_await ScopedLock(runLock_);
  if (clientConn_) co_return clientConn_;
  if (auto e = runCtx_.Err()) co_return Fail(*e);
  ++dials_;
  auto conn = co_await dial_(ctx);
  if (!conn) co_return Fail(conn.error());
  auto client = co_await quic::http3::Client::New(*conn);
  if (!client) co_return Fail(client.error());
  clientConn_ = *client;
  co_return clientConn_;
}

netio::Task<void> L4Client::closeConn(std::shared_ptr<quic::http3::Client> which) {
  std::shared_ptr<quic::http3::Client> closing;
  {
    auto guard = co_await ScopedLock(runLock_);
    closing = which ? which : clientConn_;
    if (closing == clientConn_) clientConn_.reset();
  }
  if (closing) (void)closing->Conn().CloseWithError(0, "client closed");
}

netio::Task<Result<netio::ConnPtr>> L4Client::DialContext(Context ctx, std::string, std::string address) {
  auto client = co_await dialConn(ctx);
  if (!client) co_return Fail(client.error());
  quic::http3::Request req;
  req.method = "CONNECT";
  req.authority = address;
  auto rs = co_await (*client)->OpenRequest(std::move(req));
  if (!rs) {
    co_await closeConn(*client);
    co_return Fail(rs.error());
  }
  auto resp = co_await (*rs)->ReadResponse();
  if (!resp) co_return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    (*rs)->Cancel(0x100);
    co_return Failf("CONNECT rejected with status {}", resp->status);
  }
  co_return deadline::NewConn(std::make_shared<L4StreamConn>(std::move(*rs), std::move(*client)));
}

netio::Task<void> L4Client::Close() { co_await closeConn(nullptr); }

}  // namespace zelk::masque
