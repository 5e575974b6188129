/*
 * Carries stream and datagram traffic through a protocol object, turning its buffer coding into
 * asynchronous reads and writes. On a stream, raw bytes collect in one buffer, Decode moves
 * finished payload to a second, and reads drain that one before touching the connection again.
 * Datagrams are coded one at a time, with nothing held between calls here.
 */
#include "kernel/transport/ssr/protocol/conn.h"

#include <cstring>

#include "kernel/common/buf/buffer.h"

namespace zelk::ssr::protocol {

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
  for (;;) {
    auto b = buf::Buffer::New(32768);
    auto n = co_await conn_->Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    tools::Append(under_decoded_, b.FreeBytes().first(*n));
    b.Release();
    auto d = protocol_->Decode(decoded_, under_decoded_);
    if (!d) co_return Fail(d.error());
    // Decode may succeed and yield nothing, as when a frame is only partly here, so the loop reads
    // on.
    if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
  }
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  // Nothing to carry: an empty write must not use up the first, authenticating frame.
  if (p.empty()) co_return 0;
  encoded_.clear();
  auto e = protocol_->Encode(encoded_, p);
  if (!e) co_return Fail(e.error());
  // Set before the send, because encoding has already used up the first frame even if the write
  // fails.
  wrote_ = true;
  auto w = co_await conn_->Write(encoded_);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  auto r = co_await pc_->ReadFrom(p);
  if (!r) co_return Fail(r.error());
  auto payload = protocol_->DecodePacket(p.first(r->n));
  if (!payload) co_return Fail(payload.error());
  // The payload is a part of p itself and may overlap its destination, hence memmove.
  if (!payload->empty()) std::memmove(p.data(), payload->data(), payload->size());
  co_return ReadResult{payload->size(), r->from};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  Bytes out;
  out.reserve(p.size() + 160);
  auto e = protocol_->EncodePacket(out, p);
  if (!e) co_return Fail(e.error());
  auto w = co_await pc_->WriteTo(out, to);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<PacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto bytes = d->data.Bytes();
  auto payload = protocol_->DecodePacket(bytes);
  if (!payload) co_return Fail(payload.error());  // the datagram's buffer goes back here
  size_t front = size_t(payload->data() - bytes.data());
  size_t len = payload->size();
  // Returned early with a fresh buffer, so an empty payload never reaches the trimming below.
  if (len == 0) co_return Datagram{buf::Buffer(), d->from};
  if (!d->data.Advance(front)) co_return Fail(Error("short buffer", ErrorKind::kShortBuffer));
  // Must follow Advance, as len counts from the payload's start.
  d->data.Truncate(len);
  co_return Datagram{std::move(d->data), d->from};
}

}  // namespace zelk::ssr::protocol
