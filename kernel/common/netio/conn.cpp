/*
 * Supplies default operations built on the virtual reads, writes and deadline setters, plus two
 * helpers that work on any Conn. Errors from the inner call are passed up unchanged, except where
 * a partial result changes their meaning.
 */
#include "kernel/common/netio/conn.h"

namespace zelk::netio {

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  auto room = b.FreeBytes();
  // Read must not be given an empty span, so a full buffer fails here first.
  if (room.empty()) co_return Fail(ErrShortBuffer());
  auto n = co_await Read(room);
  if (!n) co_return Fail(std::move(n.error()));
  if (auto e = b.Extend(*n); !e) co_return Fail(std::move(e.error()));
  co_return Result<void>{};
}

Task<Result<void>> Conn::WaitReadable() { co_return Result<void>{}; }

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty()) co_return Result<void>{};
  auto n = co_await Write(b.Bytes());
  if (!n) co_return Fail(std::move(n.error()));
  co_return Result<void>{};
}

Result<void> Conn::SetDeadline(TimePoint t) {
  // If the read deadline fails, the write deadline is left untouched.
  if (auto r = SetReadDeadline(t); !r) return r;
  return SetWriteDeadline(t);
}

Task<Result<size_t>> PacketConn::WriteBatchTo(std::span<const std::span<const std::byte>> datagrams, const Addr& to) {
  size_t sent = 0;
  for (const auto d : datagrams) {
    auto n = co_await WriteTo(d, to);
    if (!n) {
      // If the third datagram fails, the result is 2 and its error is dropped; only a failure of
      // the first is reported.
      if (sent == 0) co_return Fail(std::move(n.error()));
      break;
    }
    ++sent;
  }
  co_return sent;
}

Result<void> PacketConn::SetDeadline(TimePoint t) {
  if (auto r = SetReadDeadline(t); !r) return r;
  return SetWriteDeadline(t);
}

Task<Result<void>> ReadFull(Conn& c, std::span<std::byte> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = co_await c.Read(p.subspan(got));
    if (!n) {
      // An end after 3 of 8 bytes is a cut-off record, while an end at 0 stays a plain EOF that
      // callers can treat as orderly.
      if (n.error().Kind() == ErrorKind::kEof && got > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(std::move(n.error()));
    }
    got += *n;
  }
  co_return Result<void>{};
}

ConnPtr Innermost(ConnPtr c) {
  while (c) {
    auto up = c->Upstream();
    if (!up) break;
    c = std::move(up);
  }
  return c;
}

}  // namespace zelk::netio
