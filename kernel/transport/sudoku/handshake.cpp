#include "kernel/transport/sudoku/handshake.h"

#include <chrono>
#include <cstring>

#include <openssl/rand.h>

#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/memory_conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/early.h"
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/sudoku/stack.h"

namespace zelk::sudoku {
namespace {

constexpr size_t kMaxProbeCandidates = 255;
// Checked before each further read, so the collected bytes can pass this limit by up to one read.
constexpr size_t kMaxProbeBytes = 65536;
constexpr size_t kProbeReadSize = 4096;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Accepts a clock that is off in either direction, up to and including kHandshakeSkewSeconds.
bool SkewTooLarge(int64_t ts) {
  const int64_t d = ts - NowUnix();
  return d > kHandshakeSkewSeconds || d < -kHandshakeSkewSeconds;
}

// An empty mode counts as legacy, so a configuration that names no mode gets the plain header
// mask.
bool isLegacyHTTPMaskMode(std::string_view mode) {
  const std::string m = LowerASCII(TrimSpace(mode));
  return m.empty() || m == "legacy";
}

using httpmask::PreBufferedConn;

// Takes what the reader has already fetched without touching the connection. The bytes must be
// copied before DropBuffered, because the span points into the reader's own buffer.
std::vector<std::byte> drainBuffered(net::BufferedReader& r) {
  auto b = r.BufferedBytes();
  std::vector<std::byte> out(b.begin(), b.end());
  r.DropBuffered();
  return out;
}

void Append(std::vector<std::byte>& to, std::span<const std::byte> b) { to.insert(to.end(), b.begin(), b.end()); }

// Sends the client hello, checks the server's answer and switches rc to the session keys; the
// result is the feature set the server selected. On failure rc stays open, and ClientHandshake
// closes it.
netio::Task<Result<uint32_t>> kipHandshakeClient(RecordConn* rc, std::string seed, uint32_t features, uint32_t hint,
                                                 bool sendHint, UserHash userHash) {
  if (rc == nullptr) co_return Fail(Error("nil conn"));
  const x25519::Key priv = x25519::GeneratePrivate();
  KIPClientHello hello;
  hello.Timestamp = NowUnix();
  hello.UserHash = userHash;
  if (RAND_bytes(hello.Nonce.data(), int(hello.Nonce.size())) != 1) {
    co_return Failf("nonce generate failed: {}", Error("random source failed"));
  }
  hello.ClientPub = x25519::PublicKey(priv);
  hello.Features = features;
  hello.TableHint = hint;
  hello.HasTableHint = sendHint;
  if (auto w = co_await WriteKIPMessage(rc, KIPTypeClientHello, hello.EncodePayload()); !w) {
    co_return Failf("write client hello failed: {}", w.error());
  }
  auto m = co_await ReadKIPMessage(rc);
  if (!m) co_return Failf("read server hello failed: {}", m.error());
  if (m->Type != KIPTypeServerHello) co_return Failf("unexpected handshake message: {}", m->Type);
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Failf("decode server hello failed: {}", sh.error());
  // The echoed nonce shows that the answer belongs to this hello and not to another exchange.
  if (sh->Nonce != hello.Nonce) co_return Fail(Error("handshake nonce mismatch"));
  auto shared = x25519SharedSecret(&priv, sh->ServerPub);
  if (!shared) co_return Failf("ecdh failed: {}", shared.error());
  auto keys = deriveSessionDirectionalBases(seed, *shared, hello.Nonce);
  if (!keys) co_return Failf("derive session keys failed: {}", keys.error());
  // Must come after the server hello has been read, as that message is still sealed under the
  // pre-shared keys. The write key goes first: c2s here, s2c in the server's Rekey.
  if (auto r = rc->Rekey(keys->c2s, keys->s2c); !r) co_return Failf("rekey failed: {}", r.error());
  co_return sh->SelectedFeats;
}

}  // namespace

netio::ConnPtr NewPreBufferedConn(netio::ConnPtr conn, std::vector<std::byte> buffered) {
  return std::make_shared<PreBufferedConn>(std::move(conn), std::move(buffered));
}

// Chooses the table for one connection, at random if there are several, so that connections spread
// over the configured tables.
Result<PickedTable> pickClientTable(const ProtocolConfig& cfg) {
  auto c = cfg.tableCandidates();
  if (c.empty()) return Fail(Error("no table configured"));
  // With a single table the server has nothing to choose, so the hint is filled in but marked as
  // not to be sent.
  if (c.size() == 1) return PickedTable{c[0], Hint(c[0]), false};
  unsigned char b;
  if (RAND_bytes(&b, 1) != 1) return Failf("random table pick failed: {}", Error("random source failed"));
  // The random byte is reduced to an index: with 3 tables, 200 % 3 = 2 picks the third.
  const TablePtr& t = c[b % c.size()];
  return PickedTable{t, Hint(t), true};
}

// Writes the optional legacy header, builds the stack and runs the hello exchange. cfg is used
// again after suspensions, so it must stay valid until the task ends.
netio::Task<Result<std::shared_ptr<RecordConn>>> ClientHandshake(netio::ConnPtr raw, const ProtocolConfig* cfg) {
  if (cfg == nullptr) co_return Fail(Error("config is required"));
  if (auto v = cfg->Validate(); !v) co_return Failf("invalid config: {}", v.error());
  // The header goes out on the raw connection before the stack exists, since the server strips it
  // before it starts decoding.
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    auto w = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg->ServerAddress, cfg->HTTPMaskPathRoot);
    if (!w) co_return Failf("write http mask failed: {}", w.error());
  }
  auto picked = pickClientTable(*cfg);
  if (!picked) co_return Fail(std::move(picked.error()));
  const std::string seed = ClientAEADSeed(cfg->Key);
  auto stack = buildClientObfsConn(raw, *cfg, picked->table);
  const auto psk = derivePSKDirectionalBases(seed);
  auto rc = NewRecordConn(stack, cfg->AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Failf("setup crypto failed: {}", rc.error());
  auto hs = co_await kipHandshakeClient(rc->get(), seed, kKIPFeatures, picked->hint, picked->sendHint,
                                        kipUserHashFromKey(cfg->Key));
  if (!hs) {
    (void)(*rc)->Close();
    co_return Fail(std::move(hs.error()));
  }
  co_return std::move(*rc);
}

// Tests whether a table decodes these bytes into a timely client hello; an empty result means yes.
// The replay guard is not asked here, because ServerHandshake reads the same hello again and a
// nonce recorded now would be refused then.
netio::Task<std::optional<Error>> probeHandshakeBytes(std::vector<std::byte> bytes, const ProtocolConfig& cfg,
                                                      TablePtr table) {
  auto stack = buildServerObfsConn(std::make_shared<MemoryConn>(std::move(bytes)), cfg, table, false);
  const auto psk = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  auto rc = NewRecordConn(stack.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return std::move(rc.error());
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return std::move(m.error());
  if (m->Type != KIPTypeClientHello) co_return Errorf("unexpected handshake message: {}", m->Type);
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return std::move(hello.error());
  if (SkewTooLarge(hello->Timestamp)) co_return Error("time skew/replay");
  co_return std::nullopt;
}

// Narrows the candidates by decoding everything received so far with each of them, and reads more
// while several remain possible. The consumed bytes are returned on failure too, so the caller can
// still account for them.
netio::Task<ProbeResult> selectTableByProbe(net::BufferedReader& r, const ProtocolConfig& cfg,
                                            std::vector<TablePtr> candidates) {
  ProbeResult out;
  if (candidates.empty()) {
    out.err = Error("no table candidates");
    co_return out;
  }
  if (candidates.size() > kMaxProbeCandidates) {
    out.err = Errorf("too many table candidates: {}", candidates.size());
    co_return out;
  }
  // Null tables are removed before the count decides whether probing is needed at all.
  std::erase(candidates, nullptr);
  if (candidates.empty()) {
    out.err = Error("no table candidates");
    co_return out;
  }
  // Starts with what an earlier peek or header read left in the reader, as those bytes will not
  // arrive again.
  out.consumed = drainBuffered(r);
  std::vector<std::byte> chunk(kProbeReadSize);
  // A single candidate is returned without a trial; if it is the wrong table, the real handshake
  // read reports it.
  while (candidates.size() > 1) {
    std::vector<TablePtr> alive;
    for (const TablePtr& t : candidates) {
      // Each round starts again from the first byte with a copy of all the bytes, because a failed
      // trial leaves no decoder to resume.
      auto e = co_await probeHandshakeBytes(out.consumed, cfg, t);
      if (!e) {
        // The caller continues on the raw connection, so bytes still held by the reader must be
        // added here or they would be lost.
        Append(out.consumed, drainBuffered(r));
        out.table = t;
        co_return out;
      }
      // Running out of input means the hello may just be incomplete, so the table stays in. Other
      // errors rule it out: if one of 3 tables ends early and two fail to decode, only the first
      // is left and it wins.
      if (e->Is(ErrorKind::kEof) || e->Is(ErrorKind::kUnexpectedEof)) alive.push_back(t);
    }
    candidates = std::move(alive);
    if (candidates.empty()) {
      out.err = Error("handshake table selection failed");
      co_return out;
    }
    if (candidates.size() == 1) break;
    if (out.consumed.size() >= kMaxProbeBytes) {
      out.err = Errorf("handshake probe exceeded {} bytes", kMaxProbeBytes);
      co_return out;
    }
    // Reads only when at least two tables are still possible, so a decided probe does not wait for
    // more data.
    auto n = co_await r.Read(chunk);
    if (!n) {
      out.err = Errorf("handshake probe read failed: {}", n.error());
      co_return out;
    }
    Append(out.consumed, std::span(chunk).first(*n));
  }
  Append(out.consumed, drainBuffered(r));
  out.table = candidates.front();
  co_return out;
}

namespace {

// Clears the handshake's read deadline on every way out.
struct DeadlineClear {
  // Not owned: the connection must outlive this object.
  netio::Conn* c;
  ~DeadlineClear() { (void)c->SetReadDeadline(netio::kNoDeadline); }
};

}  // namespace

// Finds the table, reads and checks the client hello, answers it and rekeys. Failures come in two
// kinds: plain ones carry only an error, while suspicious ones also return the connection and the
// bytes already taken from it.
netio::Task<std::expected<ServerHandshakeResult, HandshakeFailure>> ServerHandshake(netio::ConnPtr raw,
                                                                                    const ProtocolConfig* cfg) {
  using Out = std::expected<ServerHandshakeResult, HandshakeFailure>;
  auto plain = [](Error e) { return Out(std::unexpect, HandshakeFailure{std::move(e), false, nullptr, {}}); };
  if (!raw) co_return plain(Error("nil conn"));
  if (cfg == nullptr) co_return plain(Error("config is required"));
  if (auto v = cfg->Validate(); !v) co_return plain(Errorf("invalid config: {}", v.error()));
  // The hellos already went through the tunnel's first exchange.
  if (auto user = httpmask::EarlyHandshakeUserHash(raw)) co_return ServerHandshakeResult{raw, HandshakeMeta{*user}};

  // A configured value of 0 or less means 5 seconds. The limit is one deadline for the whole
  // handshake and does not restart with each read.
  const int timeout = cfg->HandshakeTimeoutSeconds > 0 ? cfg->HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(Clock::now() + std::chrono::seconds(timeout));
  // Also runs on success, so that the deadline does not cut off reads of the finished session.
  DeadlineClear clear{raw.get()};
  // Can fetch more than was asked for, which is why the paths below drain it or copy its buffer
  // before they go back to raw.
  net::BufferedReader reader(raw, 4096);
  auto suspicious = [&](Error e, std::vector<std::byte> consumed) {
    return Out(std::unexpect, HandshakeFailure{std::move(e), true, raw, std::move(consumed)});
  };

  // A legacy disguise header, when one is there.
  std::vector<std::byte> prefix;
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    // Peeking leaves the bytes in the reader, so a client that sent no header reaches the probe
    // with its stream intact.
    auto peek = co_await reader.Peek(4);
    if (httpmask::LooksLikeHTTPRequestStart(peek.bytes)) {
      auto c = co_await httpmask::ConsumeHeader(reader);
      if (c.error) {
        auto b = reader.BufferedBytes();
        // The bytes taken as header come first, then those still buffered, which keeps the order
        // in which they arrived.
        Append(c.bytes, b);
        co_return suspicious(Errorf("invalid http header: {}", *c.error), std::move(c.bytes));
      }
      prefix = std::move(c.bytes);
    }
  }

  auto probe = co_await selectTableByProbe(reader, *cfg, cfg->tableCandidates());
  if (probe.err) {
    std::vector<std::byte> all = prefix;
    Append(all, probe.consumed);
    co_return suspicious(std::move(*probe.err), std::move(all));
  }
  // Puts the probed bytes back in front of the connection, so the real stack decodes the hello
  // from its start.
  auto pre = std::make_shared<PreBufferedConn>(raw, std::move(probe.consumed));
  // Recording is on for this stack, unlike in the probe, because failAfterCodec needs the raw
  // bytes the uplink has read.
  auto stack = buildServerObfsConn(pre, *cfg, probe.table, true);
  // The header, what the uplink codec read, then what it had not read yet of the probe's
  // bytes: together, everything taken from the connection.
  auto failAfterCodec = [&](Error e) {
    std::vector<std::byte> all = prefix;
    Append(all, stack.uplink->GetBufferedAndRecorded());
    Append(all, pre->Unread());
    return suspicious(std::move(e), std::move(all));
  };

  const std::string seed = ServerAEADSeed(cfg->Key);
  const auto psk = derivePSKDirectionalBases(seed);
  auto rc = NewRecordConn(stack.conn, cfg->AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return plain(Errorf("setup crypto failed: {}", rc.error()));

  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return failAfterCodec(Errorf("handshake read failed: {}", m.error()));
  if (m->Type != KIPTypeClientHello) co_return failAfterCodec(Errorf("unexpected handshake message: {}", m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return failAfterCodec(Errorf("decode client hello failed: {}", hello.error()));
  if (SkewTooLarge(hello->Timestamp)) co_return failAfterCodec(Error("time skew/replay"));
  const std::string user = UserHashHex(hello->UserHash);
  // Asked only after the hello has decoded and its time has been accepted, so stale hellos never
  // bring a nonce to the guard.
  if (!ReplayGuard::Process().allow(user, hello->Nonce, ReplayGuard::Clock::now())) {
    co_return failAfterCodec(Error("replay"));
  }
  auto resolved = ResolveClientHelloTable(probe.table, cfg->tableCandidates(), &*hello);
  if (!resolved) co_return failAfterCodec(Errorf("resolve table hint failed: {}", resolved.error()));
  // The hint may name another table than the one the probe found. Only the downlink writer is
  // exchanged; the uplink goes on with the probed table, and the swap comes before the first
  // answer is written.
  if (resolved->get() != probe.table.get()) {
    auto down = NewServerDownlinkWriter(pre, OppositeDirection(*resolved), cfg->PaddingMin, cfg->PaddingMax,
                                        cfg->EnablePureDownlink);
    stack.conn->ReplaceWriter(std::move(down.writer), std::move(down.flushers));
  }
  const x25519::Key priv = x25519::GeneratePrivate();
  auto shared = x25519SharedSecret(&priv, hello->ClientPub);
  if (!shared) co_return failAfterCodec(Errorf("ecdh failed: {}", shared.error()));
  auto keys = deriveSessionDirectionalBases(seed, *shared, hello->Nonce);
  if (!keys) co_return failAfterCodec(Errorf("derive session keys failed: {}", keys.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = x25519::PublicKey(priv);
  // Keeps only what both sides know: 0b101 offered against 0b100 supported gives 0b100.
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  if (auto w = co_await WriteKIPMessage(rc->get(), KIPTypeServerHello, sh.EncodePayload()); !w) {
    co_return failAfterCodec(Errorf("write server hello failed: {}", w.error()));
  }
  // Follows the server hello, which the client can open only with the pre-shared keys. Everything
  // after it, in both directions, uses the session keys.
  if (auto r = (*rc)->Rekey(keys->s2c, keys->c2s); !r) co_return failAfterCodec(Errorf("rekey failed: {}", r.error()));
  // From here no failure path returns the raw bytes, so recording them for the rest of the session
  // would only use memory.
  stack.uplink->StopRecording();
  co_return ServerHandshakeResult{std::move(*rc), HandshakeMeta{user}};
}

// Waits for the first message that is not filler and turns it into a session. Target is filled
// only for TCP, a null meta gives an empty UserHash, and an unknown type is an error.
netio::Task<Result<ServerSession>> ReadServerSession(netio::ConnPtr conn, const HandshakeMeta* meta) {
  if (!conn) co_return Fail(Error("nil conn"));
  for (;;) {
    auto m = co_await ReadKIPMessage(conn.get());
    if (!m) co_return Fail(std::move(m.error()));
    // Filler carries no request, so any number of such messages may come before the real one.
    if (m->Type == KIPTypeFiller) continue;
    ServerSession s;
    s.Conn = conn;
    s.UserHash = meta ? meta->UserHash : "";
    switch (m->Type) {
      case KIPTypeOpenTCP: {
        auto a = DecodeAddressBytes(m->Payload);
        if (!a) co_return Failf("decode target address failed: {}", a.error());
        s.Type = SessionType::TCP;
        s.Target = a->first;
        co_return s;
      }
      case KIPTypeStartMux:
        s.Type = SessionType::Multiplex;
        co_return s;
      case KIPTypeStartUoT:
        s.Type = SessionType::UoT;
        co_return s;
      default:
        co_return Failf("unknown kip message: {}", m->Type);
    }
  }
}

}  // namespace zelk::sudoku
