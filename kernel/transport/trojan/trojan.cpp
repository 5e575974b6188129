/*
 * Encodes and decodes Trojan request headers and UDP frames on a byte stream. Writers gather a
 * header or frame in a pooled buffer and send it with one Write, while readers take exact byte
 * counts so that the stream stays at a frame boundary. PacketConn builds datagram calls on these
 * functions: WriteTo goes through WritePacket, ReadFrom through ReadPacket, and WaitReadFrom
 * parses a frame itself to fill a pooled buffer. Between ReadFrom calls, remain_ and raddr_ hold
 * the state of a frame that was only partly delivered.
 */
#include "kernel/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <cstring>

#include "kernel/transport/socks5/read.h"

namespace zelk::trojan {
namespace {

constexpr std::byte kCRLF[] = {std::byte{'\r'}, std::byte{'\n'}};

void Append(pool::ByteBuffer& b, std::span<const std::byte> p) { b.Write(p); }

// Gives the buffer back on every way out of a coroutine, early error returns included.
struct PooledBuffer {
  std::unique_ptr<pool::ByteBuffer> b = pool::GetBuffer();
  ~PooledBuffer() { pool::PutBuffer(std::move(b)); }
};

// The caller must pass at least two bytes; the size is not checked.
bool IsCRLF(std::span<const std::byte> b) { return b[0] == kCRLF[0] && b[1] == kCRLF[1]; }

}  // namespace

netio::Task<Result<Request>> ReadRequest(netio::Conn& r) {
  // Key, CRLF and command.
  std::array<std::byte, kKeyLength + 3> head;
  // 59 bytes: 56 of key, 2 of CRLF and 1 of command. The read stops there because the address that
  // follows has a variable length.
  if (auto n = co_await netio::ReadFull(r, head); !n) co_return Fail(n.error());
  if (!IsCRLF(std::span(head).subspan(kKeyLength, 2))) co_return Fail(Error("trojan: malformed request"));
  Request out;
  std::memcpy(out.key.data(), head.data(), kKeyLength);
  out.command = static_cast<uint8_t>(head[kKeyLength + 2]);
  auto target = co_await socks5::ReadAddr0(r);
  if (!target) co_return Fail(target.error());
  std::array<std::byte, 2> crlf;
  if (auto n = co_await netio::ReadFull(r, crlf); !n) co_return Fail(n.error());
  if (!IsCRLF(crlf)) co_return Fail(Error("trojan: malformed request"));
  out.target = std::move(*target);
  co_return out;
}

Key NewKey(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  Key k{};
  // Each digest byte becomes two characters, high half first: 0xd1 gives 'd' then '1'. SHA-224
  // yields 28 bytes, which fill the 56 characters exactly, and the second condition keeps writes
  // inside the key.
  for (unsigned int i = 0; i < len && 2 * i + 1 < k.size(); ++i) {
    k[2 * i] = kHex[digest[i] >> 4];
    k[2 * i + 1] = kHex[digest[i] & 15];
  }
  return k;
}

netio::Task<Result<void>> WriteHeader(netio::Conn& w, const Key& key, uint8_t command,
                                      std::span<const std::byte> addr) {
  PooledBuffer pb;
  auto& b = *pb.b;
  Append(b, std::as_bytes(std::span(key)));
  Append(b, kCRLF);
  b.WriteByte(std::byte{command});
  Append(b, addr);
  Append(b, kCRLF);
  // The buffer lives in the coroutine frame through pb, so the bytes stay valid while the write is
  // suspended.
  auto r = co_await w.Write(b.Unread());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

namespace {

// Sends one frame and returns the payload size, not the bytes put on the wire. The caller keeps
// the payload within kMaxPayload, which also fits the two length bytes.
netio::Task<Result<size_t>> WriteFrame(netio::Conn& w, std::span<const std::byte> addr,
                                       std::span<const std::byte> payload) {
  PooledBuffer pb;
  auto& b = *pb.b;
  Append(b, addr);
  // The length is big-endian: 3000 is 0x0BB8, sent as 0x0B then 0xB8.
  b.WriteByte(std::byte(payload.size() >> 8));
  b.WriteByte(std::byte(payload.size() & 0xFF));
  Append(b, kCRLF);
  Append(b, payload);
  auto r = co_await w.Write(b.Unread());
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

}  // namespace

netio::Task<Result<size_t>> WritePacket(netio::Conn& w, std::span<const std::byte> addr,
                                        std::span<const std::byte> payload) {
  size_t off = 0;
  // The body runs before the test, so an empty datagram still sends one frame of length 0. A
  // payload of 8193 bytes gives pieces of 8192 and 1. If a later piece fails, the earlier ones
  // have already been sent.
  do {
    auto piece = payload.subspan(off, std::min(kMaxPayload, payload.size() - off));
    auto r = co_await WriteFrame(w, addr, piece);
    if (!r) co_return Fail(r.error());
    off += piece.size();
  } while (off < payload.size());
  co_return payload.size();
}

netio::Task<Result<PacketRead>> ReadPacket(netio::Conn& r, std::span<std::byte> buf) {
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) co_return Fail(Error("read addr error"));
  // The address is converted before the payload is read, because both reads use buf.
  auto from = socks5::UDPAddr(*a);
  if (!from) co_return Fail(Error("parse addr error"));
  std::array<std::byte, 2> len_bytes, crlf;
  if (!co_await netio::ReadFull(r, len_bytes)) co_return Fail(Error("read length error"));
  size_t len = size_t(len_bytes[0]) << 8 | size_t(len_bytes[1]);
  if (len > kMaxPayload) co_return Fail(Error("packet invalid"));
  if (!co_await netio::ReadFull(r, crlf)) co_return Fail(Error("read crlf error"));
  // With a 1000-byte frame and a 300-byte buffer, n is 300 and the caller is told that 700 remain.
  // Those bytes must be read before the next header can be parsed.
  size_t n = std::min(len, buf.size());
  if (n && !co_await netio::ReadFull(r, buf.first(n))) co_return Fail(Error("read packet error"));
  co_return PacketRead{*from, n, len - n};
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  // The rest of a split frame comes first, with no header to parse. Read may return fewer bytes
  // than asked, so remain_ drops by what really arrived, and the min keeps the read out of the
  // next frame. The saved address is cleared once the frame is used up.
  if (remain_ > 0) {
    auto n = co_await conn_->Read(p.first(std::min(remain_, p.size())));
    if (!n) co_return Fail(n.error());
    remain_ -= *n;
    auto from = raddr_;
    if (remain_ == 0) raddr_ = {};
    co_return ReadResult{*n, std::move(from)};
  }
  auto r = co_await ReadPacket(*conn_, p);
  if (!r) co_return Fail(r.error());
  if (r->remain > 0) {
    remain_ = r->remain;
    raddr_ = r->from;
  }
  co_return ReadResult{r->n, r->from};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(Error("address is invalid"));
  co_return co_await WritePacket(*conn_, *addr, p);
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto a = co_await socks5::ReadAddr0(*conn_);
  if (!a) co_return Fail(a.error());
  auto from = socks5::UDPAddr(*a);
  if (!from) co_return Fail(Error("parse addr error"));
  auto b = buf::NewPacket();
  std::array<std::byte, 4> head;
  // The length and the CRLF are read together; consuming both leaves the stream at the first
  // payload byte.
  if (auto r = co_await netio::ReadFull(*conn_, head); !r) co_return Fail(r.error());
  size_t len = size_t(head[0]) << 8 | size_t(head[1]);
  if (len > kMaxPayload) co_return Fail(Error("packet invalid"));
  // The header is fully consumed by now, so the next call starts at a new frame.
  if (len == 0) co_return Datagram{buf::Buffer(), *from};
  // The payload goes straight into the buffer's free space, and Extend then counts those bytes as
  // content. The kMaxPayload check above keeps len well inside the 16 KiB buffer.
  if (auto r = co_await netio::ReadFull(*conn_, b.FreeBytes().first(len)); !r) co_return Fail(r.error());
  if (auto e = b.Extend(len); !e) co_return Fail(e.error());
  co_return Datagram{std::move(b), *from};
}

}  // namespace zelk::trojan
