// The record connection that both handshakes return: every byte in both directions travels
// as AEAD-sealed records behind TLS-like application-data headers, 1 to 8192 payload bytes
// each. The counter nonce of each direction continues from its handshake messages; when it
// has run through all values, the record sealed with the wrapped nonce re-keys that
// direction from its own header and ciphertext. One reader and one writer may run at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/vless/encryption/aead.h"

namespace zelk::vless::encryption {

class ClientInstance;
class XorConn;

Error ErrNewHandshakeNeeded();  // "new handshake needed"

class CommonConn final : public net::WrappedConn {
 public:
  CommonConn(netio::ConnPtr conn, bool use_aes) : WrappedConn(std::move(conn)), UseAES(use_aes) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> b) override;

  // Puts header masking between this layer and the connection beneath (mode "random").
  XorConn& WrapXor(CTRPtr ctr, CTRPtr peer_ctr, size_t out_skip, size_t in_skip);
  XorConn* Xor() const { return xor_; }

  // What Vision inspects, as it does with a TLS connection: the record scratch space (which
  // never holds unread bytes) and the decrypted bytes of the last record not yet read.
  size_t RawInputUnread() const { return 0; }
  std::span<const std::byte> Input() const { return {raw_input_.data() + input_off_, input_len_}; }
  // Drops n bytes from the front of Input().
  void ConsumeInput(size_t n);

  bool UseAES;
  // Set on a client connection built on a 0-RTT ticket until the first valid header.
  std::shared_ptr<ClientInstance> Client;
  std::vector<std::byte> UnitedKey;  // 64-byte forward-secret part, 32-byte chain secret
  std::vector<std::byte> PreWrite;   // sent with the first record; empty once sent
  AEADPtr AEAD;                      // sending direction
  AEADPtr PeerAEAD;                  // receiving; null on a client 0-RTT connection at first
  // The peer's sealed padding still to be read and verified before the first record.
  std::optional<std::vector<std::byte>> PeerPadding;

 private:
  netio::Task<Result<void>> ReadFull(std::span<std::byte> b);
  netio::Task<Result<void>> WriteOut(std::span<std::byte> b);

  XorConn* xor_ = nullptr;  // owned through conn_ when set
  std::vector<std::byte> raw_input_;
  size_t input_off_ = 0;
  size_t input_len_ = 0;
};

using CommonConnPtr = std::shared_ptr<CommonConn>;

}  // namespace zelk::vless::encryption
