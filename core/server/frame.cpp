#include "core/server/frame.h"

#include <algorithm>
#include <cstring>

namespace zelk::core {

Error FrameTooLarge() { return Errorf("IPC frame exceeds {} bytes", kMaxFrameSize); }

std::string EncodeFrameHeader(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n & 0xff);
  h[1] = static_cast<char>((n >> 8) & 0xff);
  h[2] = static_cast<char>((n >> 16) & 0xff);
  h[3] = static_cast<char>((n >> 24) & 0xff);
  return h;
}

netio::Task<Result<std::string>> ReadFrame(netio::Conn& conn) {
  std::array<std::byte, 4> header{};
  if (auto r = co_await netio::ReadFull(conn, header); !r) co_return Fail(r.error());
  uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
               static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (n > kMaxFrameSize) co_return Fail(FrameTooLarge());
  // The payload grows with the bytes that arrive: a header alone must not make the reader
  // hold the 64 MiB it may declare.
  std::string payload;
  while (payload.size() < n) {
    const size_t at = payload.size();
    const size_t step = std::min<size_t>(n - at, kFrameReadStep);
    if (payload.capacity() < at + step) payload.reserve(std::max(at + step, std::min<size_t>(n, 2 * at)));
    payload.resize(at + step);
    auto span = std::as_writable_bytes(std::span(payload.data() + at, step));
    if (auto r = co_await netio::ReadFull(conn, span); !r) {
      if (at > 0 && r.error().Is(ErrorKind::kEof)) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
  }
  co_return payload;
}

namespace {

// Writes all of p, renewing the deadline on timeouts once any byte of the frame went out.
netio::Task<std::optional<Error>> WriteResuming(netio::Conn& conn, std::span<const std::byte> p, size_t& written) {
  size_t off = 0;
  while (off < p.size()) {
    auto n = co_await conn.WriteSome(p.subspan(off));
    if (n) {
      if (*n == 0) co_return Error("short write");
      off += *n;
      written += *n;
      continue;
    }
    if (written == 0 || !n.error().IsTimeout()) co_return n.error();
    if (auto r = conn.SetWriteDeadline(Clock::now() + std::chrono::seconds(10)); !r) {
      co_return n.error();
    }
  }
  co_return std::nullopt;
}

}  // namespace

netio::Task<WriteOutcome> WriteFrame(netio::Conn& conn, std::string_view payload) {
  WriteOutcome out;
  if (payload.size() > kMaxFrameSize) {
    out.error = FrameTooLarge();
    co_return out;
  }
  std::string header = EncodeFrameHeader(static_cast<uint32_t>(payload.size()));
  // Most frames are events of a few hundred bytes: one send of header and payload together
  // costs less than the copy; a large payload goes out where it lies, after its header.
  if (payload.size() <= kFrameJoinLimit) {
    header.append(payload);
    out.error = co_await WriteResuming(conn, std::as_bytes(std::span(header.data(), header.size())), out.written);
    co_return out;
  }
  out.error = co_await WriteResuming(conn, std::as_bytes(std::span(header.data(), 4)), out.written);
  if (out.error) co_return out;
  out.error = co_await WriteResuming(conn, std::as_bytes(std::span(payload.data(), payload.size())), out.written);
  co_return out;
}

}  // namespace zelk::core
