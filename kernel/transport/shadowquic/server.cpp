/*
 * Accepts QUIC connections and serves each stream by its first byte: a TCP target goes to the TCP
 * handler, a UDP association loops over its packets, and an extension request is answered on the
 * spot. The accept loop starts one detached task per connection, which in turn starts one per
 * stream; they share the connection's state and the constant options. The TLS settings and the
 * optional gate around the socket must be ready before the listener starts, because it is built on
 * both.
 */
#include "kernel/transport/shadowquic/server.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/shadowquic/jls.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::shadowquic {
namespace {

namespace asio = boost::asio;
namespace types = tuic::types;
using OptionPtr = std::shared_ptr<const ServerOption>;

// One packet of an association; replies go back on it, labelled with their source.
class ServerUDPPacket final : public api::UDPPacketInAddr {
 public:
  // Shares ownership of the association, so a reply can still be written through it when the loop
  // that read the packet has ended.
  ServerUDPPacket(std::shared_ptr<Association> assoc, ReceivedPacket packet, netio::Addr source)
      : assoc_(std::move(assoc)), packet_(std::move(packet)), source_(std::move(source)) {}
  std::span<const std::byte> Data() const override { return packet_.Data(); }
  void Drop() override {
    // Swapping with an empty vector gives the memory back, which clear() need not do. The offset
    // is reset with it so that it does not point past the empty buffer. Spans taken from Data()
    // earlier are invalid afterwards.
    std::vector<uint8_t>().swap(packet_.buf);
    packet_.offset = 0;
  }
  netio::Addr LocalAddr() const override { return source_; }
  netio::Addr InAddr() const override { return assoc_->LocalAddr(); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    co_return co_await assoc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<Association> assoc_;
  ReceivedPacket packet_;
  const netio::Addr source_;
};

// Takes the connection by value to keep it alive across the write. The write's result is ignored
// because the stream is closed in either case.
netio::Task<void> Answer(netio::ConnPtr conn, Bytes answer) {
  (void)co_await conn->Write(answer);
  (void)conn->CloseWrite();
  (void)conn->Close();
}

netio::Task<void> HandleBrutal(std::shared_ptr<ConnState> state, OptionPtr option, netio::ConnPtr conn) {
  auto frame = co_await ReadBrutalFrame(*conn);
  if (!frame) co_return (void) conn->Close();
  // The result has two layers: an error refuses the negotiation and closes the stream without an
  // answer, an empty optional selects BBR, and a value is the Brutal rate.
  auto choice = BrutalChoice(*option, frame->rate);
  if (!choice) co_return (void) conn->Close();
  auto& c = *state->Live().conn;
  if (*choice) {
    c.SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(**choice)));
  } else {
    quic::congestion::SetCongestionController(c, "bbr", option->CWND, option->BBRProfile);
  }
  // Reports the server's own ReceiveBPS, not the rate just chosen for sending; the flag tells the
  // client that BBR was taken instead of a rate. The controller is already in place when this
  // answer leaves.
  co_await Answer(conn, EncodeBrutalResponse(option->ReceiveBPS, *choice ? 0 : kBrutalFlagBBR));
}

netio::Task<void> HandleExtension(std::shared_ptr<ConnState> state, OptionPtr option, netio::ConnPtr conn) {
  auto opcode = co_await ReadExtensionOpcode(*conn);
  if (!opcode) co_return (void) conn->Close();
  switch (*opcode) {
    case kExtensionConnStats: {
      auto sub = co_await ReadByte(*conn);
      if (!sub) co_return (void) conn->Close();
      // Only sub-command 0 yields statistics; another value gets an error result with reason 0.
      if (*sub != 0) co_return co_await Answer(conn, EncodeErrorResult(0, ""));
      const ConnStats s = ConnectionStats(*state->Live().conn);
      co_return co_await Answer(conn, EncodeConnStatsResult(s.lost, s.sent, s.mtu, s.rtt_ms));
    }
    case kExtensionReserved: {
      // The extra byte is consumed before the refusal, and a stream that ends without it gets no
      // answer.
      if (!co_await ReadByte(*conn)) co_return (void) conn->Close();
      co_return co_await Answer(conn, EncodeErrorResult(0, ""));
    }
    case kExtensionBrutal:
      co_return co_await HandleBrutal(std::move(state), std::move(option), std::move(conn));
    default:
      // The layout behind an unknown opcode is not known, so the answer goes out without reading
      // further.
      co_return co_await Answer(conn, EncodeErrorResult(0, ""));
  }
}

// Hands the association's packets over in order, each with the association's own source
// address, so that the tunnel keeps one session per association.
netio::Task<void> HandleAssociation(std::shared_ptr<Association> assoc, OptionPtr option, Additions additions) {
  const netio::Addr remote = assoc->Parent()->Live().conn->RemoteAddr();
  // A number of its own, not the object's address: a later association may be made where an
  // ended one was, and must not meet the ended one's session in the tunnel.
  static std::atomic<uint64_t> next{1};
  // The counter is shared by all connections, hence atomic. The first association is labelled
  // "shadowquic-0x1", and the client's port is kept beside the label.
  const netio::Addr source =
      netio::Addr::FromFqdn("shadowquic", fmt::format("shadowquic-{:#x}", next.fetch_add(1)), remote.port);
  for (;;) {
    auto packet = co_await assoc->ReadPacket();
    if (!packet) co_return;
    // Copied out beforehand because the packet is moved within the call below, where the order in
    // which arguments are evaluated is not fixed.
    socks5::Addr target = packet->socksAddr;
    (void)option->HandleUdpFn(std::move(target), std::make_shared<ServerUDPPacket>(assoc, std::move(*packet), source),
                              additions);
  }
}

netio::Task<void> HandleStream(std::shared_ptr<ConnState> state, OptionPtr option, Additions additions,
                               std::shared_ptr<quic::Stream> stream) {
  auto conn = NewStreamConn(state->Live(), std::move(stream));
  auto command = co_await ReadByte(*conn);
  if (!command) co_return (void) conn->Close();
  switch (*command) {
    case kCommandConnect: {
      auto target = co_await ReadAddr(*conn);
      if (!target || !option->HandleTcpFn) co_return (void) conn->Close();
      // The connection is not moved into the handler, so it can still be closed here when the
      // handler declines it. When it accepts, this task ends and leaves the stream open.
      if (!option->HandleTcpFn(conn, std::move(*target), std::move(additions))) (void)conn->Close();
      co_return;
    }
    case kCommandAssociateDatagram:
    case kCommandAssociateStream: {
      // The address has no effect on the association, but it must be read to get past it on the
      // stream.
      auto ignored = co_await ReadAddr(*conn);
      if (!ignored || !option->HandleUdpFn) co_return (void) conn->Close();
      auto assoc = Association::New(state, std::move(conn), *command == kCommandAssociateStream);
      co_return co_await HandleAssociation(std::move(assoc), std::move(option), std::move(additions));
    }
    case kCommandExtension:
      co_return co_await HandleExtension(std::move(state), std::move(option), std::move(conn));
    default:
      co_return (void) conn->Close();
  }
}

netio::Task<void> HandleConnection(std::shared_ptr<ConnState> state, OptionPtr option) {
  Additions additions;
  // The user is looked up once per connection, and its streams all receive the same additions. An
  // empty name adds nothing.
  if (std::string user = ProvenUser(option->Users, *state->Live().conn); !user.empty()) {
    additions.push_back(types::WithInUser(std::move(user)));
  }
  for (;;) {
    auto s = co_await state->Live().conn->AcceptStream(true);
    if (!s) break;
    // Each stream runs in its own task, so a slow one does not hold up the next accept. The
    // additions are copied because the stream's handler moves its own set away.
    types::Detach(state->Live().strand, HandleStream(state, option, additions, std::move(*s)));
  }
  // Reached only when accepting fails, so the state is ended once no further streams can arrive.
  state->End();
}

}  // namespace

Error ErrBrutalNegotiationFailed() { return Error("shadowquic: brutal negotiation failed"); }

// The order of the checks matters. With IgnoreClientBandwidth set, a zero ReceiveBPS gives BBR
// whatever the client asks, while a nonzero one still needs a nonzero client rate and fails
// without it. Otherwise the client's rate is capped by SendBPS, where 0 means no cap: 100 against
// a SendBPS of 40 gives 40, against 0 it stays 100. A client rate of 0 ends in BBR.
Result<std::optional<uint64_t>> BrutalChoice(const ServerOption& o, uint64_t client_rate) {
  if (o.ReceiveBPS != 0 && o.IgnoreClientBandwidth && client_rate == 0) return Fail(ErrBrutalNegotiationFailed());
  if (o.ReceiveBPS == 0 && o.IgnoreClientBandwidth) return std::optional<uint64_t>();
  if (client_rate != 0) {
    uint64_t rate = client_rate;
    if (o.SendBPS != 0 && o.SendBPS < rate) rate = o.SendBPS;
    return std::optional<uint64_t>(rate);
  }
  return std::optional<uint64_t>();
}

Server::Server(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Listener> listener)
    : option_(std::move(option)), listener_(std::move(listener)) {}

Server::~Server() { (void)Close(); }

netio::Task<Result<std::shared_ptr<Server>>> Server::New(ServerOption option, netio::PacketConnPtr pc) {
  // Works on a copy, so the caller's TLS configuration is not changed when the users are added to
  // it.
  auto tls = std::make_shared<tls::ServerConfig>(option.TLSConfig ? *option.TLSConfig : tls::ServerConfig{});
  ServeJLS(*tls, option.Users);
  option.TLSConfig = tls;
  // Wrapping the socket before Listen makes the listener do its reading and writing through the
  // gate.
  if (option.Upstream)
    pc = std::make_shared<JLSGate>(std::move(pc), option.Users, option.Upstream, option.UpstreamRateLimit);
  auto listener = co_await quic::Listener::Listen(std::move(pc), tls, option.QUICConfig);
  if (!listener) co_return Fail(listener.error());
  // The options are moved only now, since the gate and the listener were built from them above.
  co_return std::make_shared<Server>(std::make_shared<const ServerOption>(std::move(option)), std::move(*listener));
}

netio::Task<Result<void>> Server::Serve() {
  // Local copies keep the options and the listener alive if the Server is destroyed while this
  // loop waits in Accept.
  auto option = option_;
  auto listener = listener_;
  auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return Fail(conn.error());
    // Sets the configured controller as the starting point; a later Brutal negotiation on the
    // connection replaces it.
    quic::congestion::SetCongestionController(**conn, option->CongestionController, option->CWND, option->BBRProfile);
    auto state = ConnState::Start(QuicLive{*conn, strand});
    types::Detach(strand, HandleConnection(std::move(state), option));
  }
}

Result<void> Server::Close() { return listener_ ? listener_->Close() : Result<void>{}; }

netio::Addr Server::Addr() const { return listener_->Addr(); }

}  // namespace zelk::shadowquic
