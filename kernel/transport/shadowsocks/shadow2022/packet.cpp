/*
 * Seals and opens Shadowsocks 2022 datagrams and tracks the client and server sessions they belong
 * to. A read passes from ReadFrom or WaitReadFrom to Unpack, where PacketCodec::Open authenticates
 * the packet, BodyPayload checks its fields and ReplayWindow judges the packet id last. A write
 * places the body behind the front part and lets Seal encrypt it in place. AES methods send the
 * ids in a separately encrypted header, ChaCha methods put them inside the sealed part behind a
 * random nonce. Session state is used under mu_, which is released before the network write is
 * awaited.
 */
#include "kernel/transport/shadowsocks/shadow2022/packet.h"

#include <cstring>

#include <openssl/rand.h>

#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

using shadowaead::kTagSize;
using shadowaead::PooledRegion;

constexpr size_t kMaxDatagram = 64 * 1024;
constexpr size_t kNonce = 24;
constexpr size_t kClientBody = 1 + 8 + 2;      // type, timestamp, padding length
constexpr size_t kServerBody = 1 + 8 + 8 + 2;  // ... and the client's session id

uint64_t RandomId() {
  std::array<std::byte, 8> b;
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size()));
  return GetBE64(b.data());
}

std::string AddrKey(const netio::Addr& a) { return a.String(); }

// The address-and-payload part of a body whose fixed part is `fixed` bytes (its last two the
// padding length), after checking type and timestamp.
Result<std::span<std::byte>> BodyPayload(std::span<std::byte> body, size_t fixed, uint8_t type, int64_t now) {
  if (body.size() < fixed) return Fail(ErrBadHeader());
  if (uint8_t(body[0]) != type) return Fail(ErrBadHeaderType());
  if (!FreshTimestamp(int64_t(GetBE64(&body[1])), now)) return Fail(ErrBadTimestamp());
  size_t pad = size_t(body[fixed - 2]) << 8 | size_t(body[fixed - 1]);
  // The padding length can be anything up to 65535, so it is checked before the subspan is taken.
  // With a fixed part of 11 and padding of 5, the address starts at offset 16.
  if (fixed + pad > body.size()) return Fail(ErrBadHeader());
  auto rest = body.subspan(fixed + pad);
  if (!socks5::SplitAddrLen(rest)) return Fail(ErrBadHeader());
  return rest;
}

// Fills the first 9 bytes, which both directions share; the caller writes the rest of the fixed
// part.
void PutBody(std::byte* p, uint8_t type, int64_t now) {
  p[0] = std::byte{type};
  PutBE64(p + 1, uint64_t(now));
}

}  // namespace

// Bit i of bits_ stands for packet top_ - i. If kSize is above 3 and the first id is 10, then 13
// shifts the window by 3 and leaves bits 1001, 12 sets bit 1, and a second 12 is refused. A
// refused id changes nothing, and callers must authenticate the packet first, since a high id
// moves the window forward.
bool ReplayWindow::Accept(uint64_t id) {
  if (!started_) {
    started_ = true;
    top_ = id;
    bits_ = 1;
    return true;
  }
  if (id > top_) {
    uint64_t shift = id - top_;
    // After a jump of kSize or more no old id is within reach, so the window restarts with one
    // bit. The test also bounds the shift, because shifting by the full width of the type is
    // undefined.
    bits_ = shift >= kSize ? 1 : (bits_ << shift) | 1;
    top_ = id;
    return true;
  }
  uint64_t back = top_ - id;
  if (back >= kSize) return false;
  if (bits_ & (uint64_t(1) << back)) return false;
  bits_ |= uint64_t(1) << back;
  return true;
}

PacketCodec::PacketCodec(MethodPtr method, bool server) : method_(std::move(method)), server_(server) {
  if (method_->Aes()) {
    auto ids = method_->IdentityKeys();
    // A client with identity keys encrypts the separate header under the first of them, while
    // headers it receives are decrypted with the user key.
    send_block_ =
        std::make_unique<AesBlock>(!server_ && !ids.empty() ? std::span<const std::byte>(ids[0]) : method_->Key());
    recv_block_ = std::make_unique<AesBlock>(method_->Key());
    ok_ = send_block_->Ok() && recv_block_->Ok();
  } else {
    auto a = method_->PacketAEAD();
    ok_ = bool(a);
    if (a) chacha_ = std::move(*a);
  }
}

// The number of bytes a writer must leave free before the body: 40 for ChaCha (nonce and both
// ids), 16 for an AES server, and 48 for an AES client with two identity keys.
size_t PacketCodec::Front() const {
  if (!method_->Aes()) return kNonce + 16;
  return 16 + (server_ ? 0 : 16 * method_->IdentityKeys().size());
}

// The caller has already put n body bytes at out[Front()] and left kTagSize bytes behind them.
// aead serves the AES methods; the ChaCha branch uses chacha_ and ignores it, so null is fine
// there.
std::span<std::byte> PacketCodec::Seal(std::span<std::byte> out, size_t n, uint64_t session_id, uint64_t packet_id,
                                       shadowaead::AEAD* aead) {
  size_t front = Front();
  if (!method_->Aes()) {
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(kNonce));
    PutBE64(&out[kNonce], session_id);
    PutBE64(&out[kNonce + 8], packet_id);
    chacha_->Seal(out.first(kNonce), out.subspan(kNonce, 16 + n + kTagSize));
    return out.first(front + n + kTagSize);
  }
  std::array<std::byte, 16> header;
  PutBE64(header.data(), session_id);
  PutBE64(header.data() + 8, packet_id);
  // The identity headers are masked with the plain header, and the nonce below is cut from it too,
  // so it stays in its own array and is encrypted straight into out as the last step.
  if (front > 16) WriteIdentityHeaders(*method_, {}, header.data(), &out[16]);
  // The nonce is the last 12 header bytes: the low half of the session id and the whole packet id.
  // A packet id must therefore not be used twice under one session key.
  aead->Seal(std::span(header).subspan(4), out.subspan(front, n + kTagSize));
  send_block_->Encrypt(header.data(), out.data());
  return out.first(front + n + kTagSize);
}

Result<std::array<std::byte, 16>> PacketCodec::DecryptHeader(std::span<const std::byte> pkt) {
  // This minimum also keeps the subspan and the tag subtraction in OpenAes within the packet.
  if (pkt.size() < 16 + kTagSize) return Fail(shadowaead::ErrShortPacket());
  std::array<std::byte, 16> header;
  recv_block_->Decrypt(pkt.data(), header.data());
  return header;
}

Result<PacketCodec::Opened> PacketCodec::OpenAes(std::span<std::byte> pkt, const std::array<std::byte, 16>& header,
                                                 shadowaead::AEAD& aead) {
  auto sealed = pkt.subspan(16);
  if (!aead.Open(std::span(header).subspan(4), sealed)) return Fail(shadowaead::ErrOpen());
  // The body is a view into pkt, decrypted in place, so it lives no longer than the caller's
  // buffer.
  return Opened{GetBE64(header.data()), GetBE64(header.data() + 8), sealed.first(sealed.size() - kTagSize)};
}

Result<PacketCodec::Opened> PacketCodec::OpenChacha(std::span<std::byte> pkt) {
  if (pkt.size() < kNonce + 16 + kTagSize) return Fail(shadowaead::ErrShortPacket());
  auto sealed = pkt.subspan(kNonce);
  if (!chacha_->Open(pkt.first(kNonce), sealed)) return Fail(shadowaead::ErrOpen());
  // The ids lie inside the sealed part and can be read only after Open has succeeded; the body
  // starts 16 bytes further on.
  return Opened{GetBE64(&sealed[0]), GetBE64(&sealed[8]), sealed.subspan(16, sealed.size() - 16 - kTagSize)};
}

template <class Lookup>
Result<PacketCodec::Opened> PacketCodec::Open(std::span<std::byte> pkt, shadowaead::AEADPtr& fresh, Lookup&& cached) {
  if (!method_->Aes()) return OpenChacha(pkt);
  auto h = DecryptHeader(pkt);
  if (!h) return Fail(h.error());
  // The header is not yet authenticated here, so its session id serves only to find or derive a
  // key. On a miss the new cipher goes to fresh, and the caller stores it once the packet has
  // passed its checks.
  shadowaead::AEAD* aead = cached(GetBE64(h->data()));
  if (!aead) {
    auto a = method_->SessionAEAD(method_->Key(), std::span(*h).first(8));
    if (!a) return Fail(a.error());
    fresh = std::move(*a);
    aead = fresh.get();
  }
  return OpenAes(pkt, *h, *aead);
}

// ---- client ----

ClientPacketConn::ClientPacketConn(packet::EnhancePacketConnPtr pc, MethodPtr method)
    : SessionPacketConn(std::move(pc), method, false), session_id_(RandomId()) {
  if (method->Aes()) {
    // The session id in big-endian form takes the place of the salt, so the receiver can derive
    // the same key from the header. If this fails, send_aead_ stays null and WriteTo reports it.
    std::array<std::byte, 8> id;
    PutBE64(id.data(), session_id_);
    if (auto a = method->SessionAEAD(method->Key(), id)) send_aead_ = std::move(*a);
  }
}

Result<std::span<std::byte>> ClientPacketConn::Unpack(std::span<std::byte> pkt, const netio::Addr&) {
  const Method& m = codec_.method();
  std::lock_guard lock(mu_);
  if (!codec_.Ok()) return Fail(Error("shadowsocks 2022: cipher initialisation failed"));
  shadowaead::AEADPtr fresh;
  auto o = codec_.Open(pkt, fresh, [&](uint64_t sid) {
    return recv_aead_ && have_remote_ && sid == remote_id_ ? recv_aead_.get() : nullptr;
  });
  if (!o) return Fail(o.error());
  auto payload = BodyPayload(o->body, kServerBody, kServerType, m.Now());
  if (!payload) return Fail(payload.error());
  // Bytes 9 to 16 of a server body repeat the client's session id, which ties the reply to this
  // connection.
  if (GetBE64(&o->body[9]) != session_id_)
    return Fail(Error("shadowsocks 2022: the packet belongs to another session"));
  // A new server session starts its packet ids over; it replaces the old one only once a
  // packet of it passed every check.
  bool new_session = !have_remote_ || o->session_id != remote_id_;
  ReplayWindow started;
  // A new session is tried on the empty local window, so a packet that fails leaves the current
  // session's window, id and cipher as they were.
  if (!(new_session ? started : window_).Accept(o->packet_id)) return Fail(Error("shadowsocks 2022: packet replayed"));
  if (new_session) {
    have_remote_ = true;
    remote_id_ = o->session_id;
    window_ = started;
    // For AES a new session always missed the lookup above, so fresh is set; for ChaCha it is null
    // and recv_aead_ is not needed.
    if (fresh) recv_aead_ = std::move(fresh);
  }
  return *payload;
}

netio::Task<Result<size_t>> ClientPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (!socks5::SplitAddrLen(p))
    co_return Fail(Error("shadowsocks 2022: a datagram must start with its destination address"));
  size_t front = codec_.Front();
  if (front + kClientBody + p.size() + kTagSize > kMaxDatagram)
    co_return Fail(Error("shadowsocks 2022: datagram too large"));
  // pkt points into this buffer, so it must stay alive until the awaited write has finished.
  PooledRegion buf(front + kClientBody + p.size() + kTagSize);
  auto out = buf.span();
  std::span<std::byte> pkt;
  {
    std::lock_guard lock(mu_);
    if (!codec_.Ok() || (codec_.method().Aes() && !send_aead_))
      co_return Fail(Error("shadowsocks 2022: cipher initialisation failed"));
    PutBody(&out[front], kClientType, codec_.method().Now());
    out[front + 9] = out[front + 10] = std::byte{0};
    std::memcpy(&out[front + kClientBody], p.data(), p.size());
    // The id is taken under the lock, which gives concurrent writers different nonces. It is spent
    // even if the network write then fails.
    pkt = codec_.Seal(out, kClientBody + p.size(), session_id_, packet_id_++, send_aead_.get());
  }
  auto w = co_await pc_->WriteTo(pkt, to);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

// ---- server ----

ServerPacketConn::ServerPacketConn(packet::EnhancePacketConnPtr pc, MethodPtr method)
    : SessionPacketConn(std::move(pc), std::move(method), true) {}

Result<std::span<std::byte>> ServerPacketConn::Unpack(std::span<std::byte> pkt, const netio::Addr& from) {
  const Method& m = codec_.method();
  std::lock_guard lock(mu_);
  if (!codec_.Ok()) return Fail(Error("shadowsocks 2022: cipher initialisation failed"));
  shadowaead::AEADPtr fresh;
  auto o = codec_.Open(pkt, fresh, [&](uint64_t sid) {
    auto it = sessions_.find(sid);
    return it != sessions_.end() ? it->second.recv_aead.get() : nullptr;
  });
  if (!o) return Fail(o.error());
  auto payload = BodyPayload(o->body, kClientBody, kClientType, m.Now());
  if (!payload) return Fail(payload.error());
  auto it = sessions_.find(o->session_id);
  if (it == sessions_.end()) {
    // Only an authentic packet opens a session.
    Session s{.server_id = RandomId()};
    if (m.Aes()) {
      std::array<std::byte, 8> id;
      // The server sends under its own random id, so the two directions of a session use different
      // keys.
      PutBE64(id.data(), s.server_id);
      auto a = m.SessionAEAD(m.Key(), id);
      if (!a) return Fail(a.error());
      s.send_aead = std::move(*a);
      s.recv_aead = std::move(fresh);
    }
    it = sessions_.emplace(o->session_id, std::move(s)).first;
  }
  if (!it->second.window.Accept(o->packet_id)) return Fail(Error("shadowsocks 2022: packet replayed"));
  // Runs after the replay check, so only an accepted packet can direct replies. The latest one
  // wins: a client that changes address keeps its session, and a second session from the same
  // address takes over its replies.
  by_addr_[AddrKey(from)] = o->session_id;
  return *payload;
}

// p receives the encrypted packet and is decrypted in place, so it must have room for the headers,
// padding and tag as well as the payload. A packet that fails its checks is returned as an error,
// not skipped.
netio::Task<Result<netio::PacketConn::ReadResult>> SessionPacketConn::ReadFrom(std::span<std::byte> p) {
  auto r = co_await pc_->ReadFrom(p);
  if (!r) co_return Fail(r.error());
  auto pt = Unpack(p.first(r->n), r->from);
  if (!pt) co_return Fail(pt.error());
  // Source and target overlap in the same buffer, which memcpy does not allow.
  std::memmove(p.data(), pt->data(), pt->size());
  co_return ReadResult{pt->size(), r->from};
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> SessionPacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto bytes = d->data.Bytes();
  auto pt = Unpack(bytes, d->from);
  if (!pt) co_return Fail(pt.error());
  // Moves the start past headers and padding instead of copying; Truncate then cuts off the tag.
  if (auto a = d->data.Advance(size_t(pt->data() - bytes.data())); !a) co_return Fail(a.error());
  d->data.Truncate(pt->size());
  co_return std::move(*d);
}

netio::Task<Result<size_t>> ServerPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (!socks5::SplitAddrLen(p))
    co_return Fail(Error("shadowsocks 2022: a datagram must start with its source address"));
  size_t front = codec_.Front();
  if (front + kServerBody + p.size() + kTagSize > kMaxDatagram)
    co_return Fail(Error("shadowsocks 2022: datagram too large"));
  PooledRegion buf(front + kServerBody + p.size() + kTagSize);
  auto out = buf.span();
  std::span<std::byte> pkt;
  {
    std::lock_guard lock(mu_);
    auto a = by_addr_.find(AddrKey(to));
    auto it = a == by_addr_.end() ? sessions_.end() : sessions_.find(a->second);
    // A server can answer only an address from which it has accepted a packet. A session found
    // here also means that the codec was set up, since Unpack checks that before it creates one.
    if (it == sessions_.end()) co_return Fail(Error("shadowsocks 2022: no session for " + to.String()));
    PutBody(&out[front], kServerType, codec_.method().Now());
    // a->second is the client's session id, which the client compares with its own in Unpack. The
    // packet header carries server_id instead.
    PutBE64(&out[front + 9], a->second);
    out[front + 17] = out[front + 18] = std::byte{0};
    std::memcpy(&out[front + kServerBody], p.data(), p.size());
    pkt = codec_.Seal(out, kServerBody + p.size(), it->second.server_id, it->second.next_packet++,
                      it->second.send_aead.get());
  }
  auto w = co_await pc_->WriteTo(pkt, to);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

std::shared_ptr<ClientPacketConn> NewClientPacketConn(netio::PacketConnPtr pc, MethodPtr method) {
  return std::make_shared<ClientPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(method));
}
std::shared_ptr<ServerPacketConn> NewServerPacketConn(netio::PacketConnPtr pc, MethodPtr method) {
  return std::make_shared<ServerPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(method));
}

}  // namespace zelk::shadow2022
