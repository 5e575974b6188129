/*
 * Carries a byte stream in WebSocket frames over another connection. Reading takes headers from a
 * read-ahead region, then hands out payload while the remaining length and the mask track the
 * position in the current frame; pings and close frames are answered from inside Read. Writing
 * puts the header directly in front of the payload in one buffer and sends it under a mutex, so
 * data and control frames do not mix. Closing sends a close frame from a detached task, unless a
 * write is under way.
 */
#include "kernel/transport/ws/conn.h"

#include <array>
#include <bit>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/net/conn.h"
#include "kernel/common/net/websocket.h"
#include "kernel/common/utils/random.h"

namespace zelk::ws {
namespace {

constexpr size_t kReadAheadSize = 4096;
// A write larger than one pooled region goes out as several frames.
constexpr size_t kMaxCopiedPayload = pool::kMaxClass - kMaxFrameHeader;
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseNoStatus = 1005;  // reported for a close frame without a status
constexpr auto kCloseWriteTimeout = std::chrono::seconds(5);

// Masking keys only have to be unpredictable to the path, not secret: the fast shared generator.
uint32_t NextMaskKey() { return static_cast<uint32_t>(utils::FastRandom()); }

// Copies n bytes of src to dst masked with key in one pass (the client's copying writes).
void CopyMasked(std::byte* dst, const std::byte* src, size_t n, uint32_t key) {
  // The word-wise loop below takes the key's lowest byte as the first mask byte in memory, which
  // holds only on little-endian machines.
  if constexpr (std::endian::native != std::endian::little) {
    std::memcpy(dst, src, n);
    net::MaskWebSocket(key, std::span(dst, n));
    return;
  }
  // Eight bytes are two full turns of the 4-byte key, so the mask stays in phase from word to
  // word.
  const uint64_t k64 = uint64_t{key} | uint64_t{key} << 32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  // The tail starts at a multiple of 8 and so at key byte 0. With n = 13, bytes 8 to 12 use key
  // bytes 0, 1, 2, 3 and 0.
  for (; i < n; ++i) dst[i] = src[i] ^ std::byte(uint8_t(key >> (8 * (i % 4))));
}

// Close codes a peer may send (RFC 6455 7.4).
bool ValidCloseCode(uint16_t code) {
  if (code < 1000 || code >= 5000) return false;
  // 1004 is reserved; the other three are for local reporting and must not appear in a close
  // frame.
  if (code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;
  // 1000 to 1014 and 3000 to 4999 pass, so 2000 is refused.
  return code <= 1014 || code >= 3000;
}

// Reading ends after the peer's close frame: the stream is over, as at a clean end.
Error ErrClosedByPeer(uint16_t code) {
  return Error(fmt::format("websocket: closed: status = {}", code), ErrorKind::kEof);
}

}  // namespace

WebsocketConn::WebsocketConn(netio::ConnPtr conn, Side side, boost::asio::any_io_executor executor,
                             std::span<const std::byte> read_ahead)
    : conn_(std::move(conn)), side_(side), executor_(std::move(executor)) {
  // The bytes belong to the caller and may be gone once the constructor returns, so they are
  // copied. They are served before anything is read from conn_.
  if (!read_ahead.empty()) {
    ra_ = pool::Get(std::max(kReadAheadSize, read_ahead.size()));
    std::memcpy(ra_.data, read_ahead.data(), read_ahead.size());
    ra_len_ = read_ahead.size();
  }
}

WebsocketConn::~WebsocketConn() {
  if (ra_.data) (void)pool::Put(ra_);
}

// Reads until at least need unread bytes lie in one piece from ra_off_. need must not exceed the
// region's length, or no room would be left to read into.
netio::Task<Result<void>> WebsocketConn::Fill(size_t need) {
  if (!ra_.data) ra_ = pool::Get(kReadAheadSize);
  // Unread bytes move to the front only when need would run past the end: in a 4096-byte region,
  // offset 4090 and need 14 reach 4104. The ranges can overlap, hence memmove.
  if (ra_off_ > 0 && ra_off_ + need > ra_.len) {
    std::memmove(ra_.data, ra_.data + ra_off_, ra_len_ - ra_off_);
    ra_len_ -= ra_off_;
    ra_off_ = 0;
  }
  while (ra_len_ - ra_off_ < need) {
    auto n = co_await conn_->Read(std::span(ra_.data + ra_len_, ra_.len - ra_len_));
    if (!n) {
      // A stream that ends between frames ends cleanly; inside one it was cut.
      if (n.error().Kind() == ErrorKind::kEof && ra_len_ > ra_off_) {
        read_err_ = ErrUnexpectedEOF();
        co_return Fail(*read_err_);
      }
      co_return Fail(std::move(n.error()));
    }
    ra_len_ += *n;
  }
  co_return Result<void>{};
}

// The parser gives an error, a header, or the number of bytes it needs. That number can grow once
// the first bytes show a longer length field, so it parses again after each Fill.
netio::Task<Result<FrameHeader>> WebsocketConn::NextHeader() {
  for (;;) {
    auto parsed = ParseFrameHeader(std::span(ra_.data + ra_off_, ra_len_ - ra_off_));
    if (!parsed) {
      read_err_ = parsed.error();
      co_return Fail(parsed.error());
    }
    if (auto* need = std::get_if<size_t>(&*parsed)) {
      if (auto r = co_await Fill(*need); !r) co_return Fail(std::move(r.error()));
      continue;
    }
    auto& h = std::get<ParsedHeader>(*parsed);
    ra_off_ += h.size;
    co_return h.header;
  }
}

// May return less than asked. Buffered bytes go first to keep the stream in order; once they are
// used up, data is read straight into the caller's span without an extra copy.
netio::Task<Result<size_t>> WebsocketConn::ReadPayload(std::span<std::byte> p) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), remaining_));
  size_t n;
  if (size_t avail = ra_len_ - ra_off_; avail > 0) {
    n = std::min(want, avail);
    std::memcpy(p.data(), ra_.data + ra_off_, n);
    ra_off_ += n;
  } else {
    auto r = co_await conn_->Read(p.first(want));
    if (!r) {
      if (r.error().Kind() == ErrorKind::kEof) {
        read_err_ = ErrUnexpectedEOF();
        co_return Fail(*read_err_);
      }
      co_return Fail(std::move(r.error()));
    }
    n = *r;
  }
  // The key is carried over, turned to the point where the next part begins: after 5 bytes, the
  // next one takes key byte 1.
  if (masked_) mask_ = net::MaskWebSocket(mask_, p.first(n));
  remaining_ -= n;
  co_return n;
}

// Relies on Read having set remaining_, masked_ and mask_ for this frame, and on h.length being at
// most kMaxControlPayload. The payload is consumed in full, which lets Read go on to the next
// header.
netio::Task<Result<void>> WebsocketConn::HandleControl(FrameHeader h) {
  std::array<std::byte, kMaxControlPayload> payload;
  size_t len = static_cast<size_t>(h.length);
  for (size_t got = 0; got < len;) {
    auto n = co_await ReadPayload(std::span(payload).subspan(got, len - got));
    if (!n) co_return Fail(std::move(n.error()));
    got += *n;
  }
  auto body = std::span(payload).first(len);
  switch (h.opcode) {
    case kOpPing: {
      auto r = co_await SendCopied(kOpPong, body);
      // If the pong failed because this side has closed, the error is dropped here; Read sees
      // closed_ on its next turn and reports that instead.
      if (!r && !closed_) co_return Fail(std::move(r.error()));
      co_return Result<void>{};
    }
    case kOpClose: {
      uint16_t code = kCloseNoStatus;
      std::array<std::byte, 2> reply{};
      size_t replyLen = 0;
      if (len >= 2) code = uint16_t(std::to_integer<uint8_t>(body[0]) << 8 | std::to_integer<uint8_t>(body[1]));
      // An empty close gets an empty reply and is reported as 1005. A valid status such as 03 E8
      // (1000) is echoed without its reason text; a single byte or a bad code is answered with
      // 1002.
      if (len == 1 || (len >= 2 && !ValidCloseCode(code))) {
        reply = {std::byte{kCloseProtocolError >> 8}, std::byte{kCloseProtocolError & 0xFF}};
        replyLen = 2;
      } else if (len >= 2) {
        reply = {body[0], body[1]};
        replyLen = 2;
      }
      (void)co_await SendCopied(kOpClose, std::span(reply).first(replyLen));
      // Kept, so that every later Read fails the same way and does not look for frames after the
      // close.
      read_err_ = ErrClosedByPeer(code);
      co_return Fail(*read_err_);
    }
    default:  // pong and reserved control frames
      co_return Result<void>{};
  }
}

netio::Task<Result<size_t>> WebsocketConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    if (read_err_) co_return Fail(*read_err_);
    if (closed_) co_return Fail(ErrNetClosing());
    if (remaining_ == 0) {
      auto h = co_await NextHeader();
      if (!h) co_return Fail(std::move(h.error()));
      remaining_ = h->length;
      masked_ = h->masked;
      mask_ = h->mask;
      if (h->IsControl()) {
        if (auto r = co_await HandleControl(*h); !r) co_return Fail(std::move(r.error()));
        continue;
      }
      // The fin flag is not looked at: fragments and whole messages join into one stream. A frame
      // of length 0 leads on to the next header and does not return 0 bytes to the caller.
      deliver_ = h->opcode == kOpContinuation || h->opcode == kOpText || h->opcode == kOpBinary;
      continue;
    }
    if (deliver_) co_return co_await ReadPayload(p);
    // A frame of an unknown kind: its payload is read and dropped.
    if (size_t avail = ra_len_ - ra_off_; avail > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(avail, remaining_));
      ra_off_ += n;
      remaining_ -= n;
      continue;
    }
    if (!ra_.data) ra_ = pool::Get(kReadAheadSize);
    // The region only serves as scratch space here. With both offsets at zero, the dropped bytes
    // are not mistaken for read-ahead.
    ra_off_ = ra_len_ = 0;
    if (auto n = co_await ReadPayload(std::span(ra_.data, ra_.len)); !n) co_return Fail(std::move(n.error()));
  }
}

// masked_with means the payload is already masked with that key; otherwise a client's payload is
// masked here, in place. The buffer must have at least the header's size free in front of its
// data.
netio::Task<Result<void>> WebsocketConn::SendFrame(uint8_t opcode, buf::Buffer b, std::optional<uint32_t> masked_with) {
  FrameHeader h{.fin = true, .opcode = opcode, .masked = side_ == Side::kClient, .mask = 0, .length = b.Len()};
  if (masked_with) {
    h.mask = *masked_with;
  } else if (h.masked) {
    h.mask = NextMaskKey();
    net::MaskWebSocket(h.mask, b.Bytes());
  }
  size_t hsize = FrameHeaderSize(h.length, h.masked);
  size_t start = b.Start() - hsize;  // callers leave the room
  size_t n = b.Len();
  // Moves the buffer's start back over the header without touching the payload. For 100 bytes from
  // a client at offset 6, the header takes 6, so the window becomes 0 to 106.
  b.Reset();
  if (auto r = b.Reserve(start); !r) co_return Fail(std::move(r.error()));
  if (auto r = b.Extend(hsize + n); !r) co_return Fail(std::move(r.error()));
  EncodeFrameHeader(b.Bytes(), h);
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&write_mu_);
  ++writing_;
  auto r = co_await conn_->WriteBuffer(std::move(b));
  --writing_;
  co_return r;
}

// A client masks while copying, so the bytes are passed over once, and hands the key on so that
// SendFrame does not mask them again.
netio::Task<Result<void>> WebsocketConn::SendCopied(uint8_t opcode, std::span<const std::byte> p) {
  size_t hsize = FrameHeaderSize(p.size(), side_ == Side::kClient);
  auto b = buf::Buffer::New(hsize + p.size());
  if (auto r = b.Reserve(hsize); !r) co_return Fail(std::move(r.error()));
  if (side_ == Side::kServer) {
    b.Write(p);
    co_return co_await SendFrame(opcode, std::move(b));
  }
  uint32_t key = NextMaskKey();
  CopyMasked(b.FreeBytes().data(), p.data(), p.size(), key);
  if (auto r = b.Extend(p.size()); !r) co_return Fail(std::move(r.error()));
  co_return co_await SendFrame(opcode, std::move(b), key);
}

netio::Task<Result<size_t>> WebsocketConn::Write(std::span<const std::byte> p) {
  if (closed_) co_return Fail(ErrNetClosing());
  size_t done = 0;
  // The body runs at least once, so an empty span still goes out as one empty frame, whereas
  // WriteBuffer sends nothing for an empty buffer.
  do {
    size_t n = std::min(p.size() - done, kMaxCopiedPayload);
    if (auto r = co_await SendCopied(kOpBinary, p.subspan(done, n)); !r) co_return Fail(std::move(r.error()));
    done += n;
  } while (done < p.size());
  co_return p.size();
}

netio::Task<Result<void>> WebsocketConn::WriteBuffer(buf::Buffer b) {
  if (closed_) co_return Fail(ErrNetClosing());
  if (b.IsEmpty()) co_return Result<void>{};
  // With enough room in front, the header goes into the caller's buffer and nothing is copied.
  if (b.Start() >= FrameHeaderSize(b.Len(), side_ == Side::kClient)) {
    co_return co_await SendFrame(kOpBinary, std::move(b));
  }
  auto n = co_await Write(b.Bytes());
  if (!n) co_return Fail(std::move(n.error()));
  co_return Result<void>{};
}

// self is held by value to keep the connection alive while the detached task runs. SendCopied does
// not test closed_, which is already set by now, so the close frame can still go out; the deadline
// bounds the wait for a stalled peer.
netio::Task<void> WebsocketConn::CloseHandshake(std::shared_ptr<WebsocketConn> self) {
  (void)self->conn_->SetWriteDeadline(Clock::now() + kCloseWriteTimeout);
  std::array<std::byte, 2> status{std::byte{kCloseNormal >> 8}, std::byte{kCloseNormal & 0xFF}};
  (void)co_await self->SendCopied(kOpClose, status);
  (void)self->conn_->Close();
}

Result<void> WebsocketConn::Close() {
  // The exchange lets a single caller do the closing; later calls return at once.
  if (closed_.exchange(true)) return {};
  // A write under way would interleave with the close frame: then the connection just ends.
  if (writing_.load() == 0) {
    // Without a shared owner to lock, no task can keep the object alive, so the connection below
    // is closed directly.
    if (auto self = std::static_pointer_cast<WebsocketConn>(weak_from_this().lock())) {
      boost::asio::co_spawn(executor_, CloseHandshake(std::move(self)), boost::asio::detached);
      return {};
    }
  }
  (void)conn_->Close();
  return {};
}

netio::ConnPtr NewWebsocketConn(netio::ConnPtr conn, Side side, boost::asio::any_io_executor executor,
                                std::span<const std::byte> read_ahead) {
  // Made as a shared pointer because Close needs weak_from_this to start its task.
  return net::NewDeadlineConn(std::make_shared<WebsocketConn>(std::move(conn), side, std::move(executor), read_ahead));
}

}  // namespace zelk::ws
