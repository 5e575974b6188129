// The client half of VLESS encryption. One ClientInstance per outbound turns its `encryption`
// setting into a chain of long-term server keys (X25519 or ML-KEM-768) and runs the handshake
// on each new connection: 1-RTT with fresh ML-KEM-768 and X25519 keys, a padded hello sent in
// pieces with random pauses, and a ticket from the server; while the ticket lives, 0-RTT, whose
// short hello goes out in front of the first record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "kernel/transport/vless/encryption/common_conn.h"
#include "kernel/transport/vless/encryption/keys.h"
#include "kernel/transport/vless/encryption/padding.h"

namespace zelk::vless::encryption {

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // Fills the instance once: raw keys of 32 (X25519) or 1184 (ML-KEM-768) bytes.
  Result<void> Init(const std::vector<std::vector<std::byte>>& raw_keys, uint32_t xor_mode, uint32_t seconds,
                    std::string_view padding);
  // Runs the handshake on conn; the caller keeps ownership of conn on failure.
  netio::Task<Result<CommonConnPtr>> Handshake(netio::ConnPtr conn);

  // Ends the ticket a connection was built on (its forward-secret key is `pfs`), unless a
  // newer ticket has replaced it meanwhile.
  void DropTicket(std::span<const std::byte> pfs);
  // True while a stored ticket may be used.
  bool HasTicket() const;

  // The cipher of this instance's connections: AES-256-GCM when true, else ChaCha20-Poly1305.
  bool UseAES = PreferAES();

  const KeyChain& Keys() const { return keys_; }
  uint32_t XorMode() const { return xor_mode_; }
  uint32_t Seconds() const { return seconds_; }
  const PaddingList& PaddingLens() const { return lens_; }
  const PaddingList& PaddingGaps() const { return gaps_; }

 private:
  netio::Task<Result<CommonConnPtr>> FullHandshake(CommonConnPtr c, std::vector<std::byte> hello,
                                                   std::vector<std::byte> chain, std::shared_ptr<AEAD> hello_aead,
                                                   PaddingDraw pad);

  KeyChain keys_;
  uint32_t xor_mode_ = 0;
  uint32_t seconds_ = 0;
  PaddingList lens_, gaps_;

  mutable std::shared_mutex mu_;  // guards the ticket below
  std::chrono::system_clock::time_point expire_{};
  std::vector<std::byte> pfs_key_;
  std::array<std::byte, 16> ticket_{};
};

using ClientInstancePtr = std::shared_ptr<ClientInstance>;

// Parses the `encryption` setting; empty or "none" gives no instance and no error.
Result<ClientInstancePtr> NewClient(std::string_view setting);

}  // namespace zelk::vless::encryption
