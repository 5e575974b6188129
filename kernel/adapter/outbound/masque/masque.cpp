#include "kernel/adapter/outbound/masque/masque.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/adapter/outbound/wireguard/stack_dial.h"
#include "kernel/api/metadata.h"
#include "kernel/common/context/end_post.h"
#include "kernel/common/log/interval_count.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/runtime/post_from_outside.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/component/cidr/ip_prefix.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/masque/h2_tunnel.h"
#include "kernel/transport/masque/h3_tunnel.h"
#include "kernel/transport/masque/tls_config.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::outbound {
namespace {

namespace asio = boost::asio;

constexpr int kDefaultMTU = 1280;
constexpr size_t kInitialPacketSize = 1242;
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr size_t kConnectionIDLength = 20;
constexpr std::string_view kL4Network = "h3-l4proxy";
// How often a caller waiting for another caller's tunnel start looks at its own context.
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr auto kRefusalReport = std::chrono::seconds(5);

size_t ConfiguredMTU(const MasqueOption& o) { return static_cast<size_t>(o.MTU > 0 ? o.MTU : kDefaultMTU); }

// "10.0.0.2" or "10.0.0.2/24"; `single` is the length given to a bare address.
Result<tun::netstack::Prefix> ParsePrefix(std::string text, int single, bool v4) {
  if (text.find('/') == std::string::npos) text += "/" + std::to_string(single);
  auto p = cidr::ParsePrefix(text);
  if (!p || !p->IsValid() || p->Addr.is_v4() != v4) return Failf("invalid prefix \"{}\"", text);
  return tun::netstack::Prefix{p->Addr, p->Bits};
}

std::string OpenSSLReason(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsClosed(const Error& e) { return e.Is(ErrorKind::kClosed) || e.Is(ErrorKind::kClosedPipe); }

std::span<uint8_t> Octets(buf::Buffer& b) {
  auto bytes = b.Bytes();
  return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
}

std::span<std::byte> AsBytes(std::vector<uint8_t>& v) { return std::as_writable_bytes(std::span(v)); }

}  // namespace

// One tunnel and what carries it; everything in it lives on its strand.
struct Masque::Tunnel {
  asio::any_io_executor strand;
  std::string name;
  std::shared_ptr<tun::netstack::Stack> stack;
  std::weak_ptr<Masque> owner;
  std::shared_ptr<masque::IpConn> ip;
  std::shared_ptr<quic::http3::Client> h3;
  std::shared_ptr<quic::Connection> quic;
  std::shared_ptr<mux::H2Session> h2;
  netio::ConnPtr tls;
  Context pumpCtx;
  std::shared_ptr<CancelFunc> pumpCancel;
  AfterFuncStop watch;  // the teardown at the end of pumpCtx
  // Closed with pumpCtx: ends the read on the shared stack, which would otherwise keep the
  // tunnel alive and take a packet meant for the tunnel that follows.
  std::shared_ptr<notify::Signal> readAbort = notify::Signal::Make();
  AfterFuncStop readWatch;
  // The same as the strand's event loop is destroyed: that takes the tunnel's other tasks
  // with it, but the stack holds the read's wait, and with it the tunnel. It takes the
  // teardown's watch out first, or waits for one that has begun, so that a context ending on
  // another thread posts nothing into the loop as its queue lets go of its handlers.
  LoopEndAction loopEnd;
  bool torn = false;
  // The writes the IP connection refused (the stack-to-tunnel pump's alone).
  log::IntervalCount refusals{kRefusalReport};

  // The last owner is a pump or the posted teardown, on the strand: it tears down what the
  // posted teardown did not reach, and posts nothing more. A start that failed has no ip.
  ~Tunnel() {
    watch();
    readWatch();
    loopEnd.Stop();
    if (ip) Teardown();
  }

  void Teardown() {
    if (torn) return;
    torn = true;
    if (auto o = owner.lock()) o->running_.store(false);
    (void)ip->Close();
    if (quic) (void)quic->CloseWithError(0, "");
    if (h2) h2->Close();
    if (tls) (void)tls->Close();
    h3.reset();
  }
};

Result<std::vector<tun::netstack::Prefix>> MasqueOption::Prefixes() const {
  std::vector<tun::netstack::Prefix> out;
  if (!Ip.empty()) {
    auto p = ParsePrefix(Ip, 32, true);
    if (!p) return Failf("ip address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = ParsePrefix(Ipv6, 128, false);
    if (!p) return Failf("ipv6 address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return Fail(Error("missing local address"));
  return out;
}

Masque::Masque(BaseOption base, MasqueOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Context::Background());
  run_ctx_ = std::move(ctx);
  run_cancel_ = std::move(cancel);
}

Masque::~Masque() { (void)Close(); }

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option) {
  if (option.HandshakeTimeout < 0) return Fail(Error("masque handshake timeout must be non-negative"));
  option.IPStack.normalize();
  if (auto v = option.IPStack.validate(); !v) return Fail(v.error());
  const std::string addr = netio::JoinHostPort(option.Server, static_cast<uint16_t>(option.Port));
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Masque, option.UDP);
  // TFO and MPTCP are accepted and not carried into the outbound.
  base.TFO = base.MPTCP = false;
  auto m = std::make_shared<Masque>(std::move(base), std::move(option));
  const MasqueOption& o = m->option_;

  auto rawPriv = structure::DecodeBase64(o.PrivateKey);
  if (!rawPriv) return Failf("failed to decode private key: {}", rawPriv.error());
  const auto* p = reinterpret_cast<const unsigned char*>(rawPriv->data());
  ca::EvpPkeyPtr priv(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(rawPriv->size())));
  if (!priv)
    return Failf("failed to parse private key: {}", Error(OpenSSLReason("x509: failed to parse EC private key")));
  auto rawPub = structure::DecodeBase64(o.PublicKey);
  if (!rawPub) return Failf("failed to decode public key: {}", rawPub.error());
  p = reinterpret_cast<const unsigned char*>(rawPub->data());
  ca::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(rawPub->size())));
  if (!pub) return Failf("failed to parse public key: {}", Error(OpenSSLReason("x509: failed to parse public key")));
  if (EVP_PKEY_base_id(pub.get()) != EVP_PKEY_EC) return Fail(Error("failed to assert public key as ECDSA"));

  const bool l4 = o.Network == kL4Network;
  // The service's own endpoint is not public: without `uri` the tunnel goes to the
  // well-known full-tunnel path of the server itself, and without `sni` the server's name is
  // sent.
  m->uri_ = !o.URI.empty() ? o.URI : "https://" + addr + "/.well-known/masque/ip/*/*/";
  const std::string sni = !o.SNI.empty() ? o.SNI : o.Server;
  auto tls = masque::PrepareTlsConfig(priv.get(), pub.get(), sni, o.SkipCertVerify);
  if (!tls) return Failf("failed to prepare TLS config: {}", tls.error());
  m->tls_ = std::move(*tls);
  if (o.Network == "h2") {
    m->h2_ = true;
    m->tls_->NextProtos = {"h2"};
  }
  m->quic_config_.max_datagram_frame_size = 65535;
  m->quic_config_.initial_packet_size = kInitialPacketSize;
  // A ping only keeps the connection when it leaves well before the idle time-out ends it.
  m->quic_config_.keep_alive = std::min<std::chrono::milliseconds>(
      kKeepAlive, std::chrono::duration_cast<std::chrono::milliseconds>(m->quic_config_.idle_timeout / 2));

  bool ipv6 = true;
  if (l4) {
    std::weak_ptr<Masque> weak = m;
    m->l4_ = std::make_shared<masque::L4Client>(
        [weak](Context ctx) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
          auto self = weak.lock();
          if (!self) co_return Fail(Error("masque outbound is closed", ErrorKind::kClosed));
          co_return co_await self->dialQuic(std::move(ctx));
        },
        m->run_ctx_);
    if (o.UDP) {
      log::Warnln("[Masque]({}) L4 proxy mode is not supported for UDP", o.Name);
      m->udp_ = false;
    }
  } else {
    auto prefixes = o.Prefixes();
    if (!prefixes) return Fail(prefixes.error());
    if (auto v = tun::netstack::CheckMTU(ConfiguredMTU(o)); !v) return Fail(v.error());
    ipv6 = false;
    for (const auto& pre : *prefixes) ipv6 = ipv6 || !api::Unmap(pre.addr).is_v4();
    tun::netstack::Options so;
    so.local = *prefixes;
    so.mtu = ConfiguredMTU(o);
    m->stack_ = tun::netstack::Stack::New(so);
    if (!m->stack_) return Failf("create device: {}", Error("the IP stack could not be made"));
  }
  // Name servers inside the tunnel: their queries go out through this outbound.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto r = tunneldns::NewResolver(o.Dns, std::weak_ptr<api::ProxyAdapter>(m), ipv6);
    if (!r) return Fail(std::move(r.error()));
    m->resolver_ = std::move(*r);
  }
  return m;
}

netio::Task<Result<std::shared_ptr<quic::Connection>>> Masque::dialQuic(Context ctx) {
  tuic::common::DialQuicOption opt;
  opt.ConnectionIDLength = kConnectionIDLength;
  auto d = co_await tuic::common::DialQuic(std::move(ctx), addr_, DialOptions(), dialer_, tls_, quic_config_, opt);
  if (!d) co_return Fail(std::move(d.error()));
  quic::congestion::SetCongestionController(*d->conn, option_.CongestionController, option_.CWND, option_.BBRProfile);
  co_return d->conn;
}

netio::Task<Result<netio::ConnPtr>> Masque::dialTLS(Context ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!raw) co_return Fail(std::move(raw.error()));
  // The handshake ends with the dial's context.
  netio::ConnPtr carrier = *raw;
  const AfterFuncGuard stop(ctx.AfterFunc([carrier] { (void)carrier->Close(); }));
  auto conn = co_await tlsclient::Client(*raw, tls_);
  stop();
  if (!conn) {
    (void)(*raw)->Close();
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_return Fail(std::move(conn.error()));
  }
  co_return netio::ConnPtr(std::move(*conn));
}

netio::Task<bool> Masque::acquireRunLock(const Context& ctx) {
  for (;;) {
    auto until = Clock::now() + kLockPoll;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    if (co_await run_lock_.AcquireUntil(until)) co_return true;
    if (ctx.Done()) co_return false;
  }
}

netio::Task<Result<void>> Masque::run(Context ctx) {
  if (running_.load(std::memory_order_acquire)) co_return Result<void>{};
  auto [c, cancel] = WithCancel(ctx);
  auto cancelShared = std::make_shared<CancelFunc>(std::move(cancel));
  auto unlink = run_ctx_.AfterFunc([cancelShared] { (*cancelShared)(); });
  struct Unlink {
    AfterFuncStop stop;
    std::shared_ptr<CancelFunc> cancel;
    ~Unlink() {
      stop();
      (*cancel)();
    }
  } unlinkGuard{unlink, cancelShared};
  if (!co_await acquireRunLock(c)) co_return Fail(c.Err().value_or(Error("context canceled", ErrorKind::kCanceled)));
  if (running_.load()) {
    run_lock_.Release();
    co_return Result<void>{};
  }
  if (auto e = run_ctx_.Err()) {
    run_lock_.Release();
    co_return Fail(*e);
  }
  if (option_.HandshakeTimeout == 0) {
    auto r = co_await startLocked(c);
    run_lock_.Release();
    co_return r;
  }
  // The start owns the lock from here on and is bounded by the timeout, not by this caller: a
  // caller that gives up leaves it running, and its tunnel serves the next connections.
  struct Outcome {
    std::mutex mu;
    std::optional<Result<void>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = notify::Signal::Make();
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [self, outcome, done]() -> netio::Task<void> {
        auto [sctx, scancel] = WithTimeout(self->run_ctx_, std::chrono::seconds(self->option_.HandshakeTimeout));
        auto r = co_await self->startLocked(sctx);
        scancel();
        self->run_lock_.Release();
        {
          std::lock_guard lock(outcome->mu);
          outcome->result = std::move(r);
        }
        done->Close();
      },
      asio::detached);
  auto wake = c.AfterFunc([done] { done->Close(); });
  co_await done->Wait();
  wake();
  std::lock_guard lock(outcome->mu);
  if (outcome->result) co_return *outcome->result;
  co_return Fail(c.Err().value_or(Error("context canceled", ErrorKind::kCanceled)));
}

netio::Task<Result<void>> Masque::startLocked(Context ctx) {
  run_device_.store(true);  // the stack needs no start of its own; it lives until Close
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  co_return co_await asio::co_spawn(
      strand,
      [self, strand, ctx]() -> netio::Task<Result<void>> {
        auto t = std::make_shared<Tunnel>();
        t->strand = strand;
        t->name = self->option_.Name;
        t->stack = self->stack_;
        t->owner = self;
        if (self->h2_) {
          auto conn = co_await self->dialTLS(ctx);
          if (!conn) co_return Fail(std::move(conn.error()));
          netio::ConnPtr carrier = *conn;
          const AfterFuncGuard stop(ctx.AfterFunc([carrier] { (void)carrier->Close(); }));
          auto tunnel = co_await masque::ConnectTunnelH2(*conn, self->uri_);
          stop();
          if (!tunnel) {
            (void)(*conn)->Close();
            if (auto e = ctx.Err()) co_return Fail(*e);
            co_return Fail(std::move(tunnel.error()));
          }
          t->tls = std::move(*conn);
          t->h2 = std::move(tunnel->session);
          t->ip = std::move(tunnel->conn);
        } else {
          auto q = co_await self->dialQuic(ctx);
          if (!q) co_return Fail(std::move(q.error()));
          // The request waits for the server: the context's end closes the connection.
          EndPost stop(ctx, strand, [carrier = *q] { (void)carrier->CloseWithError(0, ""); });
          auto tunnel = co_await masque::ConnectTunnel(*q, self->uri_);
          stop.Stop();
          if (!tunnel) {
            (void)(*q)->CloseWithError(0, "");
            if (auto e = ctx.Err()) co_return Fail(*e);
            co_return Fail(std::move(tunnel.error()));
          }
          t->quic = std::move(*q);
          t->h3 = std::move(tunnel->client);
          t->ip = std::move(tunnel->conn);
        }
        // The stack's packets must fit the datagrams (it has no path MTU discovery), and it takes
        // no MTU below its smallest: such a tunnel is refused, and torn down with t.
        if (const size_t room = t->ip->MaxPacketSize(); room < tun::netstack::kMinMTU)
          co_return Failf(
              "connect-ip: the server's datagrams carry IP packets of {} bytes at most, below the {} the IP "
              "stack needs",
              room, tun::netstack::kMinMTU);
        self->running_.store(true, std::memory_order_release);
        self->tunnels_.fetch_add(1);
        auto [pctx, pcancel] = WithCancel(self->run_ctx_);
        t->pumpCtx = std::move(pctx);
        t->pumpCancel = std::make_shared<CancelFunc>(std::move(pcancel));
        // The context may end on any thread: the tunnel is reached only on its strand, and
        // only while a pump still holds it, so neither that thread nor the context owns it.
        // The teardown goes through the loop's own queue, which shuts down after the loop-end
        // actions: the strand may shut down before them.
        t->watch = t->pumpCtx.AfterFunc([weak = std::weak_ptr(t), strand] {
          PostReleasingWork(strand, [weak] {
            if (auto tunnel = weak.lock()) tunnel->Teardown();
          });
        });
        t->readWatch = t->pumpCtx.AfterFunc([abort = t->readAbort] { abort->Close(); });
        t->loopEnd = LoopEndAction(strand, [watch = t->watch, abort = t->readAbort] {
          watch.StopAndWait();
          abort->Close();
        });
        self->pump(t);
        co_return Result<void>{};
      },
      asio::use_awaitable);
}

void Masque::pump(std::shared_ptr<Tunnel> t) {
  // The stack has no path MTU discovery and nothing answers it with Packet Too Big: its packets
  // must fit this tunnel's datagrams as they are now (they only grow with the QUIC path).
  // Neither is below the stack's smallest MTU: NewMasque and the start checked them.
  (void)t->stack->SetMTU(std::min(ConfiguredMTU(option_), t->ip->MaxPacketSize()));
  // Stack to tunnel.
  asio::co_spawn(
      t->strand,
      [t]() -> netio::Task<void> {
        std::vector<buf::Buffer> packets;
        while (!t->pumpCtx.Done()) {
          packets.clear();
          auto n = co_await t->stack->ReadPackets(packets, 1, t->readAbort);
          if (!n) {
            if (!t->pumpCtx.Done()) log::Errorln("[Masque]({}) error reading from TUN device: {}", t->name, n.error());
            break;
          }
          if (t->pumpCtx.Done()) {
            // Taken as the tunnel ended: the next tunnel sends it.
            t->stack->Unread(packets);
            break;
          }
          auto w = co_await t->ip->WritePacket(Octets(packets.front()));
          if (!w) {
            if (IsClosed(w.error())) {
              log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", t->name, w.error());
              break;
            }
            if (auto n = t->refusals.Note(Clock::now()); n && n->count == 1) {
              log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", t->name, w.error());
            } else if (n) {
              log::Warnln("[Masque]({}) {} writes to IP connection failed in the last {} s, the last: {}", t->name,
                          n->count, n->SpanSeconds(), w.error());
            }
            continue;
          }
          // What the tunnel could not forward comes back to its sender as ICMP.
          if (*w && !(*w)->empty()) t->stack->Write(AsBytes(**w));
        }
        if (const auto n = t->refusals.Take(Clock::now()); n.count > 0)
          log::Warnln("[Masque]({}) {} more writes to IP connection failed in the last {} s before the tunnel ended",
                      t->name, n.count, n.SpanSeconds());
        (*t->pumpCancel)();
      },
      asio::detached);
  // Tunnel to stack.
  asio::co_spawn(
      t->strand,
      [t]() -> netio::Task<void> {
        while (!t->pumpCtx.Done()) {
          auto p = co_await t->ip->ReadPacket();
          if (!p) {
            if (IsClosed(p.error())) {
              log::Errorln("[Masque]({}) IP connection closed: {}", t->name, p.error());
              break;
            }
            log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", t->name, p.error());
            continue;
          }
          t->stack->Write(AsBytes(*p));
        }
        (*t->pumpCancel)();
      },
      asio::detached);
}

resolver::ResolverPtr Masque::Resolver() const { return resolver_ ? resolver_ : resolver::MainResolverHook.Load(); }

netio::Task<Result<api::ConnPtr>> Masque::dialContextL4(Context ctx, api::MetadataPtr metadata) {
  std::string target;
  if (!metadata->DstIP || resolver_) {
    // Each CONNECT names an address: the name is resolved first.
    std::string host = metadata->Host;
    if (host.empty() && metadata->DstIP) host = api::Unmap(*metadata->DstIP).to_string();
    auto ip = co_await resolveIPWithResolver(ctx, host, prefer_, Resolver());
    if (!ip) co_return Fail(std::move(ip.error()));
    target = netio::JoinHostPort(api::Unmap(*ip).to_string(), metadata->DstPort);
  } else {
    target = netio::JoinHostPort(api::Unmap(*metadata->DstIP).to_string(), metadata->DstPort);
  }
  auto c = co_await l4_->DialContext(ctx, "tcp", target);
  if (!c) co_return Fail(std::move(c.error()));
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::ConnPtr>> Masque::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (l4_) co_return co_await dialContextL4(std::move(ctx), std::move(metadata));
  if (auto r = co_await run(ctx); !r) co_return Fail(std::move(r.error()));
  auto c = co_await wireguard::DialStackTCP(std::move(ctx), *stack_, *metadata, prefer_, resolver_);
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<void>> Masque::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  co_return co_await wireguard::ResolveStackUDP(std::move(ctx), *metadata, prefer_, resolver_);
}

netio::Task<Result<api::PacketConnPtr>> Masque::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (l4_) co_return Fail(Error("masque L4 proxy mode is not supported for UDP"));
  if (auto r = co_await run(ctx); !r) co_return Fail(std::move(r.error()));
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = stack_->ListenUDP(0);
  if (!pc) co_return Fail(std::move(pc.error()));
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), *this);
}

api::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Masque::Close() {
  run_cancel_();
  if (stack_) stack_->Close();
  if (l4_) l4_->Close();
  return {};
}

}  // namespace zelk::outbound
