/*
 * Turns a client's encryption setting into a reusable instance and runs its handshake on each
 * connection. NewClient parses the setting and calls Init, which must succeed before Handshake.
 * With a live ticket Handshake just prepares a short hello, which CommonConn sends with its first
 * record; otherwise FullHandshake exchanges fresh keys and may store a ticket for later
 * connections. Those connections share the ticket, its key and its expiry under one lock.
 */
#include "kernel/transport/vless/encryption/client.h"

#include <cstring>
#include <mutex>

#include "kernel/common/mlkem/hybrid.h"
#include "kernel/common/mlkem/mlkem.h"
#include "kernel/transport/vless/encryption/handshake_io.h"
#include "kernel/transport/vless/encryption/record.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace zelk::vless::encryption {

Result<void> ClientInstance::Init(const std::vector<std::vector<std::byte>>& raw_keys, uint32_t xor_mode,
                                  uint32_t seconds, std::string_view padding) {
  if (!keys_.keys.empty()) return Fail(Error("already initialized"));
  if (raw_keys.empty()) return Fail(Error("empty nfsPKeysBytes"));
  KeyChain chain;
  for (const auto& raw : raw_keys) {
    ChainKey k;
    k.x25519 = raw.size() == kX25519Size;
    if (!k.x25519) {
      // Parsing the key is what encapsulating to it checks first.
      auto probe = mlkem::Encapsulate(U8(raw));
      if (!probe) return Fail(probe.error());
    }
    k.public_bytes = raw;
    chain.Add(std::move(k));
  }
  chain.Finish();
  PaddingList lens, gaps;
  if (auto r = ParsePadding(padding, lens, gaps); !r) return r;
  // Members are assigned only after the keys and the padding have parsed, so a failed Init leaves
  // the instance empty and a later call can still succeed.
  keys_ = std::move(chain);
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  return {};
}

void ClientInstance::DropTicket(std::span<const std::byte> pfs) {
  std::unique_lock lk(mu_);
  if (pfs_key_.size() == pfs.size() && std::memcmp(pfs_key_.data(), pfs.data(), pfs.size()) == 0) {
    expire_ = std::chrono::system_clock::now();
  }
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(mu_);
  return std::chrono::system_clock::now() < expire_;
}

netio::Task<Result<CommonConnPtr>> ClientInstance::Handshake(netio::ConnPtr conn) {
  auto self = shared_from_this();
  if (keys_.keys.empty()) co_return Fail(Error("uninitialized"));
  auto c = std::make_shared<CommonConn>(std::move(conn), UseAES);
  PaddingDraw pad = CreatPadding(lens_, gaps_);
  const size_t r = keys_.relays_length;
  // 1266 is 16 bytes of IV, 18 of sealed length, 1216 of key share (1184 + 32) and its 16-byte
  // tag; relays and padding come on top. The 0-RTT path uses just the front of this buffer.
  std::vector<std::byte> hello(1266 + r + size_t(pad.total));
  std::span<const std::byte, kIVSize> iv(hello.data(), kIVSize);
  RandomBytes(std::span(hello.data(), kIVSize));
  auto chain = BuildRelays(keys_, xor_mode_, iv, std::span(hello).subspan(kIVSize, r));
  if (!chain) co_return Fail(chain.error());
  std::shared_ptr<AEAD> hello_aead = NewAEAD(iv, *chain, c->UseAES);

  if (seconds_ != 0) {
    std::shared_lock lk(mu_);
    if (std::chrono::system_clock::now() < expire_) {
      c->Client = self;
      c->UnitedKey = Concat(pfs_key_, *chain);
      std::byte* p = hello.data() + kIVSize + r;
      PutLength(p, 32);
      hello_aead->Seal(std::span(p, 2), p, {});
      hello_aead->Seal(ticket_, p + 18, {});
      lk.unlock();
      // The short hello is 16 IV bytes, r relay bytes, 18 of sealed length and 32 of sealed
      // ticket, hence r + 66. Nothing has been sent at this point: the bytes wait in PreWrite
      // until the first Write.
      c->PreWrite.assign(hello.begin(), hello.begin() + long(r + 66));
      c->AEAD = NewAEAD(std::span(p + 18, 32), c->UnitedKey, c->UseAES);
      if (xor_mode_ == uint32_t(XorModes::kRandom)) {
        c->WrapXor(NewCTR(c->UnitedKey, iv), nullptr, r + 66, 16);
      }
      co_return c;
    }
  }
  co_return co_await FullHandshake(std::move(c), std::move(hello), std::move(*chain), std::move(hello_aead),
                                   std::move(pad));
}

netio::Task<Result<CommonConnPtr>> ClientInstance::FullHandshake(CommonConnPtr c, std::vector<std::byte> hello,
                                                                 std::vector<std::byte> chain,
                                                                 std::shared_ptr<AEAD> hello_aead, PaddingDraw pad) {
  auto self = shared_from_this();
  const size_t r = keys_.relays_length;
  const size_t total = size_t(pad.total);
  std::span<const std::byte, kIVSize> iv(hello.data(), kIVSize);
  auto kem = mlkem::HybridClientKey::Generate();
  auto share = std::as_bytes(std::span(kem.KeyShare()));
  std::byte* p = hello.data() + kIVSize + r;
  PutLength(p, share.size() + kTagSize);
  hello_aead->Seal(std::span(p, 2), p, {});
  p += 18;
  std::memcpy(p, share.data(), share.size());
  hello_aead->Seal(std::span(p, share.size()), p, {});
  p += share.size() + kTagSize;
  // The padding block fills exactly total bytes: 18 for its sealed length, total - 34 of zero
  // plaintext and a 16-byte tag. With total = 100 the length says 82, which covers 66 bytes and
  // the tag.
  PutLength(p, total - 18);
  hello_aead->Seal(std::span(p, 2), p, {});
  p += 18;
  hello_aead->Seal(std::span(p, total - 34), p, {});

  netio::Conn& raw = *c->Upstream();
  if (auto w = co_await WritePieces(raw, hello, 1266 + r, pad); !w) co_return Fail(w.error());

  std::vector<std::byte> reply(mlkem::kHybridServerShareSize + kTagSize);
  if (auto rd = co_await netio::ReadFull(raw, reply); !rd) co_return Fail(rd.error());
  // The reply is sealed under the same key as the hello, whose counter has already used 1 to 4, so
  // an explicit all-ones nonce keeps the two from sharing one.
  if (auto o = hello_aead->Open(reply, reply.data(), {}, &kMaxNonce); !o) co_return Fail(o.error());
  std::span<const std::byte> server_share(reply.data(), mlkem::kHybridServerShareSize);
  auto pfs = kem.SharedSecret(U8(server_share));
  if (!pfs) co_return Fail(pfs.error());
  std::span<const std::byte> pfs_key = std::as_bytes(std::span(*pfs));
  c->UnitedKey = Concat(pfs_key, chain);
  // Each direction's key is bound to its sender's share. The client's is the plaintext still held
  // by kem, since sealing worked on the copy in hello.
  c->AEAD = NewAEAD(share, c->UnitedKey, c->UseAES);
  c->PeerAEAD = NewAEAD(server_share, c->UnitedKey, c->UseAES);

  std::array<std::byte, 32> ticket;
  if (auto rd = co_await netio::ReadFull(raw, ticket); !rd) co_return Fail(rd.error());
  if (auto o = c->PeerAEAD->Open(ticket, ticket.data(), {}); !o) co_return Fail(o.error());
  size_t lifetime = GetLength(ticket.data());
  if (seconds_ != 0 && lifetime > 0) {
    std::unique_lock lk(mu_);
    expire_ = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    // Just the forward-secret part is kept with the ticket; Handshake joins it to a chain secret
    // built anew for each connection.
    pfs_key_.assign(pfs_key.begin(), pfs_key.end());
    std::memcpy(ticket_.data(), ticket.data(), ticket_.size());
  }

  std::array<std::byte, 18> len;
  if (auto rd = co_await netio::ReadFull(raw, len); !rd) co_return Fail(rd.error());
  if (auto o = c->PeerAEAD->Open(len, len.data(), {}); !o) co_return Fail(o.error());
  // q counts the tag too. Reading the padding is left to CommonConn::Read, so the handshake
  // returns without waiting for it. It takes the peer's third nonce, after the ticket and this
  // length, and so must be opened before any record.
  size_t q = GetLength(len.data());
  c->PeerPadding.emplace(q);
  if (xor_mode_ == uint32_t(XorModes::kRandom)) {
    c->WrapXor(NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, std::span<const std::byte, 16>(ticket.data(), 16)), 0, q);
  }
  co_return c;
}

Result<ClientInstancePtr> NewClient(std::string_view setting) {
  if (SettingIsOff(setting)) return ClientInstancePtr{};
  auto bad = [&] { return Failf("invaild vless encryption value: {}", setting); };
  SettingParts parts;
  if (!SplitSetting(setting, parts)) return bad();
  uint32_t seconds = 0;
  if (parts.third == "0rtt") {
    // Any non-zero value merely enables tickets; how long one lives comes from the server.
    seconds = 1;
  } else if (parts.third != "1rtt") {
    return bad();
  }
  for (const auto& k : parts.keys) {
    if (k.size() != kX25519Size && k.size() != kMlkemPublicSize) return bad();
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(parts.keys, parts.xor_mode, seconds, parts.padding); !r) {
    return Fail(Error::Wrap("failed to use encryption: " + r.error().Message(), r.error()));
  }
  return c;
}

}  // namespace zelk::vless::encryption
