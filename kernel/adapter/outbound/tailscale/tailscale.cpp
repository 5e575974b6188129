/*
 * Carries connections, UDP sockets and DNS queries through a tailnet node. NewTailscale only
 * builds the node and its callbacks; the first dial, socket or query goes through ensureStarted,
 * which runs the single start attempt and then waits until the node reports a state. Start errors
 * and the first state reach the waiters through the shared Init, which a detached watcher fills.
 * Host names resolve through dns_resolver_, whose queries come back to Exchange. Close cancels
 * ctx_, which ends the waits and the watcher, and start and Close agree through atomics on closing
 * the node once.
 */
#include "kernel/adapter/outbound/tailscale/tailscale.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/ca/ca.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/system.h"

namespace zelk::outbound {
namespace {

namespace asio = boost::asio;

// Bounds each preferences step by itself: the edit at start, and later the status read together
// with the exit node edit.
constexpr auto kPrefsTimeout = std::chrono::seconds(30);
// What follows the prefix is the expression handed to the node. A bare "auto:" has no expression,
// so it is handled like a peer name.
constexpr std::string_view kAuto = "auto:";

// The node takes the record type as text, so the number is translated here: 28 gives "AAAA". A
// number outside the table, such as 65000, gives nullopt, and Exchange then refuses the query
// before it asks the node.
std::optional<std::string_view> TypeMnemonic(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 13:
      return "HINFO";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
      return "AAAA";
    case 33:
      return "SRV";
    case 35:
      return "NAPTR";
    case 39:
      return "DNAME";
    case 43:
      return "DS";
    case 46:
      return "RRSIG";
    case 47:
      return "NSEC";
    case 48:
      return "DNSKEY";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 99:
      return "SPF";
    case 255:
      return "ANY";
    case 257:
      return "CAA";
    default:
      return std::nullopt;
  }
}

// The outbound's transport for the DNS module: its queries go to the node.
class DNSTransport final : public dns::dnsClient {
 public:
  // Holds the outbound weakly: the outbound owns a resolver built on this transport, and the DNS
  // registry gets the transport too, so a strong pointer could keep the outbound alive through
  // itself.
  DNSTransport(std::string name, std::weak_ptr<Tailscale> owner) : name_(std::move(name)), owner_(std::move(owner)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  dns::Task<Result<dns::Msg>> ExchangeContext(Context ctx, dns::Msg query) override {
    // The locked pointer stays in the coroutine frame, so the outbound outlives the query it is
    // answering.
    auto t = owner_.lock();
    if (!t) co_return Fail(Error("tailscale outbound closed"));
    co_return co_await t->Exchange(std::move(ctx), std::move(query));
  }
  void ResetConnection() override {}

 private:
  std::string name_;
  std::weak_ptr<Tailscale> owner_;
};

}  // namespace

namespace tailscale {

bool ExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !(o.ExitNode.starts_with(kAuto) && o.ExitNode.size() > kAuto.size());
}

// Each value goes with a Set flag, which tells an option that was left out from one given as
// false. When no flag is set the result is nullopt, and applyPrefs skips the edit.
std::optional<MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& o) {
  MaskedPrefs m;
  if (o.AcceptRoutes) {
    m.prefs.RouteAll = *o.AcceptRoutes;
    m.RouteAllSet = true;
  }
  if (o.ExitNode.starts_with(kAuto) && o.ExitNode.size() > kAuto.size()) {
    m.prefs.AutoExitNode = o.ExitNode.substr(kAuto.size());
    m.AutoExitNodeSet = true;
  }
  // With an exit node such as "exit-a" the LAN access is held back, and the watcher sends it in
  // the same edit as the exit node. With "auto:any", or no exit node, it goes out here.
  if (o.ExitNodeAllowLANAccess && !ExitNodeNeedsStatus(o)) {
    m.prefs.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
    m.ExitNodeAllowLANAccessSet = true;
  }
  if (m.Empty()) return std::nullopt;
  return m;
}

}  // namespace tailscale

// The signal that the node reported its first state, given once.
struct Tailscale::Init {
  std::shared_ptr<notify::Signal> done = notify::Signal::Make();
  std::mutex mu;
  std::optional<Error> err;
  // Once done is closed a further call changes nothing, so a watch that fails after the first
  // state does not turn a good start into an error.
  void Set(std::optional<Error> e) {
    {
      std::lock_guard lock(mu);
      if (done->Closed()) return;
      err = std::move(e);
    }
    // Closed after err is stored, so a waiter woken by the signal reads the outcome.
    done->Close();
  }
  // Empty both before the outcome is known and after a success, so it means something only once
  // done is closed.
  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

// Leaves node_, dns_resolver_ and unregister_dns_ empty. NewTailscale fills them afterwards,
// because the DNS transport needs a weak pointer, which exists only once make_shared has returned.
Tailscale::Tailscale(BaseOption base, TailscaleOption option)
    : Base(std::move(base)), option_(std::move(option)), init_(std::make_shared<Init>()) {
  dialer_ = option_.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Tailscale::~Tailscale() { (void)Close(); }

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option) {
  if (option.StateDir.empty()) option.StateDir = "tailscale";
  // Resolved before the check, so that a relative path such as "../../escape" is judged by where
  // it ends up. A refused path returns before a node is built.
  option.StateDir = api::Path().Resolve(option.StateDir);
  if (!api::Path().IsSafePath(option.StateDir)) return Fail(api::Path().ErrNotSafePath(option.StateDir));
  const std::string addr = option.ControlURL.empty() ? "tailscale" : option.ControlURL;
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Tailscale, option.UDP);
  base.TFO = base.MPTCP = false;
  auto t = std::make_shared<Tailscale>(std::move(base), std::move(option));
  // The option was moved into the outbound, so the settings are read from its copy from here on.
  const TailscaleOption& o = t->option_;

  // The callbacks capture copies of the name and the dialer, not the outbound. The outbound owns
  // the node that receives them, so a captured t could keep the outbound alive through its own
  // node.
  tailscale::NodeSettings s;
  s.Dir = o.StateDir;
  s.Hostname = o.Hostname;
  s.AuthKey = o.AuthKey;
  s.ControlURL = o.ControlURL;
  s.Ephemeral = o.Ephemeral;
  s.RootCAs = ca::GetCertPool();
  // The node's own connections follow the outbound's interface, mark and dialer proxy.
  s.Dial = [name = o.Name, d = t->dialer_](Context ctx, std::string network,
                                           std::string address) -> netio::Task<Result<netio::ConnPtr>> {
    log::Debugln("[Tailscale]({}) SystemDialer: start dial {} {}", name, network, address);
    auto c = co_await d->DialContext(std::move(ctx), network, address);
    log::Debugln("[Tailscale]({}) SystemDialer: finish dial {} {}, err: {}", name, network, address,
                 c ? std::string("<nil>") : c.error().Message());
    co_return c;
  };
  s.ListenPacket = [name = o.Name, d = t->dialer_](Context ctx, std::string network,
                                                   std::string address) -> netio::Task<Result<netio::PacketConnPtr>> {
    log::Debugln("[Tailscale]({}) SystemPacketListener: start listen {} {}", name, network, address);
    auto pc = co_await d->ListenPacket(std::move(ctx), network, address, api::AddrPort{});
    log::Debugln("[Tailscale]({}) SystemPacketListener: finish listen {} {}, err: {}", name, network, address,
                 pc ? std::string("<nil>") : pc.error().Message());
    co_return pc;
  };
  s.Lookup = [name = o.Name](Context ctx, std::string host) -> netio::Task<Result<std::vector<netio::IPAddr>>> {
    log::Debugln("[Tailscale]({}) LookupHook: start lookup {}", name, host);
    // The node's own lookups cannot use dns_resolver_, whose queries wait for the node to start.
    // The hook is loaded at each lookup, so a resolver installed later is picked up.
    auto ips = co_await resolver::LookupIPWithResolver(std::move(ctx), host, resolver::ProxyServerResolverHook.Load());
    std::string list;
    if (ips) {
      for (const auto& ip : *ips) list += (list.empty() ? "" : " ") + ip.to_string();
    }
    log::Debugln("[Tailscale]({}) LookupHook: finish lookup {}, ips: [{}], err: {}", name, host, list,
                 ips ? std::string("<nil>") : ips.error().Message());
    co_return ips;
  };
  s.UserLogf = [name = o.Name](const std::string& line) { log::Infoln("[Tailscale]({}) {}", name, line); };
  s.Logf = [name = o.Name](const std::string& line) { log::Debugln("[Tailscale]({}) {}", name, line); };
  t->node_ = tailscale::NewNode(std::move(s));

  // One transport serves both the outbound's own resolver and the clients that find it by the
  // outbound's name.
  auto transport = std::make_shared<DNSTransport>(o.Name, t);
  t->dns_resolver_ = dns::NewResolverFromClient(transport);
  t->unregister_dns_ = dns::RegisterTailscaleDnsClient(o.Name, transport);
  return t;
}

// Without preferences to set, the node is left alone. The context bounds the edit, not the Start
// before it.
netio::Task<Result<void>> Tailscale::applyPrefs(Context ctx) {
  auto edit = tailscale::BuildMaskedPrefs(option_);
  if (!edit) co_return Result<void>{};
  if (auto r = co_await node_->Start(); !r) co_return r;
  co_return co_await node_->EditPrefs(std::move(ctx), *edit);
}

// Makes one attempt and remembers how it ended. The lock is held across the awaits, so callers
// that arrive meanwhile wait for the same outcome; later ones get the stored error or success at
// once.
netio::Task<Result<void>> Tailscale::start() {
  co_await start_lock_.Lock();
  AsyncLockGuard guard(&start_lock_);
  if (start_done_) co_return start_err_ ? Result<void>(Fail(*start_err_)) : Result<void>{};
  // Set before the attempt, so a failed start is final: the next caller gets start_err_ and the
  // node is not started again.
  start_done_ = true;
  if (auto r = co_await node_->Start(); !r) {
    start_err_ = r.error();
    init_->Set(r.error());
    co_return r;
  }
  // Stored before ctx_ is checked, while Close cancels ctx_ before it reads this flag. Whichever
  // way the two interleave, at least one side sees the other and closes the node.
  server_started_.store(true);
  if (ctx_.Done()) {
    // Closed while the node started: Close may have looked before the node was up.
    closeNode();
    start_err_ = Error("tailscale outbound closed");
    init_->Set(*start_err_);
    co_return Fail(*start_err_);
  }
  // Derived from the outbound's context, not from the first caller's, since the start is shared
  // and must not fail because one caller gave up.
  auto [pctx, pcancel] = WithTimeout(ctx_, kPrefsTimeout);
  auto applied = co_await applyPrefs(pctx);
  pcancel();
  if (!applied) {
    start_err_ = applied.error();
    init_->Set(applied.error());
    co_return applied;
  }
  // The watcher: the first state releases the waiters, and an exit node that needs the
  // node's status is set at the first Running.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [node = node_, init = init_, ctx = ctx_, option = option_]() -> netio::Task<void> {
        // The coroutine works on its own copies and never touches the outbound, which may be
        // destroyed while the watch goes on.
        if (auto r = co_await node->Start(); !r) co_return init->Set(r.error());
        auto watch = co_await node->Watch(ctx);
        if (!watch) co_return init->Set(watch.error());
        const bool later = tailscale::ExitNodeNeedsStatus(option);
        for (;;) {
          auto n = co_await (*watch)->Next();
          if (!n) {
            init->Set(n.error());
            break;
          }
          // A notification without a state, or with NoState, does not count as the first one.
          if (!n->State || *n->State == tailscale::State::NoState) continue;
          // A state such as NeedsLogin also releases the waiters; DialContext then waits for the
          // network stack. Calls at later states have no effect.
          init->Set(std::nullopt);
          if (!later) break;
          if (*n->State != tailscale::State::Running) continue;
          auto [ectx, ecancel] = WithTimeout(ctx, kPrefsTimeout);
          // Gathers the three possible failures into one result, so the context is cancelled and
          // the warning logged in one place. Capturing by reference works because the coroutine is
          // awaited right here.
          Result<void> set = co_await [&]() -> netio::Task<Result<void>> {
            auto status = co_await node->GetStatus(ectx);
            if (!status) co_return Fail(status.error());
            tailscale::MaskedPrefs edit;
            edit.ExitNodeIPSet = true;
            if (option.ExitNodeAllowLANAccess) {
              edit.prefs.ExitNodeAllowLANAccess = *option.ExitNodeAllowLANAccess;
              edit.ExitNodeAllowLANAccessSet = true;
            }
            if (auto r = tailscale::SetExitNodeFromText(edit.prefs, option.ExitNode, *status); !r) co_return r;
            co_return co_await node->EditPrefs(ectx, edit);
          }();
          ecancel();
          if (!set) log::Warnln("[Tailscale]({}) set exit node failed: {}", option.Name, set.error());
          // One attempt, whether it worked or not. A failure is logged and the outbound goes on
          // without the exit node.
          break;
        }
        (*watch)->Stop();
      },
      asio::detached);
  co_return Result<void>{};
}

netio::Task<Result<void>> Tailscale::ensureStarted(Context ctx) {
  if (auto r = co_await start(); !r) co_return r;
  // Waits for the first state, the outbound's end or the caller's.
  auto ended = notify::Signal::Make();
  auto a = ctx.AfterFunc([ended] { ended->Close(); });
  auto b = ctx_.AfterFunc([ended] { ended->Close(); });
  co_await notify::WaitAny({init_->done, ended});
  // Takes both callbacks off their contexts, as ctx_ lives much longer than a single call.
  a();
  b();
  // The contexts come before init_: after Close the first state may have been reported long ago,
  // and init_ alone would look like a success.
  if (auto e = ctx_.Err()) co_return Fail(*e);
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (auto e = init_->Err()) co_return Fail(*e);
  co_return Result<void>{};
}

std::optional<netio::IPAddr> Tailscale::localFor(const netio::IPAddr& dst) {
  auto [v4, v6] = node_->TailscaleIPs();
  const bool six = dst.is_v6();  // an IPv4-mapped address counts as IPv6 here
  return six ? v6 : v4;
}

netio::Task<Result<api::ConnPtr>> Tailscale::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ensureStarted(ctx); !r) co_return Fail(std::move(r.error()));
  // ensureStarted returns at the first state, which may still be NeedsLogin, so the network stack
  // is awaited separately.
  if (auto r = co_await node_->WaitNetStack(ctx); !r) co_return Fail(std::move(r.error()));
  // A host name always resolves through the tailnet's DNS.
  netio::IPAddr dst;
  if (!metadata->Host.empty()) {
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, dns_resolver_);
    if (!ip) co_return Fail(std::move(ip.error()));
    dst = *ip;
  } else if (metadata->DstIP) {
    dst = *metadata->DstIP;
  } else {
    co_return Fail(Error("missing destination address"));
  }
  auto local = localFor(dst);
  if (!local) co_return Failf("no tailnet address for {}", dst.to_string());
  auto c = co_await node_->DialTCP(ctx, *local, dst, metadata->DstPort);
  if (!c) co_return Fail(std::move(c.error()));
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

// Overwrites DstIP in the caller's metadata, even if an address was already there; without a host
// the metadata stays as it is. The lookup goes through Exchange and so can itself start the node.
netio::Task<Result<void>> Tailscale::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Result<void>{};
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata->Host, prefer_, dns_resolver_);
  if (!ip) co_return Failf("can't resolve ip: {}", ip.error());
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

netio::Task<Result<api::PacketConnPtr>> Tailscale::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ensureStarted(ctx); !r) co_return Fail(std::move(r.error()));
  // Resolved before the local address is chosen, since the family of DstIP decides between the
  // two. With no destination at all the IPv4 address is used.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  const bool six = metadata->DstIP && metadata->DstIP->is_v6();
  const auto local = metadata->DstIP ? localFor(*metadata->DstIP) : node_->TailscaleIPs().first;
  // Without the family's tailnet address the node refuses the unspecified one.
  const std::string at = netio::JoinHostPort(local ? local->to_string() : (six ? "::" : "0.0.0.0"), 0);
  auto pc = node_->ListenUDP(at);
  if (!pc) co_return Fail(std::move(pc.error()));
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), *this);
}

netio::Task<Result<dns::Msg>> Tailscale::Exchange(Context ctx, dns::Msg query) {
  // Checked before ensureStarted, so an empty query does not start the node.
  if (query.question.empty()) co_return Fail(Error("should have one question at least"));
  if (auto r = co_await ensureStarted(ctx); !r) co_return Fail(std::move(r.error()));
  // Just the first question is sent; the node gets its name and type, not the whole message.
  const auto& q = query.question.front();
  auto type = TypeMnemonic(q.qtype);
  if (!type) co_return Failf("unsupported query type: {}", q.qtype);
  if (auto r = co_await node_->Start(); !r) co_return Fail(std::move(r.error()));
  auto raw = co_await node_->QueryDNS(ctx, q.name, std::string(*type));
  if (!raw) co_return Fail(std::move(raw.error()));
  auto msg = dns::message::Parse(*raw);
  if (!msg) co_return Fail(std::move(msg.error()));
  // The caller's id was not passed to the node, so it is put back for the caller to match the
  // answer.
  msg->header.id = query.header.id;
  co_return std::move(*msg);
}

api::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The work runs once; a later call, such as the destructor's, returns success without repeating
// the first call's error.
Result<void> Tailscale::Close() {
  Result<void> out;
  std::call_once(close_once_, [&] {
    // Comes first, so that a start in progress finds ctx_ done when it checks.
    cancel_();
    if (unregister_dns_) unregister_dns_();
    // A start that never happened fails from now on; one under way ends with the context.
    if (start_lock_.TryLock()) {
      if (!start_done_) {
        start_done_ = true;
        start_err_ = Error("tailscale outbound closed");
        init_->Set(Error("tailscale outbound closed"));
      }
      start_lock_.Unlock();
    }
    if (server_started_.load()) out = closeNode();
  });
  return out;
}

// Start and Close may both get here. The exchange lets the first one close the node, and the other
// returns success.
Result<void> Tailscale::closeNode() {
  if (node_closed_.exchange(true)) return {};
  return node_->Close();
}

}  // namespace zelk::outbound
