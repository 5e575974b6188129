/*
 * Carries TCP connections and UDP packets as streams that an AnyTLS client opens over pooled TLS
 * connections. NewAnyTLS checks the security options once, builds the adapter and gives the client
 * a dial function that it calls for a new TLS connection. DialContext then asks the client for a
 * stream to the target, while ListenPacketContext asks for one to a marker address and runs UDP
 * over it.
 */
#include "kernel/adapter/outbound/anytls/anytls.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/transport/anytls/client.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/uot/conn.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::outbound {
namespace {

// The TLS of every carrier: the certificate keys, ALPN and at most one look-alike layer.
Result<vmess::TLSConfig> TLSSettings(const AnyTLSOption& o) {
  vmess::TLSConfig c;
  // The name for TLS is the configured SNI, or the server's own host when that is empty.
  c.Host = o.SNI.empty() ? o.Server : o.SNI;
  c.SkipCertVerify = o.SkipCertVerify;
  c.NameCertVerify = o.NameCertVerify;
  c.FingerPrint = o.Fingerprint;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ClientFingerprint = o.ClientFingerprint;
  c.NextProtos = o.ALPN;
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(std::move(ech.error()));
  c.ECH = std::move(*ech);
  // Each Parse result has two levels: a failure means the options are invalid, while a success
  // holding nothing means the layer is not in use. Both must be checked.
  auto stls = o.ShadowTLSOpts.Parse();
  if (!stls) return Fail(std::move(stls.error()));
  if (*stls) c.ShadowTLS = vmess::ShadowTLSConfig{(*stls)->Password, (*stls)->Version};
  auto rtls = o.RestlsOpts.Parse(o.SNI, o.ClientFingerprint);
  if (!rtls) return Fail(std::move(rtls.error()));
  if (*rtls) {
    auto r = restls::NewRestlsConfig((*rtls)->ServerName, (*rtls)->Password, (*rtls)->VersionHint, (*rtls)->Script,
                                     (*rtls)->ClientFingerprint);
    if (!r) return Fail(std::move(r.error()));
    c.Restls = std::move(*r);
  }
  auto jls = o.JLSOpts.Parse();
  if (!jls) return Fail(std::move(jls.error()));
  if (*jls) c.JLS = jls::Config{jls::User{(*jls)->Username, (*jls)->Password}};
  // Counted after each layer has parsed, so the message can name the conflict: with ShadowTLS and
  // JLS set it ends in "ShadowTLS, JLS". None or one passes.
  std::vector<std::string> modes;
  if (c.ShadowTLS) modes.emplace_back("ShadowTLS");
  if (c.Restls) modes.emplace_back("Restls");
  if (c.JLS) modes.emplace_back("JLS");
  if (modes.size() > 1) return Failf("security modes are mutually exclusive: {}", fmt::join(modes, ", "));
  return c;
}

// The parameters are taken by value because the coroutine may still be suspended after its
// caller's own copies are gone.
netio::Task<Result<netio::ConnPtr>> DialTLS(std::shared_ptr<api::Dialer> dialer, std::string addr,
                                            std::shared_ptr<const vmess::TLSConfig> tls, Context ctx) {
  auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!raw) co_return Fail(std::move(raw.error()));
  auto secured = co_await vmess::StreamTLSConn(std::move(ctx), *raw, *tls);
  // The handshake was given a copy of the pointer, so the raw connection is still held here and
  // has to be closed when it fails.
  if (!secured) {
    (void)(*raw)->Close();
    co_return Fail(std::move(secured.error()));
  }
  co_return std::move(*secured);
}

}  // namespace

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

AnyTLS::~AnyTLS() { (void)Close(); }

// client_ is empty until NewAnyTLS sets it, so closing an adapter that has none succeeds. The
// destructor calls this as well, so an adapter closed by hand closes its client twice.
Result<void> AnyTLS::Close() { return client_ ? client_->Close() : Result<void>{}; }

api::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<Result<api::ConnPtr>> AnyTLS::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await client_->CreateProxy(std::move(ctx), serializesSocksAddr(*metadata));
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> AnyTLS::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // The packet stream needs an IP address as its destination, so a host name is resolved first.
  // ctx is copied here because CreateProxy still needs it.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto destination = metadata->UDPAddr();
  // Used when the metadata offers no UDP address but does have an IP: the address is put together
  // from that IP and the port.
  if (!destination && metadata->DstIP) destination = netio::Addr::FromIP("udp", *metadata->DstIP, metadata->DstPort);
  if (!destination) co_return Fail(Error("can't resolve ip: no destination address"));
  // The stream is opened to a reserved host name that tells the far end to expect UDP over TCP.
  // Port 0 is a filler, as the real destination goes to NewClientConn.
  auto marker = socks5::ParseAddr(std::string(uot::MarkerHost(uot::kVersion2)) + ":0");
  auto c = co_await client_->CreateProxy(std::move(ctx), std::vector<std::byte>(marker->begin(), marker->end()));
  if (!c) co_return Fail(std::move(c.error()));
  auto pc = uot::NewClientConn(std::move(*c), uot::kVersion2, std::move(*destination));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  // Invalid options are reported here, before an adapter or a pool exists.
  auto tls = TLSSettings(option);
  if (!tls) return Fail(std::move(tls.error()));
  const std::string addr = netio::JoinHostPort(option.Server, std::to_string(option.Port));
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::AnyTLS, option.UDP);
  // The adapter comes first because its constructor makes dialer_, which the dial function below
  // captures. option is copied, not moved, since the pool settings and password are still read
  // from it.
  auto a = std::make_shared<AnyTLS>(std::move(base), option);
  // Both idle intervals are configured in whole seconds.
  anytls::PoolOptions pool{option.ClientMetadata, std::chrono::seconds(option.IdleSessionCheckInterval),
                           std::chrono::seconds(option.IdleSessionTimeout), option.MinIdleSession, option.DisableReuse};
  // The pool may outlive the adapter while streams are open: its dial holds what it needs.
  a->client_ = std::make_unique<anytls::Client>(
      option.Password,
      [dialer = a->dialer_, addr, tls = std::make_shared<const vmess::TLSConfig>(std::move(*tls))](Context ctx) {
        // All dials share one read-only TLS configuration, and passing copies lets a dial in
        // progress go on without this function object.
        return DialTLS(dialer, addr, tls, std::move(ctx));
      },
      std::move(pool));
  return a;
}

}  // namespace zelk::outbound
