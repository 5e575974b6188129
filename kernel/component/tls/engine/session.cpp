/*
 * Handles both ends of session resumption. On the client, SessionFromTicket derives a session from
 * the server's message, and a mutex-guarded cache stores it until Take removes it for use. On the
 * server, TicketKeys seals the session state into the ticket itself and Open reads it back in the
 * same field order, so resuming needs no stored session. The server does remember hashes of
 * tickets that brought early data, under a mutex of its own.
 */
#include "kernel/component/tls/engine/session.h"

#include <openssl/rand.h>

#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

namespace {

constexpr size_t kTicketIv = 12;
// Written as the first sealed byte and checked by Open, so a change of layout needs a new value to
// have older tickets refused.
constexpr uint8_t kTicketFormat = 1;
// Tickets remembered for early data; beyond that early data is refused rather than a ticket
// forgotten too soon.
constexpr size_t kMaxEarlyUses = 100000;

const SuiteInfo& TicketSuite() { return *LookupSuite(kAes256GcmSha384); }

}  // namespace

uint64_t WallClockMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Null sessions are dropped because Take dereferences every entry. The capacity is shared by all
// keys, so a busy server can push out another one's oldest tickets.
void ClientSessionCache::Put(const std::string& key, ClientSessionPtr session) {
  if (!session) return;
  std::lock_guard lock(mu_);
  entries_.emplace_front(key, std::move(session));
  while (entries_.size() > capacity_) entries_.pop_back();
}

// Expired entries of every key are purged first, so the first match from the front is the newest
// usable ticket. Null means there is none.
ClientSessionPtr ClientSessionCache::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](const auto& e) { return e.second->Expired(now); });
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != key) continue;
    ClientSessionPtr s = std::move(it->second);
    entries_.erase(it);
    return s;
  }
  return nullptr;
}

size_t ClientSessionCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::shared_ptr<ClientSession>> SessionFromTicket(const SuiteInfo& suite, ByteView resumption_secret,
                                                         ByteView body, std::string alpn) {
  auto t = ParseNewSessionTicket(body);
  if (!t) return Fail(t.error());
  if (t->lifetime > kMaxTicketLifetime) return Fail(Error("tls: ticket lifetime beyond seven days"));
  auto s = std::make_shared<ClientSession>();
  s->cipher_suite = suite.id;
  const EVP_MD* md = suite.md();
  // RFC 8446 section 4.6.1: the PSK is the resumption secret expanded with the ticket's nonce.
  s->psk = HkdfExpandLabel(md, resumption_secret, "resumption", t->nonce, static_cast<size_t>(EVP_MD_get_size(md)));
  s->ticket = std::move(t->ticket);
  s->age_add = t->age_add;
  s->lifetime = t->lifetime;
  // A steady clock keeps expiry independent of changes to the system time.
  s->received = std::chrono::steady_clock::now();
  s->alpn = std::move(alpn);
  // Without the extension max_early_data stays 0. When present it must be exactly four bytes.
  if (const Extension* e = FindExtension(t->extensions, kExtEarlyData)) {
    Reader r(e->data);
    if (!r.U32(s->max_early_data) || !r.Empty()) return Fail(Error("tls: malformed early_data in a ticket"));
  }
  return s;
}

Result<std::shared_ptr<TicketKeys>> TicketKeys::New(ByteView key) {
  auto k = std::make_shared<TicketKeys>();
  Bytes b(32);
  if (!key.empty()) {
    if (key.size() != 32) return Fail(Error("tls: a ticket key has 32 bytes"));
    b.assign(key.begin(), key.end());
  } else if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Error("tls: no randomness"));
  }
  k->key_ = SecretBytes(std::move(b));
  return k;
}

Result<Bytes> TicketKeys::Seal(const TicketContents& c) const {
  Bytes plain;
  Writer w(plain);
  w.U8(kTicketFormat);
  w.U16(c.cipher_suite);
  // The 64-bit time is written as two halves, high first: 0x19000000005 becomes 0x190 and 5, and
  // Open joins them again.
  w.U32(static_cast<uint32_t>(c.issued_ms >> 32));
  w.U32(static_cast<uint32_t>(c.issued_ms));
  w.U32(c.age_add);
  w.U32(c.max_early_data);
  w.Vec8(c.psk.View());
  w.Vec8(View(c.alpn));
  if (c.app_data.size() > 0xffff) return Fail(Error("tls: ticket data too long"));
  w.Vec16(c.app_data);
  Bytes out(kTicketIv + plain.size() + kTagSize);
  // The key is used for many tickets, and GCM breaks down if a nonce repeats under one key, so
  // each ticket gets a random one, sent in front of the ciphertext.
  if (RAND_bytes(out.data(), kTicketIv) != 1) return Fail(Error("tls: no randomness"));
  auto cipher = RecordCipher::New(TicketSuite(), key_.View(), ByteView(out.data(), kTicketIv), true);
  if (!cipher) return Fail(cipher.error());
  uint8_t* body = out.data() + kTicketIv;
  if (!(*cipher)->Seal({}, plain, body, nullptr, body + plain.size(), nullptr)) {
    return Fail(Error("tls: cannot seal a ticket"));
  }
  return out;
}

Result<TicketContents> TicketKeys::Open(ByteView ticket) const {
  // With GCM's 16-byte tag the minimum is 12 + 16 + 1 = 29 bytes, which also keeps the slicing
  // below in range.
  if (ticket.size() < kTicketIv + kTagSize + 1) return Fail(Error("tls: ticket too short"));
  auto cipher = RecordCipher::New(TicketSuite(), key_.View(), ticket.first(kTicketIv), false);
  if (!cipher) return Fail(cipher.error());
  Bytes body(ticket.begin() + kTicketIv, ticket.end() - kTagSize);
  if (!(*cipher)->Open({}, body, ticket.data() + ticket.size() - kTagSize, nullptr)) {
    return Fail(Error("tls: ticket not ours"));
  }
  Reader r(body);
  TicketContents c;
  uint8_t format = 0;
  uint32_t hi = 0, lo = 0;
  ByteView psk, alpn, app;
  // The reads must follow the order in Seal. Leftover bytes are refused too.
  if (!r.U8(format) || format != kTicketFormat || !r.U16(c.cipher_suite) || !r.U32(hi) || !r.U32(lo) ||
      !r.U32(c.age_add) || !r.U32(c.max_early_data) || !r.Vec8(psk) || !r.Vec8(alpn) || !r.Vec16(app) || !r.Empty()) {
    return Fail(Error("tls: malformed ticket"));
  }
  c.issued_ms = uint64_t{hi} << 32 | lo;
  c.psk = SecretBytes(Bytes(psk.begin(), psk.end()));
  c.alpn.assign(alpn.begin(), alpn.end());
  c.app_data.assign(app.begin(), app.end());
  return c;
}

// Entries expire 86,400,000 ms after first use, and are swept only once 1024 have gathered. A full
// table answers false, just like a repeated ticket. The ticket's own age is not checked here.
bool TicketKeys::FirstEarlyUse(ByteView ticket, uint64_t now_ms) {
  Bytes id = Hash(EVP_sha256(), ticket);
  std::lock_guard lock(mu_);
  if (used_.size() >= 1024) std::erase_if(used_, [&](const auto& e) { return e.second <= now_ms; });
  if (used_.size() >= kMaxEarlyUses) return false;
  return used_.emplace(std::move(id), now_ms + uint64_t{kTicketLifetime} * 1000).second;
}

}  // namespace zelk::tls
