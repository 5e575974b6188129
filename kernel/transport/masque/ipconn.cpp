/*
 * Carries IP packets over a byte stream, one DATAGRAM capsule per packet. DatagramStream does the
 * framing and StreamIpConn adds packet checks and the closed state on top. Separate locks for
 * reading and writing let both directions run at once.
 */
#include "kernel/transport/masque/ipconn.h"

#include "kernel/common/log/log.h"
#include "kernel/transport/masque/packet.h"

namespace zelk::masque {

Error ErrTunnelClosed() { return Error("use of closed network connection", ErrorKind::kClosed); }

netio::Task<Result<void>> DatagramStream::SendDatagram(std::span<const uint8_t> payload) {
  const Bytes capsule = EncodeCapsule(static_cast<uint64_t>(CapsuleType::Datagram), payload);
  // Held across the whole write, which may suspend; otherwise two senders could mix the bytes of
  // their capsules. A 1400-byte packet goes out as 1403 bytes: one for the type, two for the
  // length.
  auto guard = co_await ScopedLock(write_mu_);
  if (auto w = co_await request_body_->Write(std::as_bytes(std::span(capsule))); !w) {
    co_return Failf("connect-ip: failed to send datagram capsule: {}", w.error());
  }
  co_return Result<void>{};
}

netio::Task<Result<std::vector<uint8_t>>> DatagramStream::ReceiveDatagram() {
  // Two readers at once would each take part of the same capsule.
  auto guard = co_await ScopedLock(read_mu_);
  for (;;) {
    auto c = co_await ReadCapsule(*response_body_, kMaxCapsuleLength);
    if (!c) co_return Fail(c.error());
    // Capsules of other types, address and route ones included, are read and discarded.
    if (c->type == static_cast<uint64_t>(CapsuleType::Datagram)) co_return std::move(c->value);
  }
}

Result<void> DatagramStream::Close() {
  (void)request_body_->Close();
  return response_body_->Close();
}

bool StreamIpConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<void> StreamIpConn::Close() {
  {
    // The lock is released before the stream is closed, so code that runs during the close can
    // still call Closed().
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  return str_->Close();
}

netio::Task<Result<std::vector<uint8_t>>> StreamIpConn::ReadPacket() {
  if (Closed()) co_return Fail(ErrTunnelClosed());
  for (;;) {
    auto d = co_await str_->ReceiveDatagram();
    if (!d) {
      // Read before Close() sets the flag, or every stream error would look like a local close.
      const bool wasClosed = Closed();
      (void)Close();
      co_return Fail(wasClosed ? ErrTunnelClosed() : d.error());
    }
    if (auto r = CheckReceived(*d); !r) {
      log::Debugln("dropping proxied packet: {}", r.error());
      continue;
    }
    co_return std::move(*d);
  }
}

netio::Task<Result<std::optional<std::vector<uint8_t>>>> StreamIpConn::WritePacket(std::span<uint8_t> packet) {
  if (Closed()) co_return Fail(ErrTunnelClosed());
  if (auto r = PrepareForProxy(packet); !r) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), r.error());
    co_return std::optional<std::vector<uint8_t>>{};
  }
  if (auto r = co_await str_->SendDatagram(packet); !r) {
    // Unlike a failed read, a failed write leaves the tunnel open.
    co_return Fail(Closed() ? ErrTunnelClosed() : r.error());
  }
  co_return std::optional<std::vector<uint8_t>>{};
}

}  // namespace zelk::masque
