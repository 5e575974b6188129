#include "kernel/transport/tuic/common/dial_quic.h"

#include "kernel/common/net/context.h"
#include "kernel/component/dialer/dialer.h"

namespace zelk::tuic::common {

namespace {

// A QUIC client connection dressed as a stream connection, so that the kernel dialer can race
// QUIC attempts like TCP ones. It only travels from an attempt to DialQuic: reading, writing
// and deadlines are faults of the caller.
class QuicNetConn final : public netio::Conn {
 public:
  QuicNetConn(std::shared_ptr<quic::Connection> conn, netio::PacketConnPtr pc)
      : conn_(std::move(conn)), pc_(std::move(pc)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Fail(Error("should not call Read on quicNetConn", ErrorKind::kUnsupported));
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override {
    co_return Fail(Error("should not call Write on quicNetConn", ErrorKind::kUnsupported));
  }
  Result<void> SetDeadline(TimePoint) override {
    return Fail(Error("should not call SetDeadline on quicNetConn", ErrorKind::kUnsupported));
  }
  Result<void> SetReadDeadline(TimePoint) override {
    return Fail(Error("should not call SetReadDeadline on quicNetConn", ErrorKind::kUnsupported));
  }
  Result<void> SetWriteDeadline(TimePoint) override {
    return Fail(Error("should not call SetWriteDeadline on quicNetConn", ErrorKind::kUnsupported));
  }
  // Closes the connection with application error 0, then the socket; the connection's result.
  Result<void> Close() override {
    auto r = conn_->CloseWithError(0, "");
    (void)pc_->Close();
    return r;
  }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  const std::shared_ptr<quic::Connection>& Connection() const { return conn_; }
  const netio::PacketConnPtr& Socket() const { return pc_; }

 private:
  std::shared_ptr<quic::Connection> conn_;
  netio::PacketConnPtr pc_;
};

struct Attempt {
  std::shared_ptr<PacketDialer> packet_dialer;
  std::shared_ptr<const ca::TLSConfig> tls;
  quic::Config config;
};

netio::Task<Result<netio::ConnPtr>> DialOne(std::shared_ptr<Attempt> a, Context ctx, std::string address) {
  auto remote = netio::ParseAddrPort("udp", address);
  if (!remote || !remote->ip) co_return Fail(Errorf("quic: bad address {:?}", address));
  auto pc = co_await a->packet_dialer->ListenPacket(ctx, "udp", "", api::AddrPort{remote->ip, remote->port});
  if (!pc) co_return Fail(pc.error());
  // The context's end stops the handshake: closing the socket ends the connection at once.
  // The end is awaited, so the socket never goes with the thread that ended the context.
  auto done = net::SetupContextForConn(ctx, *pc);
  auto conn = co_await quic::Dial(*pc, *remote, a->tls, a->config);
  (void)co_await done();
  if (!conn) {
    (void)(*pc)->Close();
    if (ctx.Done()) co_return Fail(ctx.Err().value_or(conn.error()));
    co_return Fail(conn.error());
  }
  if (ctx.Done()) {
    (void)(*conn)->CloseWithError(0, "");
    (void)(*pc)->Close();
    co_return Fail(ctx.Err().value_or(Error("context ended")));
  }
  co_return std::make_shared<QuicNetConn>(*conn, *pc);
}

}  // namespace

netio::Task<Result<DialedQuic>> DialQuic(Context ctx, std::string address, std::vector<dialer::Option> options,
                                         std::shared_ptr<PacketDialer> packet_dialer,
                                         std::shared_ptr<const ca::TLSConfig> tls, quic::Config config,
                                         DialQuicOption option) {
  if (option.ConnectionIDLength) config.connection_id_length = option.ConnectionIDLength;
  auto attempt = std::make_shared<Attempt>(Attempt{std::move(packet_dialer), std::move(tls), std::move(config)});
  options.push_back(dialer::WithNetDialer(dialer::NetDialerFunc([attempt](Context c, std::string, std::string addr) {
    return DialOne(attempt, std::move(c), std::move(addr));
  })));
  auto d = dialer::NewDialer(std::move(options));
  auto conn = co_await d.DialContext(std::move(ctx), "udp", std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto* q = dynamic_cast<QuicNetConn*>(conn->get());
  if (!q) co_return Fail(Error("quic: the dialer returned a connection of another kind", ErrorKind::kFault));
  co_return DialedQuic{q->Socket(), q->Connection()};
}

}  // namespace zelk::tuic::common
