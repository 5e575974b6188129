// Datagrams of mKCP: the disguise header, then the authenticated body (the nonce, when the
// authenticator has one, and the sealed segments). A writer puts one segment in a datagram, or
// several back to back (Append); a reader accepts several and never fails (a datagram it
// cannot open gives none).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/mkcp/header.h"
#include "kernel/transport/mkcp/security.h"
#include "kernel/transport/mkcp/segment.h"

namespace zelk::mkcp {

// Where one connection's datagrams go, and what its termination closes.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the bytes as one datagram.
  virtual netio::Task<Result<void>> WriteDatagram(std::span<const std::byte> datagram) = 0;
  virtual void Close() = 0;
};

class PacketWriter {
 public:
  PacketWriter(SecurityPtr security, std::unique_ptr<PacketHeader> header, std::shared_ptr<Transport> transport);

  // Authenticator overhead plus header size (the nonce is not counted): what a data
  // segment's payload gives up of the MTU.
  size_t Overhead() const { return security_->Overhead() + header_->Size(); }

  // The segment's wire form in a buffer with room in front for the header, the nonce and the
  // authenticator's prefix and behind it for its suffix, and for more segments up to a body
  // of `body` bytes (Append). Touches no state: callers frame segments under their lock and
  // send them after it.
  template <class S>
  buf::Buffer Frame(const S& s, size_t body = 0) const {
    const size_t size = ByteSize(s);
    auto b = FrameRoom(std::max(size, body));
    Serialize(s, b.FreeBytes().first(size));
    (void)b.Extend(size);
    return b;
  }
  // Puts the segment behind those already framed when the body stays within `body` bytes
  // (the peer reads segments back to back); false leaves the buffer as it was.
  template <class S>
  bool Append(buf::Buffer& framed, const S& s, size_t body) const {
    const size_t size = ByteSize(s);
    if (framed.Len() + size > body || framed.FreeLen() < size + kSpareRoom + security_->Suffix()) return false;
    Serialize(s, framed.FreeBytes().first(size));
    (void)framed.Extend(size);
    return true;
  }
  // Seals a framed segment and puts the nonce and the header in front: the buffer then
  // holds the whole datagram. Advances the header's state.
  Result<void> Seal(buf::Buffer& framed);
  // Frame, Seal and one write of the datagram.
  netio::Task<Result<void>> WriteSegment(Segment s);

  Transport& transport() const { return *transport_; }

 private:
  // Spare bytes behind the suffix, so that sealing never has to grow the buffer.
  static constexpr size_t kSpareRoom = 3;
  // An empty buffer with the room in front (already reserved) and behind a body of size.
  buf::Buffer FrameRoom(size_t size) const;

  SecurityPtr security_;
  std::unique_ptr<PacketHeader> header_;
  std::shared_ptr<Transport> transport_;
};

class PacketReader {
 public:
  // Only the header's size is used.
  PacketReader(SecurityPtr security, size_t header_size) : security_(std::move(security)), header_(header_size) {}
  // Opens the datagram in place and reads its segments.
  std::vector<Segment> Read(std::span<std::byte> datagram) const;

 private:
  SecurityPtr security_;
  size_t header_;
};

}  // namespace zelk::mkcp
