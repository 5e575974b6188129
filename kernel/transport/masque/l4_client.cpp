#include "kernel/transport/masque/l4_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/masque/strand_conn.h"

namespace zelk::masque {
namespace {

namespace asio = boost::asio;

// How long a dial of the shared connection may take.
constexpr auto kDialTime = std::chrono::seconds(30);

// One CONNECT's request stream as a connection, on the strand of its QUIC connection. Its
// reads take deadlines through the deadline wrapper; the stream itself has none.
class L4StreamConn final : public netio::Conn {
 public:
  L4StreamConn(std::shared_ptr<quic::http3::RequestStream> stream, netio::Addr local, netio::Addr remote)
      : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)) {}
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
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }
  Result<void> SetWriteDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }

 private:
  std::shared_ptr<quic::http3::RequestStream> stream_;
  netio::Addr local_, remote_;
};

quic::http3::DialConnFunc Counted(quic::http3::DialConnFunc dial, std::shared_ptr<std::atomic<int>> dials) {
  return [dial = std::move(dial), dials = std::move(dials)](Context ctx) {
    ++*dials;
    return dial(std::move(ctx));
  };
}

}  // namespace

L4Client::L4Client(quic::http3::DialConnFunc dial, Context runCtx)
    : client_(Counted(std::move(dial), dials_), kDialTime, std::move(runCtx)) {}

netio::Task<Result<netio::ConnPtr>> L4Client::DialContext(Context, std::string, std::string address) {
  auto opened = co_await client_.Open(quic::http3::Request{.method = "CONNECT", .authority = std::move(address)});
  if (!opened) co_return Fail(opened.error());
  auto stream = std::move(opened->stream);
  auto resp = co_await asio::co_spawn(opened->strand, stream->ReadResponse(), asio::use_awaitable);
  if (!resp || resp->status < 200 || resp->status > 299) {
    // The stream is let go on its strand.
    asio::post(opened->strand, [stream = std::move(stream), refused = resp.has_value()] {
      if (refused) stream->Cancel(0x100);
    });
    if (!resp) co_return Fail(resp.error());
    co_return Failf("CONNECT rejected with status {}", resp->status);
  }
  auto conn = std::make_shared<L4StreamConn>(std::move(stream), std::move(opened->local), std::move(opened->remote));
  co_return deadline::NewConn(OnStrand(opened->strand, std::move(conn)));
}

}  // namespace zelk::masque
