#include "kernel/adapter/outbound/openvpn/openvpn.h"

#include <sys/socket.h>

#include <mutex>
#include <utility>

#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/wireguard/stack_dial.h"
#include "kernel/api/metadata.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/adapters.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/common/utils/text.h"

namespace zelk::outbound {
namespace ovpn = transport::openvpn;

namespace {

using namespace std::chrono_literals;
constexpr int64_t kMaxTranWindow = 9'223'372'036;
constexpr int kSocketBuffer = 4 << 20;

bool Closed(const Error& e) {
  if (e == ErrNetClosing() || e.Message() == "file already closed") return true;
  for (const auto& c : e.Causes())
    if (c && Closed(*c)) return true;
  return false;
}
bool Canceled(const Error& e) { return e.Is(ErrorKind::kCanceled) || e == ErrCanceled(); }

// Ticks every period until ctx ends: false then.
netio::Task<bool> Tick(Context ctx, Duration period) {
  auto w = notify::Waker::Make();
  auto timer = AfterFunc(period, [w] { w->Wake(0); });
  auto stop = ctx.AfterFunc([w] { w->Wake(1); });
  const int i = co_await w->Wait();
  timer.Stop();
  (void)stop();
  co_return i == 0;
}

// The system's UDP socket under a dialled datagram connection: the dialer hands it out bound
// to the server inside forwarding wrappers, which keep the descriptor to themselves. Empty for
// a datagram path that is relayed (a dialer proxy) rather than forwarded.
netio::HandleLease DatagramSocket(const netio::ConnPtr& c) {
  if (auto fd = c->NativeHandle()) return fd;
  auto bound = std::dynamic_pointer_cast<net::BindPacketConn>(c);
  if (!bound) return {};
  netio::PacketConnPtr pc = bound->PacketConn();
  while (pc) {
    if (auto fd = pc->NativeHandle()) return fd;
    if (!pc->ReaderReplaceable() || !pc->WriterReplaceable()) return {};
    pc = pc->Upstream();
  }
  return {};
}

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count()) + "s";
}

}  // namespace

struct OpenVPN::Session {
  std::shared_ptr<ovpn::Client> client;
  std::shared_ptr<tun::netstack::Stack> stack;
  boost::asio::any_io_executor ex;
  Context loopCtx;
  std::optional<CancelFunc> loopCancel;
  // Held by whoever ends the session (a Close, a packet loop, the loop's end) until it has woken
  // the session's waits: each wake-up goes to the session's loop, so an ending loop's action
  // that finds the session stopping must wait here until the wakes are in.
  std::mutex endMu;
  bool stopped = false;  // under endMu
  // The session stops as the event loop behind ex is destroyed: the link and the tasks belong
  // to it, and the waits on the session's stack and link would keep them past it.
  LoopEndAction loopEnd;

  // With endMu held: wakes the session's waits, once.
  void wakeLocked() {
    if (std::exchange(stopped, true)) return;
    if (loopCancel) (*loopCancel)();
    client->Close();
    stack->Close();
  }

  // With endMu held, on the thread that destroys the loop: wakes the waits if nothing has, and
  // lets go of the loop's objects (the client with its link, the tasks' strand), so that
  // whoever drops the session last, a Close on another thread too, finds nothing of the loop.
  void endWithLoopLocked() {
    wakeLocked();
    client.reset();
    ex = {};
  }
};

OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Context::Background());
  run_ctx_ = ctx;
  run_cancel_.emplace(std::move(cancel));
}

OpenVPN::~OpenVPN() { (void)Close(); }

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption o) {
  if (o.HandshakeTimeout < 0) return Fail(Error("openvpn handshake timeout must be non-negative"));
  auto config = std::make_shared<ovpn::ClientConfig>();
  if (o.TranWindow) {
    if (*o.TranWindow < 0) return Fail(Error("openvpn tran-window must be non-negative"));
    if (*o.TranWindow > kMaxTranWindow) return Fail(Error("openvpn tran-window is too large"));
    config->TransitionWindow = std::chrono::seconds(*o.TranWindow);
    config->TransitionWindowSet = true;
  }
  o.IPStack.normalize();
  if (auto v = o.IPStack.validate(); !v) return Fail(std::move(v.error()));
  if (o.MTU > 0) {
    if (auto v = tun::netstack::CheckMTU(static_cast<size_t>(o.MTU)); !v) return Fail(std::move(v.error()));
  }
  config->RemoteHost = o.Server;
  if (o.Port < 0 || o.Port > 65535) return Failf("invalid port {}", o.Port);
  config->RemotePort = static_cast<uint16_t>(o.Port);
  config->Proto = o.Proto;
  config->Dev = o.Dev;
  config->Cipher = o.Cipher;
  config->DataCiphers = o.DataCiphers;
  config->FallbackCipher = o.DataCipherFallback;
  config->Auth = o.Auth;
  config->CompLZO = o.CompLZO;
  config->CA = o.CA;
  config->Cert = o.Cert;
  config->Key = o.Key;
  config->TLSAuth = o.TLSAuth;
  config->KeyDirection = o.KeyDirection;
  config->TLSCrypt = o.TLSCrypt;
  config->TLSCryptV2 = o.TLSCryptV2;
  config->Username = o.Username;
  config->Password = o.Password;
  config->PeerInfo = o.PeerInfo;
  config->PingInterval = std::chrono::seconds(o.Ping);
  config->PingRestart = std::chrono::seconds(o.PingRestart);
  if (auto p = config->Prepare(); !p) return Fail(std::move(p.error()));
  auto base = BaseOptionOf(o, o.Name, config->RemoteAddress(), api::AdapterType::OpenVPN, true);
  auto v = std::make_shared<OpenVPN>(std::move(base), std::move(o));
  v->config_ = std::move(config);
  if (v->option_.RemoteDnsResolve && !v->option_.Dns.empty()) {
    if (auto parsed = tunneldns::ParseNameServers(v->option_.Dns); !parsed) return Fail(std::move(parsed.error()));
    v->dns_ = v->option_.Dns;
  }
  return v;
}

netio::Task<Result<ovpn::PacketIOPtr>> OpenVPN::openPacketIO(Context ctx) {
  const auto& proto = config_->Proto;
  if (proto != "tcp" && proto != "udp") co_return Failf("unsupported openvpn proto {}", utils::Quote(proto));
  auto conn = co_await dialer_->DialContext(ctx, proto, config_->RemoteAddress());
  if (!conn) co_return Fail(std::move(conn.error()));
  if (proto == "tcp") co_return ovpn::NewStreamPacketIO(std::move(*conn));
  // A burst of the server's datagrams waits in the socket while the session works through
  // them; the default buffer loses the tail of a TCP window's worth.
  auto fd = DatagramSocket(*conn);
  if (!fd) co_return ovpn::NewDatagramPacketIO(std::move(*conn), false);
  const int size = kSocketBuffer;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The socket is looked up again for each batch: the lease keeps it open only while in use.
  std::weak_ptr<netio::Conn> weak = *conn;
  co_return ovpn::NewDatagramPacketIO(std::move(*conn), [weak]() -> netio::HandleLease {
    auto c = weak.lock();
    return c ? DatagramSocket(c) : netio::HandleLease{};
  });
}

netio::Task<Result<std::shared_ptr<OpenVPN::Session>>> OpenVPN::startLocked(Context ctx) {
  // The link's socket, the session's tasks and the packet loops all live on one strand.
  auto ex = NewStrandOf(co_await boost::asio::this_coro::executor);
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  struct Started {
    std::shared_ptr<ovpn::Client> client;
    ovpn::PushReply reply;
    LoopEndAction closeClient;  // until the session's own
  };
  auto started = co_await boost::asio::co_spawn(
      ex,
      [self, ctx, ex]() -> netio::Task<Result<Started>> {
        auto link = co_await self->openPacketIO(ctx);
        if (!link) co_return Failf("connect OpenVPN server: {}", link.error());
        auto client = ovpn::Client::New(self->config_, *link, ex);
        if (!client) {
          (void)(*link)->Close();
          co_return Fail(std::move(client.error()));
        }
        LoopEndAction closeClient(ex, [weak = std::weak_ptr(*client)] {
          if (auto c = weak.lock()) c->Close();
        });
        auto reply = co_await (*client)->Handshake(ctx);
        if (!reply) {
          (*client)->Close();
          co_return Failf("make OpenVPN handshake: {}", reply.error());
        }
        co_return Started{*client, std::move(*reply), std::move(closeClient)};
      },
      boost::asio::use_awaitable);
  if (!started) co_return Fail(std::move(started.error()));
  auto client = started->client;
  const ovpn::PushReply* reply = &started->reply;
  std::vector<std::string> prefixes, routes, dns;
  for (const auto& p : reply->Prefixes) prefixes.push_back(p.String());
  for (const auto& p : reply->Routes) routes.push_back(p.String());
  for (const auto& a : reply->DNS) dns.push_back(a.to_string());
  log::Debugln(
      "[OpenVPN]({}) handshake complete: prefixes=[{}] routes=[{}] peer-id={} dns=[{}] redirect={} block-ipv6={}",
      Name(), fmt::join(prefixes, " "), fmt::join(routes, " "), reply->PeerID, fmt::join(dns, " "), reply->Redirect,
      reply->BlockIPv6);
  tun::netstack::Options so;
  bool v6 = false;
  for (const auto& p : reply->Prefixes) {
    so.local.push_back({p.addr, p.bits});
    v6 = v6 || !p.addr.is_v4();
  }
  so.mtu = static_cast<size_t>(option_.MTU > 0 ? option_.MTU : 1500);
  auto s = std::make_shared<Session>();
  s->client = client;
  s->ex = ex;
  s->stack = tun::netstack::Stack::New(so);
  s->loopEnd = LoopEndAction(ex, [weakOwner = std::weak_ptr(self), weakSession = std::weak_ptr(s)] {
    auto session = weakSession.lock();
    if (!session) return;
    if (auto owner = weakOwner.lock()) owner->stop(session);
    std::lock_guard end(session->endMu);
    session->endWithLoopLocked();
  });
  if (!dns_.empty() && !resolver_) {
    auto r = tunneldns::NewResolver(dns_, std::static_pointer_cast<api::ProxyAdapter>(shared_from_this()), v6);
    if (r) resolver_ = std::move(*r);
  }
  sessions_.fetch_add(1);
  co_return s;
}

netio::Task<Result<std::shared_ptr<tun::netstack::Stack>>> OpenVPN::run(Context ctx) {
  auto [child, cancelChild] = WithCancel(ctx);
  auto unlink = run_ctx_.AfterFunc([c = std::make_shared<CancelFunc>(std::move(cancelChild))] { (*c)(); });
  struct Unlink {
    AfterFuncStop stop;
    ~Unlink() { (void)stop(); }
  } guard{unlink};
  if (!co_await run_lock_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard held(&run_lock_);
  {
    std::lock_guard l(mu_);
    if (session_) co_return session_->stack;
  }
  if (auto e = run_ctx_.Err()) co_return Fail(*e);
  if (auto e = child.Err()) co_return Fail(*e);
  Result<std::shared_ptr<Session>> s = Fail(Error(""));
  if (option_.HandshakeTimeout > 0) {
    auto [tctx, tcancel] = WithTimeout(run_ctx_, std::chrono::seconds(option_.HandshakeTimeout));
    s = co_await startLocked(tctx);
  } else {
    s = co_await startLocked(child);
  }
  if (!s) co_return Fail(std::move(s.error()));
  {
    std::lock_guard l(mu_);
    session_ = *s;
  }
  startPacketLoops(*s);
  co_return (*s)->stack;
}

void OpenVPN::stop(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard end(s->endMu);
    s->wakeLocked();
  }
  std::lock_guard l(mu_);
  if (session_ == s) session_.reset();
}

void OpenVPN::startPacketLoops(std::shared_ptr<Session> s) {
  auto [loop, cancel] = WithCancel(run_ctx_);
  s->loopCtx = loop;
  s->loopCancel.emplace(std::move(cancel));
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  const std::string name = Name();
  auto spawn = [&](auto body) { boost::asio::co_spawn(s->ex, std::move(body), boost::asio::detached); };
  spawn([self, s, name]() -> netio::Task<void> {
    std::vector<buf::Buffer> packets;
    std::vector<std::span<const uint8_t>> views;
    for (;;) {
      packets.clear();
      auto n = co_await s->stack->ReadPackets(packets, 64);
      if (!n) {
        if (!s->loopCtx.Done() && !Closed(n.error()))
          log::Errorln("[OpenVPN]({}) error reading from stack device: {}", name, n.error().Message());
        break;
      }
      // What the stack handed over at once leaves the link together.
      views.clear();
      for (auto& b : packets) views.emplace_back(reinterpret_cast<const uint8_t*>(b.Bytes().data()), b.Len());
      auto w = co_await s->client->WriteIPPackets(s->loopCtx, views);
      if (!w) {
        if (!Canceled(w.error()) && !Closed(w.error()))
          log::Warnln("[OpenVPN]({}) error writing packet to OpenVPN link: {}", name, w.error().Message());
        break;
      }
    }
    self->stop(s);
  });
  spawn([self, s, name]() -> netio::Task<void> {
    // What the link delivered at once goes into the stack at once, which acknowledges it once.
    std::vector<ovpn::Bytes> packets;
    std::vector<std::span<std::byte>> views;
    for (;;) {
      packets.clear();
      auto r = co_await s->client->ReadIPPackets(s->loopCtx, packets, 64);
      if (!r) {
        if (!s->loopCtx.Done()) {
          if (Closed(r.error()))
            log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", name, r.error().Message());
          else if (!Canceled(r.error()))
            log::Warnln("[OpenVPN]({}) error reading packet from OpenVPN link: {}", name, r.error().Message());
        }
        break;
      }
      views.clear();
      for (auto& p : packets) views.push_back(std::as_writable_bytes(std::span(p)));
      s->stack->WriteBatch(views);
    }
    self->stop(s);
  });
  if (option_.Ping > 0) {
    const auto period = std::chrono::seconds(option_.Ping);
    spawn([self, s, name, period]() -> netio::Task<void> {
      while (co_await Tick(s->loopCtx, period)) {
        const auto idle = s->client->SinceSend();
        if (idle < period) continue;
        auto w = co_await s->client->WritePing(s->loopCtx);
        if (!w) {
          if (!Canceled(w.error()) && !Closed(w.error()))
            log::Warnln("[OpenVPN]({}) error writing ping packet: {}", name, w.error().Message());
          break;
        }
        log::Debugln("[OpenVPN]({}) sent ping packet after {} idle", name, Seconds(idle));
      }
      self->stop(s);
    });
  }
  if (option_.PingRestart > 0) {
    const auto period = std::chrono::seconds(option_.PingRestart);
    spawn([self, s, name, period]() -> netio::Task<void> {
      while (co_await Tick(s->loopCtx, period)) {
        const auto silent = s->client->SinceReceive();
        if (silent < period) continue;
        log::Warnln("[OpenVPN]({}) ping-restart timeout: no packet received for {}", name, Seconds(silent));
        break;
      }
      self->stop(s);
    });
  }
}

netio::Task<Result<api::ConnPtr>> OpenVPN::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto stack = co_await run(ctx);
  if (!stack) co_return Fail(std::move(stack.error()));
  auto c = co_await wireguard::DialStackTCP(std::move(ctx), **stack, *metadata, prefer_, resolver_);
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<void>> OpenVPN::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  co_return co_await wireguard::ResolveStackUDP(std::move(ctx), *metadata, prefer_, resolver_);
}

netio::Task<Result<api::PacketConnPtr>> OpenVPN::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  auto stack = co_await run(ctx);
  if (!stack) co_return Fail(std::move(stack.error()));
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = (*stack)->ListenUDP(0);
  if (!pc) co_return Fail(std::move(pc.error()));
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), *this);
}

api::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> OpenVPN::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = std::move(session_);
  }
  // The session's end lock before the cancel, which already wakes the session's packet loops
  // (their context is a child of run_ctx_).
  std::unique_lock<std::mutex> end;
  if (s) end = std::unique_lock(s->endMu);
  if (run_cancel_) (*run_cancel_)();
  if (s) s->wakeLocked();
  return {};
}

}  // namespace zelk::outbound
