/*
 * Runs the hello exchange over byte vectors instead of a live connection, so that it fits into the
 * tunnel's first request and response. The client builds its hello, keeps the nonce and ephemeral
 * key, and later turns the server's answer into session keys. The server tries its tables on the
 * request, then makes the answer and the matching keys in one pass. Both hellos are sealed under
 * keys from the pre-shared seed; the session keys come into use when WrapConn builds a new stack
 * over the tunnel stream. The remaining code connects these steps to the tunnel's hooks, the
 * client's dial and the server's accept path.
 */
#include "kernel/transport/sudoku/early_handshake.h"

#include <openssl/rand.h>

#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/sudoku/crypto/record.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/memory_conn.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/sudoku/stack.h"

namespace zelk::sudoku {
namespace {

// In seconds; a floor for the server handshake inside a tunnel, applied in
// HTTPMaskTunnelServer::WrapConn.
constexpr int kEarlyTunnelHandshakeTimeout = 15;

int64_t earlyNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ProtocolConfig codecAsProtocol(const EarlyCodecConfig& c) {
  ProtocolConfig p;
  p.EnablePureDownlink = c.EnablePureDownlink;
  p.PaddingMin = c.PaddingMin;
  p.PaddingMax = c.PaddingMax;
  return p;
}

netio::ConnPtr buildEarlyClientObfsConn(netio::ConnPtr conn, const EarlyCodecConfig& c, const TablePtr& table) {
  return buildClientObfsConn(std::move(conn), codecAsProtocol(c), table);
}

netio::ConnPtr buildEarlyServerObfsConn(netio::ConnPtr conn, const EarlyCodecConfig& c, const TablePtr& table) {
  return buildServerObfsConn(std::move(conn), codecAsProtocol(c), table, false).conn;
}

// The record layer in memory under the pre-shared keys of one side.
Result<std::shared_ptr<RecordConn>> earlyPSKRecords(netio::ConnPtr obfs, const EarlyCodecConfig& c, bool client) {
  const auto psk = derivePSKDirectionalBases(c.PSK);
  // The key a side writes with comes first and the key it reads with second, so the client passes
  // c2s, s2c and the server s2c, c2s. With the same order on both sides, neither could open the
  // other's records.
  return client ? NewRecordConn(std::move(obfs), c.AEAD, psk.c2s, psk.s2c)
                : NewRecordConn(std::move(obfs), c.AEAD, psk.s2c, psk.c2s);
}

// Runs the server's half for one candidate table. Any failure ends only this attempt, and
// ProcessEarlyClientPayload goes on to the next table. The parameters are references held across
// suspensions, so the caller must keep them alive until the task ends.
netio::Task<Result<EarlyServerState>> processEarlyClientPayloadForTable(const EarlyCodecConfig& cfg,
                                                                        const TablePtr& candidate,
                                                                        const ReplayAllowFunc& allow,
                                                                        const std::vector<TablePtr>& tables,
                                                                        const std::vector<std::byte>& payload) {
  // The payload itself stays unchanged, because the next table may have to decode it again from
  // the first byte.
  auto in =
      earlyPSKRecords(buildEarlyServerObfsConn(std::make_shared<MemoryConn>(payload), cfg, candidate), cfg, false);
  if (!in) co_return Fail(std::move(in.error()));
  auto m = co_await ReadKIPMessage(in->get());
  if (!m) co_return Fail(std::move(m.error()));
  if (m->Type != KIPTypeClientHello) co_return Failf("unexpected handshake message: {}", m->Type);
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return Fail(std::move(hello.error()));
  // The client's clock may be ahead or behind, so both signs are checked; a difference of exactly
  // kHandshakeSkewSeconds still passes.
  const int64_t skew = earlyNowUnix() - hello->Timestamp;
  if (skew > kHandshakeSkewSeconds || skew < -kHandshakeSkewSeconds) co_return Fail(Error("time skew/replay"));
  const std::string user = UserHashHex(hello->UserHash);
  // Comes after decoding and the time check, so a wrong table or a stale hello never brings a
  // nonce to the guard. An empty allow function skips the check.
  if (allow && !allow(user, hello->Nonce, std::chrono::system_clock::now())) co_return Fail(Error("replay detected"));
  // The hello may carry a table hint, so the table used from here on can differ from the candidate
  // that decoded it.
  auto table = ResolveClientHelloTable(candidate, tables, &*hello);
  if (!table) co_return Failf("resolve table hint failed: {}", table.error());
  // The private key lives only for this call; what outlasts it is the pair of session bases
  // derived from the shared secret.
  const x25519::Key priv = x25519::GeneratePrivate();
  auto shared = x25519SharedSecret(&priv, hello->ClientPub);
  if (!shared) co_return Failf("ecdh failed: {}", shared.error());
  auto keys = deriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  if (!keys) co_return Failf("derive session keys failed: {}", keys.error());
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = x25519::PublicKey(priv);
  // Only features known to both sides remain: an offer of 0b110 against support for 0b011 gives
  // 0b010.
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto mem = std::make_shared<MemoryConn>();
  // The answer needs a fresh stack, since the reading one sits on the request's bytes and may use
  // another table. It is still sealed under the pre-shared keys, because the client cannot derive
  // the session keys before it has read ServerPub.
  auto out = earlyPSKRecords(buildEarlyServerObfsConn(mem, cfg, *table), cfg, false);
  if (!out) co_return Failf("server early crypto setup failed: {}", out.error());
  if (auto w = co_await WriteKIPMessage(out->get(), KIPTypeServerHello, sh.EncodePayload()); !w) {
    co_return Failf("write early server hello failed: {}", w.error());
  }
  co_return EarlyServerState{mem->Written(), user, cfg, *table, std::move(*keys)};
}

}  // namespace

EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string psk) {
  return EarlyCodecConfig{std::move(psk), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin, cfg.PaddingMax};
}

// Does all the sending work up front: the hello is written into a memory connection and its bytes
// are stored as the request payload. The nonce and ephemeral key stay in the state because
// ProcessResponse needs them to check the answer and compute the shared secret.
netio::Task<Result<std::shared_ptr<EarlyClientState>>> EarlyClientState::New(EarlyCodecConfig cfg, TablePtr table,
                                                                             uint32_t hint, bool hasHint,
                                                                             UserHash userHash, uint32_t features) {
  if (!table) co_return Fail(Error("nil table"));
  auto s = std::make_shared<EarlyClientState>();
  s->ephemeral_ = x25519::GeneratePrivate();
  if (RAND_bytes(s->nonce_.data(), int(s->nonce_.size())) != 1) {
    co_return Failf("nonce generate failed: {}", Error("random source failed"));
  }
  KIPClientHello hello;
  hello.Timestamp = earlyNowUnix();
  hello.UserHash = userHash;
  hello.Nonce = s->nonce_;
  hello.ClientPub = x25519::PublicKey(s->ephemeral_);
  hello.Features = features;
  hello.TableHint = hint;
  hello.HasTableHint = hasHint;
  auto mem = std::make_shared<MemoryConn>();
  auto rc = earlyPSKRecords(buildEarlyClientObfsConn(mem, cfg, table), cfg, true);
  if (!rc) co_return Failf("client early crypto setup failed: {}", rc.error());
  if (auto w = co_await WriteKIPMessage(rc->get(), KIPTypeClientHello, hello.EncodePayload()); !w) {
    co_return Failf("write early client hello failed: {}", w.error());
  }
  s->request_payload_ = mem->Written();
  // The configuration and table are moved only now, as the stack above was built from them.
  s->cfg_ = std::move(cfg);
  s->table_ = std::move(table);
  co_return s;
}

// Decodes the answer with the same table and pre-shared keys as the request, then derives the
// session bases. Members change only after every step has succeeded, so a failed answer leaves
// Ready() false.
netio::Task<Result<void>> EarlyClientState::ProcessResponse(std::vector<std::byte> payload) {
  auto rc = earlyPSKRecords(buildEarlyClientObfsConn(std::make_shared<MemoryConn>(std::move(payload)), cfg_, table_),
                            cfg_, true);
  if (!rc) co_return Failf("client early crypto setup failed: {}", rc.error());
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return Failf("read early server hello failed: {}", m.error());
  if (m->Type != KIPTypeServerHello) co_return Failf("unexpected early handshake message: {}", m->Type);
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Failf("decode early server hello failed: {}", sh.error());
  // The server echoes the client's nonce, which ties the answer to this request; an answer made
  // for another hello stops here, before any key is derived.
  if (sh->Nonce != nonce_) co_return Fail(Error("early handshake nonce mismatch"));
  auto shared = x25519SharedSecret(&ephemeral_, sh->ServerPub);
  if (!shared) co_return Failf("ecdh failed: {}", shared.error());
  auto keys = deriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!keys) co_return Failf("derive session keys failed: {}", keys.error());
  session_ = std::move(*keys);
  // Set after session_, since WrapConn takes this flag as proof that the keys are there.
  response_set_ = true;
  co_return Result<void>{};
}

Result<netio::ConnPtr> EarlyClientState::WrapConn(netio::ConnPtr conn) const {
  if (!response_set_) return Fail(Error("early handshake not completed"));
  auto rc =
      NewRecordConn(buildEarlyClientObfsConn(std::move(conn), cfg_, table_), cfg_.AEAD, session_.c2s, session_.s2c);
  if (!rc) return Failf("setup client session crypto failed: {}", rc.error());
  return netio::ConnPtr(std::move(*rc));
}

netio::Task<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg) {
  auto picked = pickClientTable(cfg);
  if (!picked) co_return Fail(std::move(picked.error()));
  auto state =
      co_await EarlyClientState::New(newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(cfg.Key)), picked->table,
                                     picked->hint, picked->sendHint, kipUserHashFromKey(cfg.Key), kKIPFeatures);
  if (!state) co_return Fail(std::move(state.error()));
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  h->RequestPayload = (*state)->RequestPayload();
  // Each of the three hooks holds a shared reference to the state, so the keys live as long as a
  // hook that may need them.
  h->HandleResponse = [s = *state](std::vector<std::byte> p) { return s->ProcessResponse(std::move(p)); };
  h->Ready = [s = *state] { return s->Ready(); };
  h->WrapConn = [s = *state](netio::ConnPtr c) { return s->WrapConn(std::move(c)); };
  co_return h;
}

Result<netio::ConnPtr> EarlyServerState::WrapConn(netio::ConnPtr conn) const {
  // Mirrors the client's WrapConn with the two keys swapped, and uses the table resolved from the
  // hello, not necessarily the one that decoded it.
  auto rc = NewRecordConn(buildEarlyServerObfsConn(std::move(conn), cfg, table), cfg.AEAD, session.s2c, session.c2s);
  if (!rc) return Failf("setup server session crypto failed: {}", rc.error());
  return netio::ConnPtr(std::move(*rc));
}

// Takes its arguments by value so that they live in the coroutine's frame while the attempts below
// refer to them.
netio::Task<Result<EarlyServerState>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayAllowFunc allow,
                                                                std::vector<TablePtr> tables,
                                                                std::vector<std::byte> payload) {
  if (payload.empty()) co_return Fail(Error("empty early payload"));
  if (tables.empty()) co_return Fail(Error("no tables configured"));
  // Keeps the first table's error and drops later ones: if two tables fail with errors A and B,
  // the caller gets A. The check for empty tables guarantees that it is set when the loop runs
  // out.
  std::optional<Error> first;
  for (const TablePtr& t : tables) {
    auto r = co_await processEarlyClientPayloadForTable(cfg, t, allow, tables, payload);
    if (r) co_return r;
    if (!first) first = std::move(r.error());
  }
  co_return Fail(std::move(*first));
}

std::shared_ptr<httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                                      std::vector<TablePtr> tables,
                                                                                      ReplayAllowFunc allow) {
  auto h = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  // The captures belong to the closure and not to the coroutine's frame, so the returned object
  // must stay alive while a Prepare call is running.
  h->Prepare = [cfg = std::move(cfg), tables = std::move(tables), allow = std::move(allow)](
                   std::vector<std::byte> payload) -> netio::Task<Result<httpmask::PreparedServerEarlyHandshake>> {
    auto s = co_await ProcessEarlyClientPayload(cfg, allow, tables, std::move(payload));
    if (!s) co_return Fail(std::move(s.error()));
    // Moved to shared ownership because the WrapConn hook is called later, after this coroutine
    // has ended.
    auto state = std::make_shared<EarlyServerState>(std::move(*s));
    httpmask::PreparedServerEarlyHandshake p;
    p.ResponsePayload = state->ResponsePayload;
    p.UserHash = state->UserHash;
    p.WrapConn = [state](netio::ConnPtr c) { return state->WrapConn(std::move(c)); };
    co_return p;
  };
  return h;
}

// Spaces around the mode and letter case do not matter: " WS " counts as "ws". An empty mode is
// not a tunnel mode.
bool isHTTPMaskTunnelMode(std::string_view mode) {
  const std::string m = LowerASCII(TrimSpace(mode));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

// Checks the configuration, prepares the early hello if one is wanted, and leaves the connection
// itself to the tunnel dialer. cfg is read again after a suspension, so it must outlive the task.
netio::Task<Result<netio::ConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddress,
                                                       const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                                       httpmask::UpgradeFunc upgrade) {
  if (cfg == nullptr) co_return Fail(Error("config is required"));
  if (cfg->DisableHTTPMask) co_return Fail(Error("http mask is disabled"));
  if (!isHTTPMaskTunnelMode(cfg->HTTPMaskMode)) {
    co_return Failf("http-mask-mode=\"{}\" does not use http tunnel", cfg->HTTPMaskMode);
  }
  httpmask::TunnelDialOptions opts;
  // Without an upgrade callback no hello is prepared and EarlyHandshake stays unset. The test has
  // to come before the callback is moved into the options.
  if (upgrade) {
    auto early = co_await newClientHTTPMaskEarlyHandshake(*cfg);
    if (!early) co_return Fail(std::move(early.error()));
    opts.EarlyHandshake = std::move(*early);
  }
  opts.Mode = cfg->HTTPMaskMode;
  opts.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  opts.HostOverride = cfg->HTTPMaskHost;
  opts.PathRoot = cfg->HTTPMaskPathRoot;
  opts.AuthKey = ClientAEADSeed(cfg->Key);
  opts.Upgrade = std::move(upgrade);
  opts.DialContext = std::move(dial);
  co_return co_await httpmask::DialTunnel(std::move(ctx), std::move(serverAddress), std::move(opts));
}

// Leaves ts_ null when there is no configuration, the mask is disabled or the mode is not a tunnel
// one; WrapConn then hands connections on untouched.
HTTPMaskTunnelServer::HTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThrough) {
  if (cfg == nullptr) return;
  // Stored before the early return below, because WrapConn also gives the configuration to
  // connections that skip the tunnel.
  cfg_ = *cfg;
  if (cfg->DisableHTTPMask || !isHTTPMaskTunnelMode(cfg->HTTPMaskMode)) return;
  const std::string seed = ServerAEADSeed(cfg->Key);
  httpmask::TunnelServerOptions o;
  o.Mode = cfg->HTTPMaskMode;
  o.PathRoot = cfg->HTTPMaskPathRoot;
  o.AuthKey = seed;
  o.PassThroughOnReject = passThrough;
  // The same seed serves as the tunnel's authentication key and as the pre-shared key of the early
  // hellos.
  o.EarlyHandshake = NewHTTPMaskServerEarlyHandshake(
      newHTTPMaskEarlyCodecConfig(*cfg, seed), cfg->tableCandidates(),
      [](const std::string& user, const Nonce& nonce, std::chrono::system_clock::time_point now) {
        // Uses the process-wide guard that ServerHandshake also asks, so a nonce is checked
        // against both ways of entry.
        return ReplayGuard::Process().allow(user, nonce, now);
      });
  ts_ = std::make_unique<httpmask::TunnelServer>(std::move(o));
}

// Sorts a connection into three outcomes: go on with the stored configuration, go on with one
// adapted to the tunnel, or handled, where conn is null and the caller has nothing to run a
// handshake on.
netio::Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(netio::ConnPtr conn) {
  if (!conn) co_return Wrapped{nullptr, std::nullopt, true, Error("nil conn")};
  if (!ts_) co_return Wrapped{conn, cfg_, false, std::nullopt};
  auto h = co_await ts_->HandleConn(conn);
  if (h.err) co_return Wrapped{nullptr, std::nullopt, true, std::move(h.err)};
  switch (h.result) {
    case httpmask::HandleResult::PassThrough:
      co_return Wrapped{h.conn, cfg_, false, std::nullopt};
    case httpmask::HandleResult::Tunnel: {
      // A copy, so the changes for this one stream do not reach the stored configuration used by
      // later connections.
      ProtocolConfig inner = *cfg_;
      // The tunnel has already dealt with the HTTP layer, so the handshake inside must not expect
      // a mask of its own.
      inner.DisableHTTPMask = true;
      // Raises short limits and leaves longer ones alone: 5 becomes 15, 30 stays 30. An unset 0
      // also becomes 15, where ServerHandshake would otherwise fall back to 5.
      if (inner.HandshakeTimeoutSeconds < kEarlyTunnelHandshakeTimeout) {
        inner.HandshakeTimeoutSeconds = kEarlyTunnelHandshakeTimeout;
      }
      co_return Wrapped{h.conn, std::move(inner), false, std::nullopt};
    }
    // The tunnel server has dealt with the connection itself, so this is reported as handled
    // without an error.
    default:
      co_return Wrapped{nullptr, std::nullopt, true, std::nullopt};
  }
}

}  // namespace zelk::sudoku
