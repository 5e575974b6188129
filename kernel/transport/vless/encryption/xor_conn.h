// Header masking of mode "random": only the 5-byte record headers are XORed with an AES-CTR
// keystream, one per direction; payloads, and the handshake bytes counted into the initial
// skips, pass unchanged. Each direction follows the record lengths it has seen to find the
// next header, also when a header is split over several writes or reads.
#pragma once

#include <array>
#include <cstddef>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/vless/encryption/aead.h"
#include "kernel/transport/vless/encryption/record.h"

namespace zelk::vless::encryption {

class XorConn final : public net::WrappedConn {
 public:
  XorConn(netio::ConnPtr conn, CTRPtr ctr, CTRPtr peer_ctr, size_t out_skip, size_t in_skip)
      : WrappedConn(std::move(conn)),
        CTR(std::move(ctr)),
        PeerCTR(std::move(peer_ctr)),
        OutSkip(out_skip),
        InSkip(in_skip) {}

  // Reads once and unmasks the header bytes among what arrived.
  netio::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Masks a copy (the caller's bytes stay as they are); the record layer uses WriteInPlace.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Masks b in place and writes all of it.
  netio::Task<Result<size_t>> WriteInPlace(std::span<std::byte> b);

  // Masks (unmasks) the header bytes of b in place, advancing the direction's state.
  void MaskOut(std::span<std::byte> b);
  void UnmaskIn(std::span<std::byte> b);

  CTRPtr CTR;
  CTRPtr PeerCTR;  // set by the first record read of a client 0-RTT connection
  size_t OutSkip = 0;
  size_t InSkip = 0;

 private:
  std::array<std::byte, kHeaderSize> out_header_{};
  size_t out_header_len_ = 0;
  std::array<std::byte, kHeaderSize> in_header_{};
  size_t in_header_len_ = 0;
};

}  // namespace zelk::vless::encryption
