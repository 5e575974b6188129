/*
 * Normalises a TUIC option record, derives the QUIC, TLS and client settings from it, and serves
 * TCP and UDP through one pool of clients. NewTuic does the checks and derivations; the
 * constructor then just wires the pool to a dial function that ends in DialServer. A TCP dial goes
 * straight to the pool. UDP uses the pool's packet connections or, with udp-over-stream, a stream
 * to a marker host that carries the packets.
 */
#include "kernel/adapter/outbound/tuic/tuic.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/component/ca/ca.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/tuic/common/dial_quic.h"
#include "kernel/transport/tuic/v4/command.h"
#include "kernel/transport/uot/addr.h"
#include "kernel/transport/uot/conn.h"

namespace zelk::outbound {
namespace {

// The header of a relay packet, the same for both versions, that the datagram frame size leaves
// room for beside the relay size.
constexpr int kPacketOverhead = 27;
// Upper bound for the frame size; less the overhead it leaves 1400 - 27 = 1373 bytes for a relay
// packet.
constexpr int kMaxDatagramFrameSize = 1400;

// The plan, options and dialer come by value so that the coroutine's frame keeps them alive while
// it is suspended.
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialServer(Context ctx, std::shared_ptr<const TuicPlan> plan,
                                                                  std::vector<dialer::Option> options,
                                                                  std::shared_ptr<api::Dialer> dialer) {
  auto dialed = co_await tuic::common::DialQuic(std::move(ctx), plan->addr, std::move(options), std::move(dialer),
                                                plan->tls, plan->quic, {.Early = plan->early});
  if (!dialed) co_return Fail(dialed.error());
  // Installed before the connection is returned, so the pool's clients start on it with the
  // configured controller.
  quic::congestion::SetCongestionController(*dialed->conn, plan->congestion, plan->cwnd, plan->bbr_profile);
  co_return dialed->conn;
}

}  // namespace

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption o) {
  const std::string addr = netio::JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));

  auto tls = std::make_shared<ca::TLSConfig>();
  const std::string sni = !o.SNI.empty() ? o.SNI : o.Server;
  tls->ServerName = sni;
  tls->InsecureSkipVerify = o.SkipCertVerify;
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  std::string verify_name = o.NameCertVerify;
  if (o.DisableSni) {
    // No name in the handshake; the certificate is still checked against it.
    tls->ServerName.clear();
    // An explicit name-cert-verify wins; otherwise the name withheld from the handshake is the one
    // to check.
    if (verify_name.empty()) verify_name = sni;
  }
  auto done = ca::GetTLSConfig(ca::Option{.TLSConfig = tls,
                                          .Fingerprint = o.Fingerprint,
                                          .NameCertVerify = verify_name,
                                          .Certificate = o.Certificate,
                                          .PrivateKey = o.PrivateKey});
  if (!done) return Fail(done.error());

  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  // Negative intervals get the default as well, unlike the settings around it, where just zero
  // counts as unset.
  if (o.HeartbeatInterval < 1) o.HeartbeatInterval = 10000;
  // Only the exact word "quic" selects streams; an empty or unknown mode means datagrams.
  const auto mode = o.UdpRelayMode == "quic" ? tuic::types::UdpRelayMode::Stream : tuic::types::UdpRelayMode::Datagram;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  // An unset frame size is made to fit the relay size: with both unset, 27 + 1252 = 1279.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = kPacketOverhead + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > kMaxDatagramFrameSize) o.MaxDatagramFrameSize = kMaxDatagramFrameSize;
  // The frame size has the last word, so that a packet and its header fit one frame. A frame size
  // of 1200 cuts the default relay size to 1173, and one of 1500 is capped at 1400 and raises it
  // to 1373.
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - kPacketOverhead;

  auto plan = std::make_shared<TuicPlan>();
  plan->tls = *done;
  auto& q = plan->quic;
  // Zero or negative windows fall back to 15 MiB for a stream and 64 MiB for the connection.
  q.stream_window = o.ReceiveWindowConn > 0 ? uint64_t(o.ReceiveWindowConn) : 15728640;
  q.connection_window = o.ReceiveWindow > 0 ? uint64_t(o.ReceiveWindow) : 67108864;
  const int64_t streams = o.MaxOpenStreams;
  // Adds a tenth, rounded up, to the configured count: 100 gives 110, and 5 gives 5 + 14 / 10 = 6.
  q.max_incoming_bidi_streams = q.max_incoming_uni_streams = uint64_t(streams + (streams + 9) / 10);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.keep_alive = std::chrono::milliseconds(o.HeartbeatInterval);
  q.max_datagram_frame_size = uint64_t(o.MaxDatagramFrameSize);
  plan->early = o.ReduceRtt;
  plan->congestion = o.CongestionController;
  plan->cwnd = o.CWND;
  plan->bbr_profile = o.BBRProfile;
  // "ip" changes just where the packets go; the TLS name and the address the adapter reports still
  // come from "server".
  plan->addr = o.Ip.empty() ? addr : netio::JoinHostPort(o.Ip, static_cast<uint16_t>(o.Port));

  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = uot::kVersion1;
  if (o.UDPOverStreamVersion != uot::kVersion1 && o.UDPOverStreamVersion != uot::kVersion2) {
    return Failf("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion);
  }

  // The default of 100 becomes 90 for the client, while other counts pass unchanged, so 95 stays
  // 95. Below 1 it is raised to 1.
  int64_t limit = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams;
  if (limit < 1) limit = 1;
  std::shared_ptr<tuic::v4::ClientOption> v4;
  std::shared_ptr<tuic::v5::ClientOption> v5;
  // A token decides for version 4, and then UUID and password are not used.
  if (!o.Token.empty()) {
    v4 = std::make_shared<tuic::v4::ClientOption>();
    v4->Token = tuic::v4::GenTKN(o.Token);
    v4->UdpRelayMode = mode;
    v4->RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    v4->MaxUdpRelayPacketSize = size_t(o.MaxUdpRelayPacketSize);
    v4->FastOpen = o.FastOpen;
    v4->MaxOpenStreams = limit;
  } else {
    v5 = std::make_shared<tuic::v5::ClientOption>();
    if (auto u = utils::UUID::FromString(o.UUID)) {
      for (size_t i = 0; i < v5->Uuid.size(); ++i) v5->Uuid[i] = std::byte(u->Bytes()[i]);
    }
    v5->Password = o.Password;
    v5->UdpRelayMode = mode;
    // Version 5 has its own payload limit, which may be lower than the size derived above.
    v5->MaxUdpRelayPacketSize = std::min<size_t>(size_t(o.MaxUdpRelayPacketSize), tuic::v5::MaxRelayPayloadV5);
    v5->MaxOpenStreams = limit;
  }

  // UDP is declared supported without an option for it. The base is built while o is still whole,
  // as the return below moves it.
  auto base = BaseOptionOf(o, o.Name, addr, api::AdapterType::Tuic, true);
  base.TFO = o.FastOpen;
  return std::make_shared<Tuic>(std::move(base), std::move(o), std::move(plan), std::move(v4), std::move(v5));
}

Tuic::Tuic(BaseOption base, TuicOption option, std::shared_ptr<const TuicPlan> plan,
           std::shared_ptr<const tuic::v4::ClientOption> v4, std::shared_ptr<const tuic::v5::ClientOption> v5)
    : Base(std::move(base)),
      option_(std::move(option)),
      plan_(std::move(plan)),
      v4_(std::move(v4)),
      v5_(std::move(v5)) {
  dialer_ = option_.NewDialer(DialOptions());
  // The pool may outlive the adapter (its connections keep its clients), so its dial function
  // holds what it needs itself.
  tuic::types::DialFunc dial = [plan = plan_, options = DialOptions(), dialer = dialer_](Context ctx) {
    return DialServer(std::move(ctx), plan, options, dialer);
  };
  // The pointer's type picks the pool's protocol version. One branch runs, so dial is moved from
  // once.
  pool_ = v4_ ? std::make_shared<tuic::PoolClient>(v4_, std::move(dial))
              : std::make_shared<tuic::PoolClient>(v5_, std::move(dial));
}

api::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<Result<api::ConnPtr>> Tuic::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await pool_->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> Tuic::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  if (!option_.UDPOverStream) {
    auto pc = co_await pool_->ListenPacket(std::move(ctx), metadata);
    if (!pc) co_return Fail(std::move(pc.error()));
    co_return NewPacketConn(std::move(*pc), *this);
  }
  // A copy, because the caller's metadata must keep the real destination, which is read from it
  // after the dial.
  auto marker = std::make_shared<api::Metadata>(*metadata);
  marker->Host = std::string(uot::MarkerHost(option_.UDPOverStreamVersion));
  marker->DstIP.reset();
  marker->DstPort = 0;
  auto c = co_await pool_->DialContext(ctx, marker);
  if (!c) co_return Fail(std::move(c.error()));
  auto destination = metadata->UDPAddr();
  // The stream is open by now, so it has to be closed before the error is returned.
  if (!destination) {
    (void)(*c)->Close();
    co_return Fail(Error("can't resolve ip: no destination address"));
  }
  auto pc = uot::NewClientConn(std::move(*c), option_.UDPOverStreamVersion, std::move(*destination));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

}  // namespace zelk::outbound
