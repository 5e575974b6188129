/*
 * Carries a byte stream over an inner connection as sealed records, with one class for both ends
 * and server_ choosing the headers. The first read builds the reader from the peer's salt and
 * checks the header; data that came with the header waits in pending_ and is handed out before
 * further records are read. The first non-empty write builds the writer and sends salt, headers
 * and first data together. The request's salt ties the directions: a client has to write before it
 * reads, a server to read before it writes, or the call fails.
 */
#include "kernel/transport/shadowsocks/shadow2022/stream.h"

#include <cstring>

#include <openssl/rand.h>

#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

using shadowaead::kTagSize;
using shadowaead::PooledRegion;

constexpr size_t kRequestFixed = 1 + 8 + 2;

// An empty span succeeds without calling RAND_bytes, which lets WriteRequest pass its zero-length
// padding through here.
bool Random(std::span<std::byte> out) {
  return out.empty() || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) == 1;
}
Error ErrRandom() { return Error("crypto/rand: random source failed"); }

void PutBE16(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xFF);
}
size_t GetBE16(const std::byte* p) { return size_t(p[0]) << 8 | size_t(p[1]); }

}  // namespace

// Hands out at most p.size() bytes and gives the region back once the last one is gone. With 20
// bytes pending, reads of 12 return 12, then 8; pending_len_ is then 0, which sends later reads to
// r_.
size_t Conn::DrainPending(std::span<std::byte> p) {
  size_t n = std::min(p.size(), pending_len_ - pending_off_);
  std::memcpy(p.data(), pending_.span().data() + pending_off_, n);
  pending_off_ += n;
  if (pending_off_ == pending_len_) {
    pending_.Reset();
    pending_off_ = pending_len_ = 0;
  }
  return n;
}

netio::Task<Result<void>> Conn::InitReader() {
  std::array<std::byte, 32> salt;
  auto s = std::span(salt).first(method_->SaltSize());
  if (auto r = co_await netio::ReadFull(*conn_, s); !r) co_return Fail(r.error());
  auto aead = method_->SessionAEAD(method_->Key(), s);
  if (!aead) co_return Fail(aead.error());
  // The reader has to exist before the header is parsed, since the header records are the first
  // ones it opens.
  r_ = std::make_unique<shadowaead::Reader>(conn_, std::move(*aead), kMaxChunkPayload);
  if (server_) co_return co_await ReadRequestHeader(s);
  co_return co_await ReadResponseHeader(s);
}

netio::Task<Result<void>> Conn::ReadRequestHeader(std::span<const std::byte> salt) {
  std::array<std::byte, kRequestFixed + kTagSize> fixed;
  if (auto r = co_await r_->ReadRecord(fixed); !r) co_return Fail(r.error());
  if (uint8_t(fixed[0]) != kClientType) co_return Fail(ErrBadHeaderType());
  if (!FreshTimestamp(int64_t(GetBE64(&fixed[1])), method_->Now())) co_return Fail(ErrBadTimestamp());
  // Only an authentic header enters the salt pool, so garbage cannot fill it.
  if (!method_->RememberSalt(salt)) co_return Fail(ErrReplayedSalt());
  size_t vlen = GetBE16(&fixed[9]);
  if (vlen == 0) co_return Fail(ErrBadHeader());
  PooledRegion var(vlen + kTagSize);
  auto v = var.span();
  if (auto r = co_await r_->ReadRecord(v.first(vlen + kTagSize)); !r) co_return Fail(r.error());
  auto alen = socks5::SplitAddrLen(v.first(vlen));
  // The lengths are checked one after the other before use: the two padding-length bytes must lie
  // inside the record, and the unsigned subtraction for payload must not wrap.
  if (!alen || *alen + 2 > vlen) co_return Fail(ErrBadHeader());
  size_t pad = GetBE16(&v[*alen]);
  if (*alen + 2 + pad > vlen) co_return Fail(ErrBadHeader());
  size_t payload = vlen - *alen - 2 - pad;
  // Closes the gap so that the address and payload are contiguous. With vlen 40, a 15-byte address
  // and 10 bytes of padding, payload is 13 and moves from offset 27 to 15, leaving 28 bytes
  // pending. The ranges can overlap, hence memmove.
  std::memmove(v.data() + *alen, v.data() + *alen + 2 + pad, payload);
  pending_ = std::move(var);
  pending_off_ = 0;
  pending_len_ = *alen + payload;
  std::memcpy(request_salt_.data(), salt.data(), salt.size());
  have_request_salt_ = true;
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::ReadResponseHeader(std::span<const std::byte> salt) {
  (void)salt;
  if (!have_request_salt_) co_return Fail(Error("shadowsocks 2022: response before the request"));
  size_t s = method_->SaltSize();
  // Sized for the longest salt; the record read is 43 bytes with a 16-byte salt and 59 with a
  // 32-byte one.
  std::array<std::byte, 1 + 8 + 32 + 2 + kTagSize> buf;
  auto fixed = std::span(buf).first(1 + 8 + s + 2 + kTagSize);
  if (auto r = co_await r_->ReadRecord(fixed); !r) co_return Fail(r.error());
  if (uint8_t(fixed[0]) != kServerType) co_return Fail(ErrBadHeaderType());
  if (!FreshTimestamp(int64_t(GetBE64(&fixed[1])), method_->Now())) co_return Fail(ErrBadTimestamp());
  if (std::memcmp(&fixed[9], request_salt_.data(), s) != 0)
    co_return Fail(Error("shadowsocks 2022: the response answers another request"));
  size_t n = GetBE16(&fixed[9 + s]);
  if (n == 0) co_return Result<void>{};
  // The first chunk has no length record of its own, its length being in the fixed header, so it
  // must be read here and not through r_->Read.
  PooledRegion first(n + kTagSize);
  if (auto r = co_await r_->ReadRecord(first.span()); !r) co_return Fail(r.error());
  pending_ = std::move(first);
  pending_off_ = 0;
  pending_len_ = n;
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::WriteRequest(std::span<const std::byte> p) {
  auto alen = socks5::SplitAddrLen(p);
  if (!alen) co_return Fail(Error("shadowsocks 2022: the first write must start with the destination address"));
  size_t s = method_->SaltSize(), ids = method_->IdentityKeys().size();
  auto addr = p.first(*alen);
  auto rest = p.subspan(*alen);
  size_t pad = 0;
  if (rest.empty()) {
    // A header without payload is padded, so its length says nothing about the address.
    std::array<std::byte, 2> r;
    if (!Random(r)) co_return Fail(ErrRandom());
    pad = 1 + GetBE16(r.data()) % kMaxPadding;
  }
  // Leaves room for the address and the padding length, so the variable header stays within one
  // chunk; the rest of the payload follows as ordinary chunks.
  size_t first = std::min(rest.size(), kMaxChunkPayload - *alen - 2);
  size_t vlen = *alen + 2 + pad + first;
  size_t head = s + 16 * ids;
  // One buffer holds the whole request, so it goes out in a single write. A 16-byte salt, no
  // identity keys, a 7-byte address and 5 payload bytes give vlen 14 and 16 + 27 + 14 + 16 = 73
  // bytes.
  PooledRegion buf(head + kRequestFixed + kTagSize + vlen + kTagSize);
  auto out = buf.span();
  auto salt = out.first(s);
  if (!Random(salt)) co_return Fail(ErrRandom());
  std::memcpy(request_salt_.data(), salt.data(), s);
  have_request_salt_ = true;
  if (ids) WriteIdentityHeaders(*method_, salt, nullptr, out.data() + s);
  auto aead = method_->SessionAEAD(method_->Key(), salt);
  if (!aead) co_return Fail(aead.error());
  w_ = std::make_unique<shadowaead::Writer>(conn_, std::move(*aead));

  auto fixed = out.subspan(head, kRequestFixed + kTagSize);
  fixed[0] = std::byte{kClientType};
  PutBE64(&fixed[1], uint64_t(method_->Now()));
  PutBE16(&fixed[9], vlen);
  w_->SealRecord(fixed);
  auto var = out.subspan(head + fixed.size(), vlen + kTagSize);
  std::memcpy(var.data(), addr.data(), addr.size());
  PutBE16(&var[*alen], pad);
  if (!Random(var.subspan(*alen + 2, pad))) co_return Fail(ErrRandom());
  if (first) std::memcpy(var.data() + *alen + 2 + pad, rest.data(), first);
  // Must come after the fixed header is sealed: the peer opens the records in that order.
  w_->SealRecord(var);
  if (auto w = co_await conn_->Write(out); !w) co_return Fail(w.error());
  if (first < rest.size())
    if (auto w = co_await w_->Write(rest.subspan(first)); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<size_t>> Conn::WriteResponse(std::span<const std::byte> p) {
  if (!have_request_salt_) co_return Fail(Error("shadowsocks 2022: no request to answer"));
  size_t s = method_->SaltSize();
  size_t first = std::min(p.size(), shadowaead::kPayloadSizeMask);
  size_t flen = 1 + 8 + s + 2 + kTagSize;
  PooledRegion buf(s + flen + first + kTagSize);
  auto out = buf.span();
  auto salt = out.first(s);
  if (!Random(salt)) co_return Fail(ErrRandom());
  // The response has its own random salt and so its own subkey; the request's salt is merely
  // echoed inside the fixed header.
  auto aead = method_->SessionAEAD(method_->Key(), salt);
  if (!aead) co_return Fail(aead.error());
  w_ = std::make_unique<shadowaead::Writer>(conn_, std::move(*aead));
  auto fixed = out.subspan(s, flen);
  fixed[0] = std::byte{kServerType};
  PutBE64(&fixed[1], uint64_t(method_->Now()));
  std::memcpy(&fixed[9], request_salt_.data(), s);
  PutBE16(&fixed[9 + s], first);
  w_->SealRecord(fixed);
  auto chunk = out.subspan(s + flen, first + kTagSize);
  std::memcpy(chunk.data(), p.data(), first);
  w_->SealRecord(chunk);
  if (auto w = co_await conn_->Write(out); !w) co_return Fail(w.error());
  if (first < p.size())
    if (auto w = co_await w_->Write(p.subspan(first)); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  if (pending_len_) co_return DrainPending(p);
  co_return co_await r_->Read(p);
}

netio::Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  if (pending_len_) {
    auto room = b.FreeBytes();
    // The pending bytes stay untouched here, so a later call with room still gets them.
    if (room.empty()) co_return Fail(ErrShortBuffer());
    co_return b.Extend(DrainPending(room));
  }
  co_return co_await r_->ReadBuffer(b);
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return 0;  // a zero-length chunk is no record of this protocol
  if (!w_) co_return co_await (server_ ? WriteResponse(p) : WriteRequest(p));
  co_return co_await w_->Write(p);
}

netio::Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty()) co_return Result<void>{};
  // The first write needs the headers in front of the data, which Write assembles in a buffer of
  // its own.
  if (!w_) {
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  // Sealing in place needs data that fits one chunk and a buffer with room before and after it for
  // what the record adds; otherwise the bytes go through WriteCoalesced.
  if (b.Len() <= shadowaead::kPayloadSizeMask && b.Start() >= FrontHeadroom() && b.FreeLen() >= RearHeadroom())
    co_return co_await w_->WriteChunkInPlace(std::move(b));
  co_return co_await w_->WriteCoalesced(b.Bytes());
}

std::shared_ptr<Conn> NewClientConn(netio::ConnPtr conn, MethodPtr method) {
  return std::make_shared<Conn>(std::move(conn), std::move(method), false);
}
std::shared_ptr<Conn> NewServerConn(netio::ConnPtr conn, MethodPtr method) {
  return std::make_shared<Conn>(std::move(conn), std::move(method), true);
}

}  // namespace zelk::shadow2022
