#include "kernel/transport/tuic/v4/server_handler.h"

#include <openssl/crypto.h>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/tuic/types/auth_gate.h"
#include "kernel/transport/tuic/types/server_side.h"
#include "kernel/transport/tuic/v4/packet_conn.h"

namespace zelk::tuic::v4 {
namespace {

using types::QuicLive;

// The relay's side of a Connect stream: its writes wait until the server's Response is on the
// stream. With fast open the client's first bytes come with the request, so a quick target
// could otherwise answer before the Response and the client would read its bytes as one.
class ResponseFirstConn final : public net::WrappedConn {
 public:
  explicit ResponseFirstConn(netio::ConnPtr conn) : WrappedConn(std::move(conn)) {}

  // The Response is written (or the stream closed): writes go ahead.
  void Release() { responded_->Close(); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (!responded_->Closed() && !co_await responded_->Wait()) co_return Fail(ErrCanceled());
    co_return co_await conn_->Write(p);
  }

 private:
  std::shared_ptr<notify::Signal> responded_ = notify::Signal::Make();
};

class Handler final : public types::ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, QuicLive live, std::string uuid)
      : option_(std::move(option)),
        live_(live),
        udp_(std::move(live), std::move(uuid), option_->MaxUdpRelayPacketSize) {}

  bool AuthOk() const override { return auth_.Ok(); }
  void HandleTimeout() override {
    auth_.Decide(false, *live_.conn, types::kCloseAuthenticationTimeout, "AuthenticationTimeout", [] {});
  }

  // Only packets come by datagram here; anything else is refused.
  netio::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    ByteReader r(std::as_bytes(std::span(datagram)));
    auto p = v4::ReadPacket(r);
    if (!p) co_return Fail(p.error());
    co_await ParsePacket(std::move(*p), types::UdpRelayMode::Datagram);
    co_return Result<void>{};
  }

  netio::Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedReader> reader) override {
    auto head = co_await ReadCommandHead(*reader);
    if (!head) co_return Fail(head.error());
    co_return co_await types::ServeUniCommand(*head, std::move(reader), this);
  }

  netio::Task<Result<void>> HandleStream(net::BufferedConnPtr conn) override {
    auto c = co_await ReadConnect(*conn->Reader());
    if (!c) co_return Fail(c.error());
    if (!co_await auth_.Wait()) {
      (void)conn->Close();
      co_return Result<void>{};
    }
    auto relay = std::make_shared<ResponseFirstConn>(conn);
    auto handed = option_->HandleTcpFn(relay, c->ADDR.SocksAddr(), {});
    std::vector<std::byte> bytes;
    Response{handed ? Response::Succeeded : Response::Failed}.WriteTo(bytes);
    auto w = co_await conn->Write(bytes);
    if (!handed || !w) (void)conn->Close();
    relay->Release();
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  // The commands of a unidirectional stream (types::ServeUniCommand).
  Result<void> Authenticated(const Authenticate& a) {
    bool ok = false;
    for (const auto& t : option_->Tokens) {
      if (CRYPTO_memcmp(t.data(), a.TKN.data(), t.size()) == 0) {
        ok = true;
        break;
      }
    }
    auth_.Decide(ok, *live_.conn, types::kCloseAuthenticationFailed, "AuthenticationFailed", [] {});
    return {};
  }

  netio::Task<void> ParsePacket(Packet p, types::UdpRelayMode mode) {
    if (!co_await auth_.Wait()) co_return;
    auto in = udp_.Open(p.ASSOC_ID);
    if (!in) co_return;
    (void)option_->HandleUdpFn(p.ADDR.SocksAddr(), udp_.Received(p.ASSOC_ID, *in, mode, std::move(p.DATA)), {});
  }

  void Dissociate(uint32_t assoc) { udp_.Dissociate(assoc); }

 private:
  const std::shared_ptr<const ServerOption> option_;
  const QuicLive live_;
  types::AuthGate auth_;
  types::ServerAssociations<QuicStreamPacketConn, PacketConnOptions> udp_;
};

}  // namespace

std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, QuicLive live,
                                                       std::string uuid) {
  return std::make_shared<Handler>(std::move(option), std::move(live), std::move(uuid));
}

}  // namespace zelk::tuic::v4
