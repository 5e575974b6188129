/*
 * Builds an outbound from a Sudoku option record and opens its connections. NewSudoku turns the
 * options into one base configuration; each dial copies that, adds its target, and reaches the
 * server by plain TCP or an HTTP tunnel, with the protocol handshake done before the connection is
 * handed on. A TCP target then goes out as an open message, or is passed to the multiplex dialer
 * when there is one; a UDP session sends a start message instead. SudokuTunnelClients is the state
 * that dials of one outbound share, guarded by its own mutex.
 */
#include "kernel/adapter/outbound/sudoku/sudoku.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/context.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/early_handshake.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/kip.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::outbound {
namespace httpmask = sudoku::httpmask;
namespace {

// The disable flag wins over the mode: with the mask off, a mode of "stream" still gives a plain
// TCP dial.
bool usesHTTPTunnel(const sudoku::ProtocolConfig& cfg) {
  return !cfg.DisableHTTPMask && sudoku::isHTTPMaskTunnelMode(cfg.HTTPMaskMode);
}

// The returned function holds a share of the dialer, so it stays usable after the caller's own
// pointer is gone.
httpmask::DialFunc dialThrough(std::shared_ptr<api::Dialer> dialer) {
  return [dialer](Context c, std::string network, std::string address) {
    return dialer->DialContext(std::move(c), std::move(network), std::move(address));
  };
}

// The full client handshake on a tunnel connection; inside the tunnel no disguise header
// goes in front of it.
httpmask::UpgradeFunc upgradeHook(const sudoku::ProtocolConfig& cfg) {
  // The hook may run after the caller's configuration has gone out of scope, and ClientHandshake
  // takes a pointer, so the closure owns a copy. Setting the flag on that copy leaves the caller's
  // setting alone.
  auto inner = std::make_shared<sudoku::ProtocolConfig>(cfg);
  inner->DisableHTTPMask = true;
  return [inner](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto hs = co_await sudoku::ClientHandshake(raw, inner.get());
    if (!hs) co_return Fail(std::move(hs.error()));
    co_return netio::ConnPtr(std::move(*hs));
  };
}

// A tunnel connection to the server, handshaken in the tunnel's first exchange or inside it;
// through the node's shared session client when one is given.
netio::Task<Result<netio::ConnPtr>> DialTunnelAndHandshake(std::shared_ptr<api::Dialer> dialer, std::string addr,
                                                           Context ctx, sudoku::ProtocolConfig cfg,
                                                           std::shared_ptr<SudokuTunnelClients> shared) {
  // A placeholder only: both branches below assign c before it is read.
  Result<netio::ConnPtr> c = Fail(Error("no tunnel"));
  // The mode is trimmed and lowercased before the comparison, so " WS " counts as "ws" and takes
  // the one-off dial below. That dial also serves callers that pass no shared clients.
  if (shared && sudoku::MultiplexMode(&cfg) == "auto" &&
      sudoku::LowerASCII(utils::TrimSpace(cfg.HTTPMaskMode)) != "ws") {
    auto client = shared->Get(cfg, dialer);
    if (!client) co_return Failf("{} connect error: {}", addr, client.error());
    httpmask::TunnelDialOptions o;
    o.Mode = cfg.HTTPMaskMode;
    o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
    o.HostOverride = cfg.HTTPMaskHost;
    o.PathRoot = cfg.HTTPMaskPathRoot;
    // Mode, host, path root, key and handshake hook travel with each dial. The cached client
    // itself is tied only to address, TLS and host.
    o.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
    o.Upgrade = upgradeHook(cfg);
    o.DialContext = dialThrough(dialer);
    c = co_await (*client)->DialTunnel(ctx, std::move(o));
    // Dropping the client makes the next Get build a new one, so later dials do not reuse sessions
    // of a client that has just failed.
    if (!c) shared->Reset();
  } else {
    c = co_await sudoku::DialHTTPMaskTunnel(ctx, addr, &cfg, dialThrough(dialer), upgradeHook(cfg));
  }
  if (!c) co_return Failf("{} connect error: {}", addr, c.error());
  co_return c;
}

// A connection to the server, handshaken; bound to ctx until the handshake is over.
netio::Task<Result<netio::ConnPtr>> DialAndHandshake(std::shared_ptr<api::Dialer> dialer, std::string addr, Context ctx,
                                                     sudoku::ProtocolConfig cfg,
                                                     std::shared_ptr<SudokuTunnelClients> shared = nullptr) {
  // The tunnel path does its own handshake through upgradeHook, so nothing below may run for it; a
  // second handshake would break the stream.
  if (usesHTTPTunnel(cfg)) {
    co_return co_await DialTunnelAndHandshake(std::move(dialer), std::move(addr), std::move(ctx), std::move(cfg),
                                              std::move(shared));
  }
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c) co_return Failf("{} connect error: {}", addr, c.error());
  net::ContextConnDone done;
  // A context that can never end needs no watching, so the binding is set up only for one that
  // can.
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, *c);
  auto hs = co_await sudoku::ClientHandshake(*c, &cfg);
  // done receives hs by pointer, so it has to be awaited before hs is examined. It also ends the
  // binding before the connection is returned, so the connection can outlive the dial's context.
  co_await done(&hs);
  // The caller never sees the raw connection on failure, so it is closed here.
  if (!hs) {
    (void)(*c)->Close();
    co_return Fail(std::move(hs.error()));
  }
  co_return netio::ConnPtr(std::move(*hs));
}

}  // namespace

// Returns the cached client while address, TLS flag and trimmed host stay the same, and otherwise
// builds and stores a new one. For example.com:8443 without TLS or host the key is
// "example.com:8443|false|". The dialer is not part of the key: a cached client keeps the one it
// was built with, so callers sharing this object should pass the same dialer.
Result<std::shared_ptr<httpmask::TunnelClient>> SudokuTunnelClients::Get(const sudoku::ProtocolConfig& cfg,
                                                                         std::shared_ptr<api::Dialer> dialer) {
  const std::string key = cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                          std::string(utils::TrimSpace(cfg.HTTPMaskHost));
  {
    // The lock covers only the lookup; the client is built without it, so other callers are not
    // held up meanwhile.
    std::lock_guard lock(mu_);
    if (client_ && key_ == key) return client_;
  }
  auto made = httpmask::NewTunnelClient(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost,
                                        dialThrough(std::move(dialer)));
  if (!made) return Fail(std::move(made.error()));
  std::lock_guard lock(mu_);
  // Another caller may have stored a client for the same key while this one was being built. The
  // stored one wins, so that both callers share its sessions, and the new one is discarded.
  if (client_ && key_ == key) {
    (*made)->CloseIdleConnections();
    return client_;
  }
  // Only the idle connections of the replaced client are closed here. A dial still holding its
  // shared pointer keeps the object alive.
  if (client_) client_->CloseIdleConnections();
  client_ = std::move(*made);
  key_ = key;
  return client_;
}

// Does nothing harmful when no client is stored, so it can be called repeatedly. Dials already
// under way keep their own share of the client.
void SudokuTunnelClients::Reset() {
  std::lock_guard lock(mu_);
  if (client_) client_->CloseIdleConnections();
  client_.reset();
  key_.clear();
}

Sudoku::Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), base_conf_(std::move(conf)) {
  // Must come before the multiplex dialer is made, because the lambda below copies dialer_.
  dialer_ = option_.NewDialer(DialOptions());
  if (sudoku::SessionMuxEnabled(&base_conf_)) {
    // The dialer's sessions may outlive a dial; what they need is held by the function.
    mux_dialer_ = *sudoku::NewMultiplexDialer([dialer = dialer_, addr = addr_, cfg = base_conf_](Context ctx) {
      // No shared tunnel clients are passed, so in a tunnel mode these connections come from
      // DialHTTPMaskTunnel. The multiplex dialer does the sharing itself.
      return DialAndHandshake(dialer, addr, std::move(ctx), cfg);
    });
  }
}

// Reports success even when closing the multiplex dialer fails.
Result<void> Sudoku::Close() {
  if (mux_dialer_) (void)mux_dialer_->Close();
  tunnel_clients_->Reset();
  return {};
}

api::ProxyInfo Sudoku::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Refuses a missing record, port 0, or a destination with neither host name nor IP address. The
// result is a copy, so concurrent dials never write to base_conf_.
Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const api::MetadataPtr& metadata) const {
  if (!metadata || metadata->DstPort == 0 || (metadata->Host.empty() && !metadata->DstIP)) {
    return Fail(Error("invalid metadata for sudoku outbound"));
  }
  sudoku::ProtocolConfig cfg = base_conf_;
  cfg.TargetAddress = metadata->RemoteAddress();
  // This runs after the target is set; the check in NewSudoku ran on a configuration that had none
  // yet.
  if (auto r = cfg.ValidateClient(); !r) return Fail(std::move(r.error()));
  return cfg;
}

netio::Task<Result<netio::ConnPtr>> Sudoku::dialAndHandshake(Context ctx, sudoku::ProtocolConfig cfg) {
  return DialAndHandshake(dialer_, addr_, std::move(ctx), std::move(cfg), tunnel_clients_);
}

// Returns once the target address has been written, without waiting for the server to answer about
// the target.
netio::Task<Result<api::ConnPtr>> Sudoku::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto cfg = buildConfig(metadata);
  if (!cfg) co_return Fail(std::move(cfg.error()));
  // Copied out because cfg is moved into the dial below, while the target is still needed to
  // encode the address.
  const std::string target = cfg->TargetAddress;
  // With multiplexing, the configuration built above serves only to check the metadata and supply
  // the target; the connections use the copy captured in the constructor.
  if (mux_dialer_) {
    auto s = co_await mux_dialer_->Dial(ctx, target);
    if (!s) co_return Fail(std::move(s.error()));
    co_return NewConn(std::move(*s), *this);
  }
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return Fail(std::move(c.error()));
  auto addr = sudoku::EncodeAddress(target);
  if (!addr) {
    (void)(*c)->Close();
    co_return Failf("encode target address failed: {}", addr.error());
  }
  net::ContextConnDone done;
  // The binding made during the handshake has already ended, so the write of the address needs its
  // own.
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, *c);
  auto w = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeOpenTCP, *addr);
  co_await done(&w);
  if (!w) {
    (void)(*c)->Close();
    co_return Failf("send target address failed: {}", w.error());
  }
  co_return NewConn(std::move(*c), *this);
}

// Opens a connection of its own for each UDP session, even when mux_dialer_ is set. ResolveUDP
// runs first, so buildConfig checks the metadata as that step left it.
netio::Task<Result<api::PacketConnPtr>> Sudoku::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto cfg = buildConfig(metadata);
  if (!cfg) co_return Fail(std::move(cfg.error()));
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return Fail(std::move(c.error()));
  // The start message has an empty payload: unlike the TCP open message, it names no target.
  auto w = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeStartUoT, {});
  if (!w) {
    (void)(*c)->Close();
    co_return Failf("start uot failed: {}", w.error());
  }
  auto pc = packet::NewThreadSafePacketConn(sudoku::NewUoTPacketConn(std::move(*c)));
  co_return NewPacketConn(std::move(pc), *this);
}

// Flat options are applied first and the httpmask record over them, then tables are built and the
// whole is validated. Any failure returns an error, so no outbound exists with a half-checked
// configuration.
Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
  if (option.Server.empty()) return Fail(Error("server is required"));
  if (option.Port <= 0 || option.Port > 65535) return Failf("invalid port: {}", option.Port);
  if (option.Key.empty()) return Fail(Error("key is required"));
  auto tableType = sudoku::NormalizeTableType(option.TableType);
  if (!tableType) return Fail(std::move(tableType.error()));

  sudoku::ProtocolConfig cfg = sudoku::DefaultConfig();
  // The current defaults go in as fallbacks. With defaults 10 and 30, a minimum of 20 alone gives
  // 20 to 30, and a maximum of 5 alone gives 5 to 5.
  std::tie(cfg.PaddingMin, cfg.PaddingMax) =
      sudoku::ResolvePadding(option.PaddingMin, option.PaddingMax, cfg.PaddingMin, cfg.PaddingMax);
  cfg.EnablePureDownlink = sudoku::DerefBool(option.EnablePureDownlink, true);
  // An unset http-mask leaves the mask on; only an explicit false turns it off.
  cfg.DisableHTTPMask = option.HTTPMask.has_value() && !*option.HTTPMask;
  cfg.HTTPMaskMode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  cfg.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  cfg.HTTPMaskHost = option.HTTPMaskHost;
  cfg.HTTPMaskPathRoot = std::string(utils::TrimSpace(option.PathRoot));
  std::string multiplex = "off";
  // The first value that is not blank wins, so http-mask-multiplex takes precedence over
  // multiplex, and "off" stays when both are blank.
  for (const std::string* m : {&option.HTTPMaskMultiplex, &option.Multiplex}) {
    if (!utils::TrimSpace(*m).empty()) {
      multiplex = *m;
      break;
    }
  }
  if (const auto& hm = option.HTTPMaskOptions) {
    // These three are copied even when the record omits them, so its defaults override the flat
    // options: a record without tls turns off http-mask-tls: true.
    cfg.DisableHTTPMask = hm->Disable;
    cfg.HTTPMaskTLSEnabled = hm->TLS;
    cfg.HTTPMaskHost = hm->Host;
    if (auto root = utils::TrimSpace(hm->PathRoot); !root.empty()) cfg.HTTPMaskPathRoot = std::string(root);
    if (!hm->Mode.empty()) cfg.HTTPMaskMode = hm->Mode;
    if (auto m = utils::TrimSpace(hm->Multiplex); !m.empty()) multiplex = std::string(m);
  }
  cfg.Multiplex = multiplex;
  // JoinHostPort puts brackets around an IPv6 host: "::1" with port 1 becomes "[::1]:1".
  cfg.ServerAddress = netio::JoinHostPort(option.Server, std::to_string(option.Port));
  cfg.Key = option.Key;
  cfg.AEADMethod = option.AEADMethod.empty() ? "chacha20-poly1305" : option.AEADMethod;
  cfg.HandshakeTimeoutSeconds = 5;

  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(option.Key), *tableType, option.CustomTable,
                                                    option.CustomTables);
  if (!tables) return Failf("build table(s) failed: {}", tables.error());
  // A single table goes in Table and several go in Tables, so code reading the configuration has
  // to look at both.
  if (tables->size() == 1) {
    cfg.Table = tables->front();
  } else {
    cfg.Tables = std::move(*tables);
  }
  if (auto r = cfg.Validate(); !r) return Fail(std::move(r.error()));

  // Reads option, so it has to stay ahead of the statement that moves option away.
  auto base = BaseOptionOf(option, option.Name, cfg.ServerAddress, api::AdapterType::Sudoku, true);
  return std::make_shared<Sudoku>(std::move(base), std::move(option), std::move(cfg));
}

}  // namespace zelk::outbound
