// UDP payloads larger than a QUIC datagram may carry travel as fragments: Packet commands of
// one PKT_ID, FRAG_TOTAL of them, numbered by FRAG_ID from 0, each with the next piece of the
// payload; only the first names the destination, the others carry address type 0xFF.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

// ceil(payload / fragment_size); fails when the size is 0 or the count exceeds the 255 that
// FRAG_TOTAL can hold.
Result<uint8_t> FragmentCount(size_t payload, size_t fragment_size);

// Writes each fragment of the payload `data` (cut into pieces of fragment_size) into buf,
// emptied before each, and hands it to send(span) -> Result<void>. The first failure is
// returned at once; fragments sent before it stay sent. Nothing is sent when the count is
// refused.
template <class Send>
Result<void> WriteFragments(uint16_t assoc_id, uint16_t pkt_id, const Address& addr, std::span<const std::byte> data,
                            size_t fragment_size, std::vector<std::byte>& buf, Send&& send) {
  auto total = FragmentCount(data.size(), fragment_size);
  if (!total) return Fail(total.error());
  const Address none;
  std::span<const std::byte> left = data;
  for (uint8_t i = 0; !left.empty(); ++i) {
    auto piece = left.first(std::min(fragment_size, left.size()));
    left = left.subspan(piece.size());
    buf.clear();
    if (auto w = WritePacket(buf, assoc_id, pkt_id, *total, i, i == 0 ? addr : none, piece); !w) return w;
    if (auto s = send(std::span<const std::byte>(buf)); !s) return s;
  }
  return {};
}

// The same for a Packet: its ASSOC_ID, PKT_ID, address and DATA.
template <class Send>
Result<void> WriteFragments(const Packet& p, size_t fragment_size, std::vector<std::byte>& buf, Send&& send) {
  return WriteFragments(p.ASSOC_ID, p.PKT_ID, p.ADDR, p.DATA, fragment_size, buf, std::forward<Send>(send));
}

}  // namespace zelk::tuic::v5
