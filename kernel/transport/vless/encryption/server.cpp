/*
 * Runs the server side of the handshake and hands back a connection whose keys are set. NewServer
 * turns a setting into an instance through Init, which must succeed before Handshake accepts a
 * connection. Handshake opens the relay chain and the sealed length, and that length selects
 * ZeroRtt, which resumes a stored session, or OneRtt, which exchanges new keys and may file a
 * session for later. Both join the session secret with the chain into UnitedKey. Handshakes share
 * the session store with a timer-driven sweeper, while per-connection state stays in the
 * CommonConn.
 */
#include "kernel/transport/vless/encryption/server.h"

#include <chrono>
#include <cstring>

#include "kernel/common/mlkem/hybrid.h"
#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/vless/encryption/handshake_io.h"
#include "kernel/transport/vless/encryption/record.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace zelk::vless::encryption {

namespace {

constexpr size_t kClientShareSize = mlkem::kHybridClientShareSize;  // 1216
constexpr size_t kServerShareSize = mlkem::kHybridServerShareSize;  // 1120
constexpr size_t kMinFullHello = kClientShareSize + kTagSize;       // 1232

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void AppendFallback(const std::shared_ptr<FallbackBuffer>& fb, std::span<const std::byte> b) {
  if (fb && fb->Active) fb->Bytes.insert(fb->Bytes.end(), b.begin(), b.end());
}

}  // namespace

// Shared by the instance and its timer callbacks. The mutex orders re-arming against destruction:
// once stopped is set, no callback can install a new handle.
struct ServerInstance::Sweeper {
  std::mutex mu;
  TimerHandle handle;
  bool stopped = false;
};

void ServerInstance::StartSweeper() {
  sweeper_ = std::make_shared<Sweeper>();
  Arm(sweeper_, store_, UnixNow, SweepInterval);
}

// The sweeper wakes once a minute on the timer thread; a sweep only takes the store's lock
// and erases entries, so it is short enough for it.
void ServerInstance::Arm(const std::shared_ptr<Sweeper>& sw, std::weak_ptr<SessionStore> store,
                         std::function<int64_t()> clock, Duration interval) {
  std::lock_guard lk(sw->mu);
  if (sw->stopped) return;
  std::weak_ptr<Sweeper> weak = sw;
  // The callback refers to store and sweeper weakly, so a pending timer keeps neither alive. The
  // chain goes on only by arming the next timer, so a closed or vanished store ends it.
  sw->handle = AfterFunc(interval, [weak, store, clock, interval] {
    auto s = store.lock();
    if (!s || !s->Sweep(clock())) return;
    if (auto self = weak.lock()) Arm(self, store, clock, interval);
  });
}

ServerInstance::~ServerInstance() {
  if (sweeper_) {
    std::lock_guard lk(sweeper_->mu);
    sweeper_->stopped = true;
    sweeper_->handle.Stop();
  }
}

// Everything is built in locals and moved into the members after the last check, so a failed call
// leaves keys_ empty, which Handshake reports as uninitialized, and Init can be called again.
Result<void> ServerInstance::Init(const std::vector<std::vector<std::byte>>& raw_keys, uint32_t xor_mode,
                                  int64_t seconds_from, int64_t seconds_to, std::string_view padding) {
  if (!keys_.keys.empty()) return Fail(Error("already initialized"));
  if (raw_keys.empty()) return Fail(Error("empty nfsSKeysBytes"));
  KeyChain chain;
  for (const auto& raw : raw_keys) {
    ChainKey k;
    k.x25519 = raw.size() == kX25519Size;
    k.private_bytes = raw;
    if (k.x25519) {
      x25519::Key priv;
      std::memcpy(priv.data(), raw.data(), priv.size());
      auto pub = x25519::PublicKey(priv);
      auto b = std::as_bytes(std::span(pub));
      k.public_bytes.assign(b.begin(), b.end());
    } else {
      if (raw.size() != mlkem::kSeedSize) return Fail(Error("mlkem: invalid seed length"));
      auto kp =
          mlkem::GenerateKeyFromSeed(std::span<const uint8_t, mlkem::kSeedSize>(U8(raw).data(), mlkem::kSeedSize));
      auto pub = std::as_bytes(std::span(kp.EncapsulationKey));
      auto priv = std::as_bytes(std::span(kp.DecapsulationKey));
      k.public_bytes.assign(pub.begin(), pub.end());
      k.private_bytes.assign(priv.begin(), priv.end());
    }
    chain.Add(std::move(k));
  }
  chain.Finish();
  PaddingList lens, gaps;
  if (auto r = ParsePadding(padding, lens, gaps); !r) return r;
  keys_ = std::move(chain);
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  // Has to be set before StartSweeper, which copies the clock into the timer callback.
  if (!UnixNow) UnixNow = SystemUnixNow;
  if (seconds_from_ > 0 || seconds_to_ > 0) {
    store_ = std::make_shared<SessionStore>();
    StartSweeper();
  }
  return {};
}

void ServerInstance::Close() {
  if (store_) store_->Close();
}

int64_t ServerInstance::Lifetime() const {
  if (seconds_to_ != 0) return randBetween(seconds_from_, seconds_to_);
  // Without an upper bound, 600 gives 300 to 594. The product is taken first because percent / 100
  // alone would be 0; a from of 1 still always ends at 0, which OneRtt does not store.
  return seconds_from_ * randBetween(50, 100) / 100;
}

Ticket NewTicket(int64_t lifetime) {
  Ticket t;
  RandomBytes(t);
  PutLength(t.data(), lifetime > 0 ? size_t(uint64_t(lifetime) & 0xFFFF) : 0);
  return t;
}

std::vector<std::byte> UnknownTicketAnswer() {
  std::vector<std::byte> b(size_t(randBetween(1279, 2279)));
  do {
    RandomBytes(b);
  } while (DecodeHeaderLength(b).valid);
  return b;
}

netio::Task<Result<CommonConnPtr>> ServerInstance::Handshake(netio::ConnPtr conn,
                                                             std::shared_ptr<FallbackBuffer> fallback) {
  // Keeps the instance alive while the coroutine is suspended; it must therefore be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  if (keys_.keys.empty()) co_return Fail(Error("uninitialized"));
  auto c = std::make_shared<CommonConn>(std::move(conn), true);
  netio::Conn& raw = *c->Upstream();
  std::vector<std::byte> head(kIVSize + keys_.relays_length);
  if (auto r = co_await netio::ReadFull(raw, head); !r) co_return Fail(r.error());
  AppendFallback(fallback, head);
  std::vector<std::byte> iv(head.begin(), head.begin() + kIVSize);
  std::span<const std::byte, kIVSize> iv_span(iv.data(), kIVSize);
  auto chain = OpenRelays(keys_, xor_mode_, iv_span, std::span(head).subspan(kIVSize));
  if (!chain) co_return Fail(chain.error());

  std::array<std::byte, 18> sealed_len;
  if (auto r = co_await netio::ReadFull(raw, sealed_len); !r) co_return Fail(r.error());
  AppendFallback(fallback, sealed_len);
  std::array<std::byte, 2> len_bytes;
  std::shared_ptr<AEAD> hello_aead = NewAEAD(iv, *chain, c->UseAES);
  // The length field itself reveals the client's cipher: a failed tag means trying the other one.
  // The result goes to a separate buffer to leave sealed_len intact for the second attempt, and
  // UseAES then holds for the connection's later AEADs.
  if (!hello_aead->Open(sealed_len, len_bytes.data(), {})) {
    c->UseAES = false;
    hello_aead = NewAEAD(iv, *chain, c->UseAES);
    if (auto o = hello_aead->Open(sealed_len, len_bytes.data(), {}); !o) co_return Fail(o.error());
  }
  if (fallback) fallback->Active = false;
  size_t len = GetLength(len_bytes.data());
  // 32 is a 16-byte ticket with its tag. A full hello counts its tag too, hence the minimum of
  // 1216 + 16.
  if (len == 32) co_return co_await ZeroRtt(std::move(c), std::move(*chain), std::move(hello_aead), std::move(iv));
  if (len < kMinFullHello) co_return Fail(Error("too short length"));
  co_return co_await OneRtt(std::move(c), std::move(*chain), std::move(hello_aead), std::move(iv), len);
}

netio::Task<Result<CommonConnPtr>> ServerInstance::ZeroRtt(CommonConnPtr c, std::vector<std::byte> chain,
                                                           std::shared_ptr<AEAD> hello_aead,
                                                           std::vector<std::byte> iv) {
  auto self = shared_from_this();
  if (!store_) co_return Fail(Error("0-RTT is not allowed"));
  netio::Conn& raw = *c->Upstream();
  std::array<std::byte, 32> sealed;
  if (auto r = co_await netio::ReadFull(raw, sealed); !r) co_return Fail(r.error());
  std::array<std::byte, 16> ticket;
  if (auto o = hello_aead->Open(sealed, ticket.data(), {}); !o) co_return Fail(o.error());
  auto session = store_->Find(ticket);
  if (!session) {
    auto answer = UnknownTicketAnswer();
    (void)co_await raw.Write(answer);
    co_return Fail(Error("expired ticket"));
  }
  // A replayed hello opens to the same chain secret, so the second insert fails. This runs after
  // the ticket has authenticated, so hellos that fail there add nothing to the set.
  if (!session->AddNfsKey(std::span<const std::byte, 32>(chain.data(), 32))) {
    co_return Fail(Error("replay detected"));
  }
  c->UnitedKey = Concat(session->PfsKey(), chain);
  c->PreWrite.resize(16);
  RandomBytes(c->PreWrite);
  c->AEAD = NewAEAD(c->PreWrite, c->UnitedKey, c->UseAES);
  // Each direction's AEAD is bound to bytes both ends have seen: PreWrite, which leaves with the
  // first record, and the ticket as it arrived, still sealed because Open wrote elsewhere.
  c->PeerAEAD = NewAEAD(sealed, c->UnitedKey, c->UseAES);
  if (xor_mode_ == uint32_t(XorModes::kRandom)) {
    // The first 16 bytes sent are PreWrite, the iv of this mask, and stay unmasked so that the
    // client can start its own.
    c->WrapXor(NewCTR(c->UnitedKey, std::span<const std::byte, 16>(c->PreWrite.data(), 16)),
               NewCTR(c->UnitedKey, std::span<const std::byte, 16>(iv.data(), 16)), 16, 0);
  }
  co_return c;
}

netio::Task<Result<CommonConnPtr>> ServerInstance::OneRtt(CommonConnPtr c, std::vector<std::byte> chain,
                                                          std::shared_ptr<AEAD> hello_aead, std::vector<std::byte> iv,
                                                          size_t len) {
  auto self = shared_from_this();
  netio::Conn& raw = *c->Upstream();
  std::vector<std::byte> body(len);
  if (auto r = co_await netio::ReadFull(raw, body); !r) co_return Fail(r.error());
  if (auto o = hello_aead->Open(body, body.data(), {}); !o) co_return Fail(o.error());
  std::span<const std::byte> client_share(body.data(), kClientShareSize);
  auto resp = mlkem::HybridRespond(U8(client_share));
  if (!resp) co_return Fail(resp.error());
  std::span<const std::byte> pfs = std::as_bytes(std::span(resp->Secret));
  std::span<const std::byte> server_share = std::as_bytes(std::span(resp->KeyShare));
  c->UnitedKey = Concat(pfs, chain);
  c->AEAD = NewAEAD(server_share, c->UnitedKey, c->UseAES);
  c->PeerAEAD = NewAEAD(client_share, c->UnitedKey, c->UseAES);

  int64_t lifetime = Lifetime();
  Ticket ticket = NewTicket(lifetime);
  // Filed before the hello leaves, so that the ticket is already known when the client comes back
  // with it.
  if (lifetime > 0 && store_) {
    store_->Add(ticket, SessionStore::DueMinute(UnixNow(), seconds_from_, seconds_to_),
                std::make_shared<ServerSession>(std::span<const std::byte, 64>(pfs.data(), 64)));
  }

  PaddingDraw pad = CreatPadding(lens_, gaps_);
  const size_t total = size_t(pad.total);
  // 1168 = 1120 + 16 for the server share and 16 + 16 for the ticket. The padding takes total: 18
  // bytes for its sealed length, total - 34 of filler and a 16-byte tag. The parser's minimum of
  // 35 leaves at least one filler byte, and its maximum of 65553 makes total - 18 at most 65535,
  // which fits two bytes.
  std::vector<std::byte> hello(1168 + total);
  std::byte* p = hello.data();
  std::memcpy(p, server_share.data(), kServerShareSize);
  // This key also covers the client's messages, so the server's one message under it takes the
  // explicit kMaxNonce instead of the running counter.
  hello_aead->Seal(std::span(p, kServerShareSize), p, {}, &kMaxNonce);
  p += kServerShareSize + kTagSize;
  std::memcpy(p, ticket.data(), ticket.size());
  c->AEAD->Seal(std::span(p, ticket.size()), p, {});
  p += ticket.size() + kTagSize;
  PutLength(p, total - 18);
  c->AEAD->Seal(std::span(p, 2), p, {});
  p += 18;
  c->AEAD->Seal(std::span(p, total - 34), p, {});
  if (auto w = co_await WritePieces(raw, hello, 1168, pad); !w) co_return Fail(w.error());

  std::array<std::byte, 18> sealed_len;
  if (auto r = co_await netio::ReadFull(raw, sealed_len); !r) co_return Fail(r.error());
  if (auto o = hello_aead->Open(sealed_len, sealed_len.data(), {}); !o) co_return Fail(o.error());
  // The client's padding has to be read to its end here, or its rest would be taken for the first
  // record.
  std::vector<std::byte> padding(GetLength(sealed_len.data()));
  if (auto r = co_await netio::ReadFull(raw, padding); !r) co_return Fail(r.error());
  if (auto o = hello_aead->Open(padding, padding.data(), {}); !o) co_return Fail(o.error());

  if (xor_mode_ == uint32_t(XorModes::kRandom)) {
    // The mask goes on after the last raw handshake bytes, so neither direction has a prefix to
    // skip.
    c->WrapXor(NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, std::span<const std::byte, 16>(iv.data(), 16)), 0, 0);
  }
  co_return c;
}

Result<ServerInstancePtr> NewServer(std::string_view setting) {
  if (SettingIsOff(setting)) return ServerInstancePtr{};
  auto bad = [&] { return Failf("invaild vless decryption value: {}", setting); };
  SettingParts parts;
  if (!SplitSetting(setting, parts)) return bad();
  std::string_view life = parts.third;
  if (life.ends_with('s')) life.remove_suffix(1);
  size_t dash = life.find('-');
  auto from = ParseDecimal(life.substr(0, dash));
  if (!from) return bad();
  // "300-600s" gives 300 and 600, while "600s" has no dash and keeps to at 0, for which Lifetime
  // uses the percentage rule.
  int64_t to = 0;
  if (dash != std::string_view::npos) {
    auto t = ParseDecimal(life.substr(dash + 1));
    if (!t) return bad();
    to = *t;
  }
  for (const auto& k : parts.keys) {
    if (k.size() != kX25519Size && k.size() != kMlkemSeedSize) return bad();
  }
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init(parts.keys, parts.xor_mode, *from, to, parts.padding); !r) {
    return Fail(Error::Wrap("failed to use decryption: " + r.error().Message(), r.error()));
  }
  return s;
}

}  // namespace zelk::vless::encryption
