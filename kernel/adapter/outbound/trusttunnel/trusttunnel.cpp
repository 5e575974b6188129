/*
 * Maps a TrustTunnel option record onto a pool client and hands out TCP and UDP connections from
 * that pool. NewTrustTunnel fills the TLS record and the client settings, constructs the adapter
 * and runs Init, which adds the dialer and creates the pool; dialling needs that step done. The
 * TLS record is one shared object: adapter, client settings and QUIC dial function all point to
 * it, so what the pool changes in it is seen by them all.
 */
#include "kernel/adapter/outbound/trusttunnel/trusttunnel.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/quicdial/quicdial.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/addr.h"

namespace zelk::outbound {

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption o) {
  const std::string addr = netio::JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  auto tls = std::make_shared<vmess::TLSConfig>();
  tls->Host = o.SNI.empty() ? o.Server : o.SNI;
  tls->SkipCertVerify = o.SkipCertVerify;
  tls->NameCertVerify = o.NameCertVerify;
  tls->NextProtos = o.ALPN;
  tls->FingerPrint = o.Fingerprint;
  tls->Certificate = o.Certificate;
  tls->PrivateKey = o.PrivateKey;
  tls->ClientFingerprint = o.ClientFingerprint;
  // Parsed before anything is built, so a bad ECH option fails the construction and leaves nothing
  // to undo.
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(std::move(ech.error()));
  tls->ECH = std::move(*ech);

  trusttunnel::ClientOptions c;
  c.Server = addr;
  c.Username = o.Username;
  c.Password = o.Password;
  c.TLSConfig = tls;
  c.QUIC = o.QUIC;
  c.QUICCongestionControl = o.CongestionController;
  c.QUICCwnd = o.CWND;
  c.QUICBBRProfile = o.BBRProfile;
  c.HealthCheck = o.HealthCheck;
  c.MaxConnections = o.MaxConnections;
  c.MinStreams = o.MinStreams;
  c.MaxStreams = o.MaxStreams;
  // Reads o, so it has to stay ahead of the move into the constructor.
  auto base = BaseOptionOf(o, o.Name, addr, api::AdapterType::TrustTunnel, o.UDP);
  auto t = std::make_shared<TrustTunnel>(std::move(base), std::move(o), std::move(c));
  if (auto r = t->Init(); !r) return Fail(r.error());
  return t;
}

// tls_ is taken from client_, not from the moved parameter, which relies on client_ being declared
// before it.
TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option, trusttunnel::ClientOptions client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)), tls_(client_.TLSConfig) {}

namespace {

constexpr auto kQuicIdle = std::chrono::seconds(74);

// HTTP/3's QUIC dial, with the TLS record's keys as they stand at each dial (the pool fills an
// empty ALPN list with "h3").
quic::http3::DialConnFunc QuicDial(std::shared_ptr<vmess::TLSConfig> tls, std::string server,
                                   std::vector<dialer::Option> options, std::shared_ptr<api::Dialer> packet_dialer) {
  // Captures are values and shared pointers, as the function is stored in the client settings and
  // runs long after QuicDial has returned.
  return [tls, server, options, packet_dialer](Context ctx) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
    auto keys = quicdial::ClientTLS({tls->Host, tls->SkipCertVerify, tls->FingerPrint, tls->NameCertVerify,
                                     tls->Certificate, tls->PrivateKey, tls->NextProtos});
    if (!keys) co_return Fail(std::move(keys.error()));
    quic::Config config;
    config.version = quic::wire::kVersion1;
    config.idle_timeout = kQuicIdle;
    auto dial = quicdial::NewDial(*keys, tls->ECH, config, options);
    auto dialed = co_await dial(std::move(ctx), server, packet_dialer);
    if (!dialed) co_return Fail(std::move(dialed.error()));
    co_return dialed->conn;
  };
}

}  // namespace

Result<void> TrustTunnel::Init() {
  dialer_ = option_.NewDialer(DialOptions());
  // The dialer, its options and the QUIC dial go into client_ before PoolClient::New, which is
  // given client_ as it stands at that call.
  client_.Dialer = dialer_;
  client_.DialOptions = [options = DialOptions()] { return options; };
  if (client_.QUIC) client_.DialQUIC = QuicDial(tls_, client_.Server, DialOptions(), dialer_);
  auto pool = trusttunnel::PoolClient::New(client_);
  if (!pool) return Fail(pool.error());
  pool_ = std::move(*pool);
  return {};
}

api::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<Result<api::ConnPtr>> TrustTunnel::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await pool_->Dial(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> TrustTunnel::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // Resolving first means that a name that fails to resolve costs no stream of the pool.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = co_await pool_->ListenPacket(std::move(ctx));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

}  // namespace zelk::outbound
