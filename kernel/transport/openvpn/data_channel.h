// The data channel of one key epoch: IP packets sealed as P_DATA_V1/V2 packets with an AEAD
// (AES-GCM, ChaCha20-Poly1305; implicit IV from the HMAC key) or with AES-CBC and an HMAC,
// each with a send counter and a 64-id replay window. Encrypt and Decrypt may run at once.
// The keyed cipher and HMAC states are made once per key and direction and reused: a packet
// takes one from its direction's pool, so no two packets ever share one.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "kernel/transport/openvpn/key_method.h"

namespace zelk::transport::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;

class DataChannel {
 public:
  ~DataChannel();
  static Result<std::shared_ptr<DataChannel>> New(const KeyMaterial& keys, std::string_view cipher,
                                                  std::string_view auth, uint32_t peerID, uint8_t keyID);
  Result<Bytes> Encrypt(std::span<const uint8_t> payload);
  // May overwrite the packet's bytes; the payload is a copy.
  Result<Bytes> Decrypt(std::span<uint8_t> packet);
  void MarkPeerActive() { recv_evidence_.store(true); }
  bool PeerActive() const { return recv_evidence_.load(); }
  uint8_t KeyID() const { return key_id_; }

  // Tests: the next send counter value.
  void SetSendPacketID(uint32_t id) {
    std::lock_guard l(mu_);
    send_packet_id_ = id;
  }

 private:
  DataChannel() = default;
  Result<uint32_t> nextPacketID();
  Result<void> acceptPacketID(uint32_t id);
  Result<Bytes> encryptAEAD(std::span<const uint8_t> payload, uint32_t id);
  Result<Bytes> encryptCBC(std::span<const uint8_t> payload, uint32_t id);
  Result<Bytes> decryptAEAD(std::span<uint8_t> packet, size_t h);
  Result<Bytes> decryptCBC(std::span<uint8_t> packet, size_t h);
  Result<void> fillCBCIV(uint8_t* iv);
  Result<void> mac(bool send, std::span<const uint8_t> data, uint8_t* out);

  struct Pools;  // the keyed OpenSSL states of both directions
  std::unique_ptr<Pools> pools_;

  bool aead_ = false;
  size_t auth_size_ = 0;
  Bytes send_key_, recv_key_, send_hmac_key_, recv_hmac_key_;
  std::array<uint8_t, 12> send_iv_{}, recv_iv_{};
  uint8_t key_id_ = 0;
  uint32_t peer_id_ = kNoPeerID;
  Bytes header_;
  std::atomic<bool> recv_evidence_{false};

  std::mutex mu_;
  uint32_t send_packet_id_ = 0;
  uint32_t recv_highest_ = 0;
  uint64_t recv_window_ = 0;
  bool recv_seen_ = false;

  std::mutex rand_mu_;
  Bytes rand_buf_;
  size_t rand_offset_ = 0;
};

// The digest size of a data-channel/tls-auth digest name, or "unsupported openvpn auth %q".
Result<size_t> DigestSize(std::string_view auth);
// Undoes the comp-lzo framing byte: "lzo decompression failed".
Result<Bytes> lzo1xDecompressSafe(std::span<const uint8_t> payload);

// The keepalive ping payload of the OpenVPN protocol.
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                         0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};

}  // namespace zelk::transport::openvpn
