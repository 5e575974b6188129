/*
 * Turns segments into datagrams and back, in place. A segment is framed with free room around it,
 * and Seal fills that room from the inside out: prefix and suffix, then nonce, then header, so a
 * buffer goes through Seal once. The reader takes the layers off from the outside in and walks the
 * segments left in the plaintext. The header object is the state that passes from one datagram to
 * the next.
 */
#include "kernel/transport/mkcp/packet.h"

#include "kernel/common/utils/random.h"

namespace zelk::mkcp {

PacketWriter::PacketWriter(SecurityPtr security, std::unique_ptr<PacketHeader> header,
                           std::shared_ptr<Transport> transport)
    : security_(std::move(security)), header_(std::move(header)), transport_(std::move(transport)) {}

buf::Buffer PacketWriter::FrameRoom(size_t size) const {
  const size_t front = header_->Size() + security_->NonceSize() + security_->Prefix();
  auto b = buf::Buffer::New(front + size + security_->Suffix() + kSpareRoom);
  (void)b.Reserve(front);
  return b;
}

Result<void> PacketWriter::Seal(buf::Buffer& framed) {
  auto prefix = framed.ExtendHeader(security_->Prefix());
  if (!prefix) return Fail(std::move(prefix.error()));
  if (auto r = framed.Extend(security_->Suffix()); !r) return r;
  auto nonce = framed.ExtendHeader(security_->NonceSize());
  if (!nonce) return Fail(std::move(nonce.error()));
  if (!nonce->empty()) utils::RandomBytes(nonce->data(), nonce->size());
  // The body starts behind the nonce. The header is put in front afterwards, so it is neither
  // encrypted nor covered by the authenticator.
  security_->Seal(*nonce, framed.Bytes().subspan(nonce->size()));
  auto header = framed.ExtendHeader(header_->Size());
  if (!header) return Fail(std::move(header.error()));
  header_->Serialize(*header);
  return {};
}

netio::Task<Result<void>> PacketWriter::WriteSegment(Segment s) {
  auto datagram = Frame(s);
  if (auto r = Seal(datagram); !r) co_return r;
  co_return co_await transport_->WriteDatagram(datagram.Bytes());
}

std::vector<Segment> PacketReader::Read(std::span<std::byte> datagram) const {
  std::vector<Segment> out;
  if (header_ > 0) {
    if (datagram.size() <= header_) return out;
    datagram = datagram.subspan(header_);
  }
  const size_t nonce = security_->NonceSize();
  // An empty body is dropped too: 6 bytes under the checksum leave no segment.
  if (datagram.size() <= nonce + security_->Overhead()) return out;
  auto plain = security_->Open(datagram.first(nonce), datagram.subspan(nonce));
  if (!plain) return out;
  std::span<const std::byte> rest = *plain;
  while (!rest.empty()) {
    auto seg = ReadSegment(rest);
    if (!seg) break;
    out.push_back(std::move(seg->first));
    rest = rest.subspan(seg->second);
  }
  return out;
}

}  // namespace zelk::mkcp
