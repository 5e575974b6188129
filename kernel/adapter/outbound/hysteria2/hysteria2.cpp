/*
 * Builds a Hysteria 2 client from a decoded entry and wraps its streams and packet sessions for
 * the kernel. NewHysteria2 validates the options in a fixed order, keeps the derived values in
 * settings_, fills the client's configuration from both and creates the client at the end. With a
 * realm enabled, RealmOf adds the rendezvous settings, whose HTTP requests use the adapter's
 * dialer and whose name lookups go through ProxyServerLookup. Dialing relies on client_ being set,
 * which holds only for adapters returned by NewHysteria2.
 */
#include "kernel/adapter/outbound/hysteria2/hysteria2.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/quicdial/quicdial.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/http/http.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::outbound {

namespace {

// The library's QUIC windows when the options leave them 0: the public client's defaults.
constexpr uint64_t kDefaultStreamWindow = 8 << 20;
constexpr uint64_t kDefaultConnectionWindow = 20 << 20;
// The default applies when the interval starts at 0; any other start is raised to the minimum.
constexpr uint64_t kDefaultHopSeconds = 30, kMinHopSeconds = 5;

// An initial window of 1 MiB with a maximum of 4 MiB gives 4 MiB; the fallback counts only when
// both are 0.
uint64_t WindowOf(uint64_t initial, uint64_t max, uint64_t fallback) {
  // Our QUIC stack keeps one window per stream and connection: the larger one asked for.
  const uint64_t w = std::max(initial, max);
  return w ? w : fallback;
}

}  // namespace

// Translates the realm's keys into the library's options, failing early if its TLS settings can't
// be used. The TLS settings are separate from those of the proxy connection: neither the server
// name nor the ALPN list gets a default here.
Result<hysteria2::RealmOptions> RealmOf(const Hysteria2RealmOption& r, http::DialFunc dial) {
  ca::Option tls;
  tls.TLSConfig = std::make_shared<ca::TLSConfig>();
  tls.TLSConfig->ServerName = r.SNI;
  tls.TLSConfig->InsecureSkipVerify = r.SkipCertVerify;
  tls.TLSConfig->NextProtos = r.ALPN;
  tls.Fingerprint = r.Fingerprint;
  tls.NameCertVerify = r.NameCertVerify;
  tls.Certificate = r.Certificate;
  tls.PrivateKey = r.PrivateKey;
  // Checked once here; each request completes its own copy.
  ca::Option check = tls;
  // Copying the option copies only the pointer to its TLSConfig. Without this fresh object the
  // check would work on the very configuration the requests use later.
  check.TLSConfig = std::make_shared<ca::TLSConfig>(*tls.TLSConfig);
  // Only the error matters; the completed configuration is dropped.
  if (auto c = ca::GetTLSConfig(std::move(check)); !c) return Fail(std::move(c.error()));
  hysteria2::RealmOptions out;
  out.server_url = r.ServerURL;
  out.token = r.Token;
  out.realm_id = r.RealmID;
  out.stun_servers = r.StunServers;
  out.http = {http::WithCAOption(tls), http::WithDialer(std::move(dial))};
  out.lookup = ProxyServerLookup;
  return out;
}

// The hook is loaded on each call, so a resolver installed after the adapter was built is used
// from the next lookup on.
netio::Task<Result<std::vector<netio::IPAddr>>> ProxyServerLookup(Context ctx, std::string host) {
  return resolver::LookupIPWithResolver(std::move(ctx), std::move(host), resolver::ProxyServerResolverHook.Load());
}

// option_ and the base have to be in place before the dialer is made from them.
Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

Hysteria2::~Hysteria2() { (void)Close(); }

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
  const std::string addr = netio::JoinHostPort(option.Server, static_cast<uint16_t>(option.Port));
  auto adapter =
      std::make_shared<Hysteria2>(BaseOptionOf(option, option.Name, addr, api::AdapterType::Hysteria2, true), option);
  // The adapter's own copy, valid for as long as the adapter is.
  const Hysteria2Option& o = adapter->option_;

  std::optional<hysteria2::ObfsOptions> obfs;
  if (!o.Obfs.empty()) {
    // The password is tested before the type, so an unknown type without a password is reported as
    // a missing password.
    if (o.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
    if (o.Obfs == "gecko") {
      // The packet sizes stay empty for now; they are checked and filled in once the other options
      // have passed.
      obfs = hysteria2::ObfsOptions{hysteria2::ObfsOptions::Kind::kGecko, o.ObfsPassword, {}};
    } else if (o.Obfs == "salamander") {
      obfs = hysteria2::ObfsOptions{hysteria2::ObfsOptions::Kind::kSalamander, o.ObfsPassword, {}};
    } else {
      return Failf("unknown obfs type: {}", o.Obfs);
    }
  }

  // The name falls back to the server's, and an empty ALPN list to "h3".
  auto tls =
      quicdial::ClientTLS({o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.NameCertVerify,
                           o.Certificate, o.PrivateKey, o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN});
  if (!tls) return Fail(std::move(tls.error()));
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(std::move(ech.error()));

  Hysteria2Settings& s = adapter->settings_;
  s.udp_mtu = o.UDPMTU > 0 ? static_cast<size_t>(o.UDPMTU) : hysteria2::kDefaultUDPMTU;
  // Unlike in the version 1 adapter, a rate of 0 is no error: without a send rate the connection
  // uses BBR.
  s.up_bps = utils::StringToBps(o.Up);
  s.down_bps = utils::StringToBps(o.Down);
  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return Fail(std::move(ranges.error()));
    ranges->Range([&](uint16_t port) {
      s.hop_ports.push_back(port);
      return true;
    });
  }
  // The interval is read only when there are ports to hop between, so a malformed one is ignored
  // in an entry without ports.
  if (!s.hop_ports.empty()) {
    auto interval = utils::NewUnsignedRange<uint64_t>(o.HopInterval);
    if (!interval) return Fail(std::move(interval.error()));
    // The lower bound is settled first and the upper never falls below it: 3-4 becomes 5 to 5,
    // 3-20 becomes 5 to 20, and 0-40 becomes 30 to 40.
    s.hop_min_seconds = interval->Start() == 0 ? kDefaultHopSeconds : std::max(interval->Start(), kMinHopSeconds);
    s.hop_max_seconds = std::max(interval->End(), s.hop_min_seconds);
  }
  // A missing port is fine as long as a port list can supply one.
  if (o.Port == 0 && s.hop_ports.empty()) return Fail(Error("invalid port"));
  std::optional<hysteria2::RealmOptions> realm;
  if (o.RealmOpts.Enable) {
    // The callback holds its own copy of the dialer rather than the adapter: the adapter owns the
    // client that keeps this callback, and holding it here would tie the two in a cycle.
    auto r = RealmOf(o.RealmOpts, [dialer = adapter->dialer_](Context ctx, std::string network, std::string address) {
      return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
    });
    if (!r) return Fail(std::move(r.error()));
    realm = std::move(*r);
  }

  hysteria2::ClientConfig cc;
  // With no port of its own the client starts at the first of the list: ports 1000-1002 give 1000.
  cc.server = netio::JoinHostPort(o.Server, static_cast<uint16_t>(o.Port != 0 ? o.Port : s.hop_ports.front()));
  cc.auth = o.Password;
  cc.up_bps = s.up_bps;
  cc.down_bps = s.down_bps;
  cc.udp_mtu = s.udp_mtu;
  if (obfs && obfs->kind == hysteria2::ObfsOptions::Kind::kGecko) {
    // Negative sizes are raised to 0 before the cast, which would otherwise turn -1 into a huge
    // number. The test below still refuses them, since the 0 passed in their place might be
    // accepted.
    auto sizes = hysteria2::NewGeckoSizes(static_cast<size_t>(std::max(0, o.ObfsMinPacketSize)),
                                          static_cast<size_t>(std::max(0, o.ObfsMaxPacketSize)));
    if (!sizes || o.ObfsMinPacketSize < 0 || o.ObfsMaxPacketSize < 0) {
      return Fail(Error("gecko: invalid packet size range"));
    }
    obfs->gecko = *sizes;
  }
  // Copied only now, so that the Gecko sizes set just above are included.
  cc.obfs = obfs;
  // Hopping and a realm may both be filled in here; the client refuses the combination when it is
  // created.
  if (!s.hop_ports.empty()) {
    cc.hop = hysteria2::HopOptions{s.hop_ports, std::chrono::seconds(s.hop_min_seconds),
                                   std::chrono::seconds(s.hop_max_seconds)};
  }
  cc.packet_dialer = adapter->dialer_;
  cc.realm = std::move(realm);
  quic::Config qc;
  // A nonzero size announces QUIC datagram support to the server.
  qc.max_datagram_frame_size = 65535;
  qc.stream_window = WindowOf(o.InitialStreamReceiveWindow, o.MaxStreamReceiveWindow, kDefaultStreamWindow);
  qc.connection_window =
      WindowOf(o.InitialConnectionReceiveWindow, o.MaxConnectionReceiveWindow, kDefaultConnectionWindow);
  qc.max_incoming_bidi_streams = 1024;
  // Zero or a negative value leaves the QUIC configuration's own timeout in place.
  if (o.HandshakeTimeout > 0) qc.handshake_timeout = std::chrono::seconds(o.HandshakeTimeout);
  cc.dial_quic = quicdial::NewDial(*tls, *ech, qc, adapter->DialOptions());

  // The values are captured by copy because the callback runs on connections made after this
  // function has returned.
  cc.use_bbr = [cwnd = o.CWND, profile = o.BBRProfile](quic::Connection& conn) {
    quic::congestion::SetCongestionController(conn, "bbr", cwnd, profile);
  };
  auto client = hysteria2::Client::New(std::move(cc));
  // On failure the adapter is destroyed with client_ still null, which Close allows for.
  if (!client) return Fail(std::move(client.error()));
  adapter->client_ = std::move(*client);
  return adapter;
}

netio::Task<Result<api::ConnPtr>> Hysteria2::DialContext(Context ctx, api::MetadataPtr metadata) {
  // The target goes in as one address string, where the version 1 client takes host and port
  // apart.
  auto c = co_await client_->DialTCP(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> Hysteria2::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // The target is resolved before a session is opened, and ctx is kept for the call that follows.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = co_await client_->ListenUDP(std::move(ctx));
  if (!pc) co_return Fail(std::move(pc.error()));
  // A result without an error can still hold a null session, which has to be caught before it is
  // wrapped.
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

api::ProxyInfo Hysteria2::ProxyInfo() const {
  // The base's answer lacks the dialer proxy, which only option_ knows.
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Hysteria2::Close() {
  // There is no client when the build failed or the constructor was used alone; closing then
  // succeeds and does nothing.
  if (!client_) return {};
  return client_->Close("proxy removed");
}

}  // namespace zelk::outbound
