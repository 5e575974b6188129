/*
 * Turns a "snell" entry into a checked, read-only plan and opens connections from it. NewSnell has
 * PlanLayers decode the camouflage settings, settles the protocol version and whether connections
 * are reused, and hands the shared plan to the adapter. A dial then goes through fixed layers: the
 * TCP stream, WrapSnell's camouflage and cipher, and the request header from WriteHeaderContext.
 * With reuse, DialContext gets the first two from the pool and writes only the header itself,
 * while UDP sessions skip the pool and open a stream of their own. When a layer fails, the code
 * that dialled the TCP stream closes it.
 */
#include "kernel/adapter/outbound/snell/snell.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/context.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/jls/client.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/shadowtls/client.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::outbound {
namespace {

// Camouflage by mode, then the version's cipher: the Snell connection before its header.
netio::Task<Result<snell::SnellPtr>> WrapSnell(std::shared_ptr<const SnellPlan> plan, Context ctx, netio::ConnPtr c) {
  // The reference stays valid across the awaits below because this coroutine holds the plan
  // through its own shared_ptr. An empty mode matches no branch and leaves the stream bare;
  // PlanLayers has already refused unknown modes.
  const std::string& mode = plan->obfs.Mode;
  if (mode == "tls") {
    c = obfs::NewTLSObfs(std::move(c), plan->obfs.Host);
  } else if (mode == "http") {
    c = obfs::NewHTTPObfs(std::move(c), plan->obfs.Host, plan->port);
  } else if (mode == "shadow-tls") {
    // Unlike the two simple-obfs wrappers, this layer is awaited and can fail. The stream has been
    // moved away by then, so only the error goes back, and the caller closes the stream through
    // the pointer it kept.
    auto r = co_await shadowtls::NewShadowTLS(ctx, std::move(c), plan->shadowTLS.get());
    if (!r) co_return Fail(std::move(r.error()));
    c = std::move(*r);
  } else if (mode == "restls") {
    auto r = co_await restls::NewRestls(ctx, std::move(c), *plan->restls);
    if (!r) co_return Fail(std::move(r.error()));
    c = std::move(*r);
  } else if (mode == "jls") {
    auto r = co_await jls::NewClient(ctx, std::move(c), plan->jls.get());
    if (!r) co_return Fail(std::move(r.error()));
    c = std::move(*r);
  }
  // The cipher goes on last, on top of the camouflage, so what Snell writes is encrypted first and
  // disguised afterwards.
  co_return snell::ClientStreamConn(std::move(c), plan->psk, plan->version);
}

// The request header: UDP (with the version 4 reply when `plain` is the bare Snell
// connection) or TCP to the metadata's host, else its IP.
netio::Task<Result<void>> WriteHeaderContext(Context ctx, netio::ConnPtr conn, snell::Snell* plain,
                                             api::MetadataPtr metadata, int version, bool reuse) {
  net::ContextConnDone done;
  // A context that can never end, such as Background(), needs no watch on the connection. The done
  // step is awaited on success and failure alike, and it gets the address of r, so r may be
  // returned only after it.
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, conn);
  Result<void> r;
  if (metadata->NetWork == api::NetWork::UDP) {
    r = co_await snell::WriteUDPHeader(*conn, version);
    // Reading the version 4 reply here turns a server's refusal into a dial error. Version 3
    // returns as soon as the header is written.
    if (r && version == 4 && plain != nullptr) r = co_await plain->ReadReply();
  } else {
    std::string host = metadata->Host;
    if (host.empty() && metadata->DstIP) host = metadata->DstIP->to_string();
    r = co_await snell::WriteHeaderWithReuse(*conn, std::move(host), metadata->DstPort, version, reuse);
  }
  co_await done(&r);
  co_return r;
}

// Decodes the same obfs-opts up to twice: first for the mode and simple-obfs host, then as the
// option type of that mode. Bad settings therefore fail when the adapter is built and not at each
// dial. The plan's version keeps its default of 1 here; NewSnell sets the real one.
Result<SnellPlan> PlanLayers(const SnellOption& option, const std::string& addr) {
  SnellPlan plan;
  plan.addr = addr;
  plan.port = std::to_string(option.Port);
  plan.psk.assign(reinterpret_cast<const std::byte*>(option.Psk.data()),
                  reinterpret_cast<const std::byte*>(option.Psk.data()) + option.Psk.size());
  auto decoder = structure::ObfsDecoder();
  if (auto r = decoder.Decode(option.ObfsOpts, &plan.obfs); !r) {
    return Failf("snell {} initialize obfs error: {}", addr, r.error());
  }
  const std::string& mode = plan.obfs.Mode;
  // These modes need nothing beyond the mode and host decoded above, so the three config pointers
  // stay null.
  if (mode.empty() || mode == "tls" || mode == "http") return plan;
  if (mode == "shadow-tls") {
    SnellShadowTLSOption o;
    if (auto r = decoder.Decode(option.ObfsOpts, &o); !r) {
      return Failf("snell {} initialize shadow-tls-plugin error: {}", addr, r.error());
    }
    if (auto r = shadowtls::checkVersion(o.Version); !r) {
      return Failf("snell {} initialize shadow-tls-plugin error: {}", addr, r.error());
    }
    // The client fingerprint comes from the entry itself, not from obfs-opts; the restls and jls
    // branches take it from there too.
    plan.shadowTLS = std::make_shared<const shadowtls::ShadowTLSOption>(
        shadowtls::ShadowTLSOption{.Password = o.Password,
                                   .Host = o.Host,
                                   .Fingerprint = o.Fingerprint,
                                   .Certificate = o.Certificate,
                                   .PrivateKey = o.PrivateKey,
                                   .ClientFingerprint = option.ClientFingerprint,
                                   .SkipCertVerify = o.SkipCertVerify,
                                   .NameCertVerify = o.NameCertVerify,
                                   .Version = o.Version,
                                   .ALPN = o.ALPN});
    return plan;
  }
  if (mode == "restls") {
    RestlsPluginOption o;
    if (auto r = decoder.Decode(option.ObfsOpts, &o); !r) {
      return Failf("snell {} initialize restls-plugin error: {}", addr, r.error());
    }
    auto cfg = BuildRestlsPlugin(o, option.ClientFingerprint);
    if (!cfg) return Failf("snell {} initialize restls-plugin error: {}", addr, cfg.error());
    plan.restls = std::make_shared<const restls::ClientConfig>(std::move(*cfg));
    return plan;
  }
  if (mode == "jls") {
    SnellJLSOption o;
    if (auto r = decoder.Decode(option.ObfsOpts, &o); !r) {
      return Failf("snell {} initialize jls-plugin error: {}", addr, r.error());
    }
    auto cfg = jls::NewClientConfig(o.Host, o.Username, o.Password, o.ALPN);
    if (!cfg) return Failf("snell {} initialize jls-plugin error: {}", addr, cfg.error());
    cfg->ClientFingerprint = option.ClientFingerprint;
    plan.jls = std::make_shared<const jls::ClientConfig>(std::move(*cfg));
    return plan;
  }
  // WrapSnell treats a mode it doesn't know as no camouflage, so a misspelt mode has to be stopped
  // here or it would connect undisguised.
  return Failf("snell {} obfs mode error: {}", addr, mode);
}

}  // namespace

Snell::Snell(BaseOption base, SnellOption option, std::shared_ptr<const SnellPlan> plan, bool reuse)
    : Base(std::move(base)), option_(std::move(option)), plan_(std::move(plan)), reuse_(reuse) {
  // The dialer is made from option_, since the option parameter has already been moved from.
  dialer_ = option_.NewDialer(DialOptions());
  if (!reuse_) return;
  // The pool may outlive the adapter (its connections hold it), so its dial function holds
  // what it needs itself.
  pool_ = snell::Pool::New([plan = plan_, dialer = dialer_](Context ctx) -> netio::Task<Result<snell::SnellPtr>> {
    auto c = co_await dialer->DialContext(ctx, "tcp", plan->addr);
    if (!c) co_return Fail(std::move(c.error()));
    auto s = co_await WrapSnell(plan, std::move(ctx), *c);
    // The pool receives only the error, so the TCP stream must be closed here. WrapSnell was given
    // a copy of the pointer, which leaves c usable.
    if (!s) (void)(*c)->Close();
    co_return s;
  });
}

api::ProxyInfo Snell::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<Snell::Stream> Snell::StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata) {
  auto s = co_await WrapSnell(plan_, ctx, std::move(c));
  // A null conn tells the caller that camouflage or cipher setup failed, before any Snell stream
  // existed.
  if (!s) co_return Stream{nullptr, std::move(s.error())};
  // The raw pointer is good for the whole await because s stays in this coroutine's frame. Passing
  // it is what allows the version 4 UDP reply to be read.
  auto r = co_await WriteHeaderContext(std::move(ctx), *s, s->get(), std::move(metadata), plan_->version, reuse_);
  if (!r) co_return Stream{std::move(*s), std::move(r.error())};
  co_return Stream{std::move(*s), std::nullopt};
}

netio::Task<Result<api::ConnPtr>> Snell::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (pool_) {
    // The pool's dial is not bound to this caller: the connection may serve later ones.
    auto got = co_await pool_->GetContext(Context::Background());
    if (!got) co_return Fail(std::move(got.error()));
    std::shared_ptr<snell::PoolConn> pc = std::move(*got);
    // The header belongs to this request, so it runs under the caller's context although the
    // pool's dial did not.
    auto r = co_await WriteHeaderContext(std::move(ctx), pc, nullptr, std::move(metadata), plan_->version, true);
    if (!r) {
      (void)pc->Close();
      co_return Fail(std::move(r.error()));
    }
    // Marked only once the header is written in full; a connection that failed halfway was closed
    // above without the mark.
    pc->MarkReusable();
    co_return NewConn(std::move(pc), *this);
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Failf("{} connect error: {}", addr_, c.error());
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
  // Closing the TCP stream covers both kinds of failure, since s.conn is null when wrapping
  // failed.
  if (s.err) {
    (void)(*c)->Close();
    co_return Fail(std::move(*s.err));
  }
  co_return NewConn(std::move(s.conn), *this);
}

netio::Task<Result<api::PacketConnPtr>> Snell::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(std::move(c.error()));
  // The session's own stream always carries the UDP request, whatever the caller's network.
  auto udp = std::make_shared<api::Metadata>(*metadata);
  udp->NetWork = api::NetWork::UDP;
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(udp));
  if (s.err) {
    (void)(*c)->Close();
    co_return Fail(std::move(*s.err));
  }
  co_return NewPacketConn(std::make_shared<snell::PacketConn>(std::move(s.conn)), *this);
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option) {
  std::string addr = netio::JoinHostPort(option.Server, std::to_string(option.Port));
  auto plan = PlanLayers(option, addr);
  if (!plan) return Fail(std::move(plan.error()));
  int version = option.Version;
  // Version 0, the value when the entry gives none, means 1, and 5 is handled as 4. The checks
  // below see the mapped number, so an entry with UDP and no version is refused as version 1.
  if (version == 0) version = 1;
  if (version == 5) version = 4;
  // Version 2 reuses connections whatever the option says, version 4 only when asked; for 1 and 3
  // the option has no effect.
  bool reuse = version == 2 || (version == 4 && option.Reuse);
  if ((version == 1 || version == 2) && option.UDP) return Failf("snell version {} not support UDP", version);
  if (version < 1 || version > 4) return Failf("snell version error: {}", version);
  plan->version = version;

  // Must come before the return below, which moves option away.
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Snell, option.UDP);
  auto shared_plan = std::make_shared<const SnellPlan>(std::move(*plan));
  return std::make_shared<Snell>(std::move(base), std::move(option), std::move(shared_plan), reuse);
}

}  // namespace zelk::outbound
