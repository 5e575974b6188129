/*
 * Checks a tunnel's settings once, then starts the device that carries its traffic when a dial
 * needs one. NewWireGuard turns the option into a device configuration and a stack without opening
 * a socket. DialContext and ListenPacketContext both go through init, which resolves the peers'
 * endpoints, opens the socket and starts a device unless one still runs, and then use the stack.
 * The stack outlives single devices, whereas the device is held weakly and may be replaced. Close
 * can run at the same time as init, so the two agree on closed_ and device_ under device_mu_.
 */
#include "kernel/adapter/outbound/wireguard/wireguard.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/adapter/outbound/wireguard/stack_dial.h"
#include "kernel/api/metadata.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/component/cidr/ip_prefix.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {
namespace {

constexpr int kDefaultMTU = 1408;
// 4 << 20 is 4194304 bytes (4 MiB), requested for each direction; a failed request is ignored and
// the socket is used with the buffers it has.
constexpr int kSocketBuffer = 4 << 20;

// "10.0.0.2" or "10.0.0.2/24" (the host bits stay); `single` is the length of a bare address.
std::optional<wireguard::Prefix> ParsePrefix(std::string text, int single) {
  if (text.find('/') == std::string::npos) text += "/" + std::to_string(single);
  auto p = cidr::ParsePrefix(text);
  if (!p) return std::nullopt;
  return wireguard::Prefix{p->Addr, p->Bits};
}

Result<wireguard::wg::Key> DecodeKey(const std::string& text) {
  auto raw = structure::DecodeBase64(text);
  if (!raw) return Fail(raw.error());
  // The copy below reads exactly 32 bytes, so any other decoded length has to be refused first.
  if (raw->size() != 32) return Failf("wrong key length {}", raw->size());
  wireguard::wg::Key k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// No bytes means "not set" and is no error; three bytes are taken in order. Any other count fails
// with an empty message, because the callers word the error themselves with the count and, where
// there is one, the peer's index.
Result<std::optional<std::array<uint8_t, 3>>> Reserved(const std::vector<uint8_t>& r) {
  if (r.empty()) return std::optional<std::array<uint8_t, 3>>{};
  if (r.size() != 3) return Fail(Error(""));
  return std::optional<std::array<uint8_t, 3>>{std::array<uint8_t, 3>{r[0], r[1], r[2]}};
}

// AmneziaWG's junk and special packets, prefixes and message types (ranges too). The keys
// whose wire meaning this device does not know are refused rather than ignored, since a
// server that expects them would drop every message.
Result<wireguard::Obfuscation> Amnezia(const AmneziaWGOption& a) {
  const bool unknown = !a.J1.empty() || !a.J2.empty() || !a.J3.empty() || a.Itime || !a.HeaderProtectionKey.empty() ||
                       !a.ContentPaddingAddition.empty() || !a.RekeyAfterTime.empty() || !a.RekeyTimeout.empty() ||
                       !a.RejectAfterTime.empty() || !a.KeepaliveTimeout.empty() || !a.MaxHandshakeAttempts.empty() ||
                       a.RandomTrailers || a.DisableCookies;
  if (unknown)
    return Fail(Error("amnezia-wg-option: only jc, jmin, jmax, s1 to s4, h1 to h4 and i1 to i5 are supported"));
  wireguard::Obfuscation o;
  o.jc = a.JC;
  o.jmin = a.JMin;
  o.jmax = a.JMax;
  for (auto [to, from] : {std::pair{&o.s1, a.S1}, {&o.s2, a.S2}, {&o.s3, a.S3}, {&o.s4, a.S4}}) {
    // A negative value would turn into a huge size_t in the cast below.
    if (from < 0) return Fail(Error("amnezia-wg-option: invalid junk or padding sizes"));
    *to = static_cast<size_t>(from);
  }
  uint32_t fallback = 1;
  for (auto [to, text] : {std::pair{&o.h1, &a.H1}, {&o.h2, &a.H2}, {&o.h3, &a.H3}, {&o.h4, &a.H4}}) {
    // The counter advances once per key, set or not, so h1 to h4 are parsed with the fallbacks 1
    // to 4, the numbers of WireGuard's own message types.
    auto r = wireguard::wg::ParseTypeRange(*text, fallback++);
    if (!r) return Fail(std::move(r.error()));
    *to = *r;
  }
  // Empty entries leave no gap: with only i1 and i3 set, i3 becomes the second special packet.
  for (const std::string* text : {&a.I1, &a.I2, &a.I3, &a.I4, &a.I5}) {
    if (text->empty()) continue;
    auto p = wireguard::wg::SpecialPacket::Parse(*text);
    if (!p) return Fail(std::move(p.error()));
    o.special.push_back(std::move(*p));
  }
  // Runs last, when every size, type range and special packet is in place and can be checked
  // together.
  if (auto v = wireguard::wg::Validate(o); !v) return Fail(std::move(v.error()));
  return o;
}

}  // namespace

// The body reads option_, since the parameter has been moved from by then.
WireGuard::WireGuard(BaseOption base, WireGuardOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

// Also runs for an object that NewWireGuard drops on an error, possibly before it has a stack;
// Close allows for that.
WireGuard::~WireGuard() { (void)Close(); }

// The first failing check decides which error the caller sees, so the order of the blocks matters.
// Errors are returned before anything touches the network.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  // The address and the base are derived before the option is moved into the object; from then on
  // only `o`, the object's own copy, may be read.
  const std::string addr = netio::JoinHostPort(option.Server, static_cast<uint16_t>(option.Port));
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::WireGuard, option.UDP);
  // Both are TCP features, and the tunnel's own socket is UDP.
  base.TFO = base.MPTCP = false;
  auto w = std::make_shared<WireGuard>(std::move(base), std::move(option));
  const WireGuardOption& o = w->option_;
  auto& dc = w->device_config_;
  dc.name = o.Name;

  auto topReserved = Reserved(o.Reserved);
  if (!topReserved) return Failf("invalid reserved value, required 3 bytes, got {}", o.Reserved.size());
  dc.reserved = *topReserved;

  if (!o.Ip.empty()) {
    auto p = ParsePrefix(o.Ip, 32);
    if (!p || !p->addr.is_v4()) return Failf("ip address parse error: {}", Errorf("invalid prefix {}", o.Ip));
    w->local_prefixes_.push_back(*p);
  }
  if (!o.Ipv6.empty()) {
    auto p = ParsePrefix(o.Ipv6, 128);
    if (!p || !p->addr.is_v6()) return Failf("ipv6 address parse error: {}", Errorf("invalid prefix {}", o.Ipv6));
    w->local_prefixes_.push_back(*p);
  }
  if (w->local_prefixes_.empty()) return Fail(Error("missing local address"));
  bool anyV4 = false, anyV6 = false;
  // The conditional picks one of the two flags as an lvalue, so each prefix sets the flag of its
  // family.
  for (const auto& p : w->local_prefixes_) (p.addr.is_v4() ? anyV4 : anyV6) = true;

  auto priv = DecodeKey(o.PrivateKey);
  if (!priv) return Failf("decode private key: {}", priv.error());
  dc.privateKey = *priv;

  if (!o.Peers.empty()) {
    // With a peer list, keys, allowed addresses and endpoints come from its entries and not from
    // the top-level fields; the keepalive is still shared by all of them. The list's order is
    // kept, because init matches dc.peers and o.Peers by index.
    for (size_t i = 0; i < o.Peers.size(); ++i) {
      const auto& po = o.Peers[i];
      wireguard::DevicePeer dp;
      auto pub = DecodeKey(po.PublicKey);
      if (!pub) return Failf("decode public key for peer {}: {}", i, pub.error());
      dp.publicKey = *pub;
      if (!po.PreSharedKey.empty()) {
        auto psk = DecodeKey(po.PreSharedKey);
        if (!psk) return Failf("decode pre shared key for peer {}: {}", i, psk.error());
        dp.presharedKey = *psk;
      }
      if (po.AllowedIPs.empty()) return Failf("missing allowed_ips for peer {}", i);
      for (const auto& a : po.AllowedIPs) {
        auto p = ParsePrefix(a, a.find(':') == std::string::npos ? 32 : 128);
        if (!p) return Failf("invalid allowed_ips {} for peer {}", a, i);
        dp.allowedIPs.push_back(*p);
      }
      auto r = Reserved(po.Reserved);
      if (!r) return Failf("invalid reserved value for peer {}, required 3 bytes, got {}", i, po.Reserved.size());
      dp.reserved = *r;
      dp.persistentKeepalive = o.PersistentKeepalive;
      dc.peers.push_back(std::move(dp));
    }
  } else {
    wireguard::DevicePeer dp;
    auto pub = DecodeKey(o.PublicKey);
    if (!pub) return Failf("decode peer public key: {}", pub.error());
    dp.publicKey = *pub;
    if (!o.PreSharedKey.empty()) {
      auto psk = DecodeKey(o.PreSharedKey);
      if (!psk) return Failf("decode pre shared key: {}", psk.error());
      dp.presharedKey = *psk;
    }
    if (anyV4) dp.allowedIPs.push_back({boost::asio::ip::make_address("0.0.0.0"), 0});
    if (anyV6) dp.allowedIPs.push_back({boost::asio::ip::make_address("::"), 0});
    dp.persistentKeepalive = o.PersistentKeepalive;
    dc.peers.push_back(std::move(dp));
  }
  if (o.AmneziaWG) {
    auto a = Amnezia(*o.AmneziaWG);
    if (!a) return Fail(a.error());
    dc.amnezia = *a;
  }

  // Works on a copy, so option_ keeps the spelling it was given.
  wireguard::IPStackOption stack = o.IPStack;
  stack.normalize();
  if (auto v = stack.validate(); !v) return Fail(v.error());
  // Only a positive MTU is checked; zero or less means unset and becomes kDefaultMTU below.
  if (o.MTU > 0) {
    if (auto v = tun::netstack::CheckMTU(static_cast<size_t>(o.MTU)); !v) return Fail(v.error());
  }

  tun::netstack::Options so;
  for (const auto& p : w->local_prefixes_) so.local.push_back({p.addr, p.bits});
  so.mtu = static_cast<size_t>(o.MTU > 0 ? o.MTU : kDefaultMTU);
  // Room for AmneziaWG's transport prefix too, so that a packet is sealed where it lies.
  so.headroom = transport::wireguard::Session::kHeadroom + (dc.amnezia ? dc.amnezia->s4 : 0);
  so.tailroom = transport::wireguard::Session::kTailroom;
  w->stack_ = tun::netstack::Stack::New(so);
  // Name servers inside the tunnel: their queries go out through this outbound.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    // The resolver is kept by the outbound and needs the outbound for its queries; a strong
    // pointer here would form a cycle that keeps both alive.
    auto r = tunneldns::NewResolver(o.Dns, std::weak_ptr<api::ProxyAdapter>(w), anyV6);
    if (!r) {
      w->stack_->Close();
      return Fail(std::move(r.error()));
    }
    w->resolver_ = std::move(*r);
  }
  return w;
}

// Also once the outbound is closed: its closed stack then refuses the dial.
bool WireGuard::deviceRunning() {
  std::lock_guard lock(device_mu_);
  // The pointer is empty before the first start and after the device has gone with its loop; both
  // count as not running.
  auto d = device_.lock();
  return closed_ || (d && !d->Closed());
}

// Makes sure a device runs before the stack is used. The state is checked without init_lock_
// first, so dials over a running device do not queue. After a failure no device is recorded, and
// the next dial tries again from the start.
netio::Task<Result<void>> WireGuard::init(Context ctx) {
  if (deviceRunning()) co_return Result<void>{};
  if (!co_await init_lock_.Lock()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
  notify::AsyncMutex::Guard guard(&init_lock_);
  // Another dial may have started the device while this one waited for the lock; without this
  // second look both would start one.
  if (deviceRunning()) co_return Result<void>{};
  // Endpoints are filled into a copy, so each new device resolves the servers' names afresh.
  auto config = device_config_;
  const auto& o = option_;
  std::optional<api::AddrPort> first;
  for (size_t i = 0; i < config.peers.size(); ++i) {
    // Without a peer list, the server and port come from the option's own WireGuardPeerOption
    // base.
    const auto& po = o.Peers.empty() ? static_cast<const WireGuardPeerOption&>(o) : o.Peers[i];
    auto ep =
        co_await resolveUDPAddr(ctx, "udp", netio::JoinHostPort(po.Server, static_cast<uint16_t>(po.Port)), prefer_);
    if (!ep) {
      if (o.Peers.empty()) co_return Failf("resolve endpoint domain: {}", ep.error());
      co_return Failf("resolve endpoint domain for peer {}: {}", i, ep.error());
    }
    if (ep->ip) ep->ip = api::Unmap(*ep->ip);
    config.peers[i].endpoint = *ep;
    // One socket serves all peers; the dialer is given the first peer's address as its
    // destination.
    if (!first) first = api::AddrPort{ep->ip, ep->port};
  }
  // The socket belongs to the device's strand, where all its reads and writes run.
  auto strand = NewStrandOf(co_await boost::asio::this_coro::executor);
  auto socket = co_await boost::asio::co_spawn(
      strand,
      [dialer = dialer_, ctx, to = first.value_or(api::AddrPort{})]() -> netio::Task<Result<netio::PacketConnPtr>> {
        co_return co_await dialer->ListenPacket(ctx, "udp", "", to);
      },
      boost::asio::use_awaitable);
  if (!socket) co_return Failf("connect to server: {}", socket.error());
  // A burst of the server's messages waits in the socket while the device works through
  // them; the default buffer loses the tail of a window's worth.
  if (auto fd = (*socket)->NativeHandle(); fd.Get() >= 0) {
    const int size = kSocketBuffer;
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  auto device = wireguard::Device::Start(std::move(config), stack_, std::move(*socket), strand);
  devices_started_.fetch_add(1);
  // Taken only after the last co_await, so the mutex is not held across a suspension. Close may
  // have run during those waits and found no device to close; since it sets closed_ under this
  // lock, either it sees device_ or the check below sees closed_.
  std::lock_guard lock(device_mu_);
  if (closed_) device->Close();  // closed meanwhile
  device_ = device;
  co_return Result<void>{};
}

netio::Task<Result<api::ConnPtr>> WireGuard::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await init(ctx); !r) co_return Fail(std::move(r.error()));
  auto c = co_await wireguard::DialStackTCP(std::move(ctx), *stack_, *metadata, prefer_, resolver_);
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<void>> WireGuard::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  co_return co_await wireguard::ResolveStackUDP(std::move(ctx), *metadata, prefer_, resolver_);
}

netio::Task<Result<api::PacketConnPtr>> WireGuard::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await init(ctx); !r) co_return Fail(std::move(r.error()));
  // Resolving comes before ListenUDP, so a failed lookup leaves no endpoint open on the stack. The
  // address is written into the caller's metadata.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = stack_->ListenUDP(0);
  if (!pc) co_return Fail(std::move(pc.error()));
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), *this);
}

api::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// May be called more than once, and the destructor calls it again. The device is closed outside
// the lock, with the local shared_ptr keeping it alive for the call. The stack is closed after it,
// which makes later dials fail, as deviceRunning then lets them through to it.
Result<void> WireGuard::Close() {
  std::shared_ptr<wireguard::Device> device;
  {
    std::lock_guard lock(device_mu_);
    closed_ = true;
    device = device_.lock();
  }
  if (device) device->Close();
  if (stack_) stack_->Close();
  return {};
}

}  // namespace zelk::outbound
