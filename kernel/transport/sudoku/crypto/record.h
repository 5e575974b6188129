// The AEAD record layer of a Sudoku connection. Each frame is
//   L (2) | epoch (4) | sequence (8) | sealed chunk (L - 12, tag included)
// with the 12 header bytes serving as both nonce and associated data. Each direction has its
// own base key; the cipher key of an epoch is an HMAC of the base key, and the sender moves to
// the next epoch (with a fresh random sequence number) every 32 MiB of plaintext. The receiver
// takes any position for the first record after a (re)key, then only the next sequence number
// of the same epoch or a later epoch at most 8 ahead, so replayed, reordered and skipped
// records are refused. One reader and one writer may run at once; Rekey runs when neither does
// (the handshake, between its messages).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/crypto/aead.h"

namespace zelk::sudoku {

inline constexpr size_t kMaxRecordPlaintext = 65535 - 12 - RecordAEAD::kTagSize;  // 65,507
inline constexpr int64_t kEpochBytes = 32 << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

class RecordConn final : public net::WrappedConn {
 public:
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }

  Result<void> Rekey(std::span<const std::byte> baseSend, std::span<const std::byte> baseRecv);
  const std::string& Method() const { return method_; }

  // The send position, for tests of the wire.
  uint32_t SendEpoch() const { return send_epoch_; }
  uint64_t SendSeq() const { return send_seq_; }

  RecordConn(netio::ConnPtr conn, std::string method, std::vector<std::byte> baseSend, std::vector<std::byte> baseRecv);

 private:
  friend Result<std::shared_ptr<RecordConn>> NewRecordConn(netio::ConnPtr, std::string, std::span<const std::byte>,
                                                           std::span<const std::byte>);
  Result<void> resetTrafficState();
  Result<void> maybeBumpSendEpochLocked(size_t n);
  Result<void> validateRecvPosition(uint32_t epoch, uint64_t seq) const;

  std::string method_;
  std::vector<std::byte> base_send_, base_recv_;
  std::unique_ptr<RecordAEAD> send_aead_;
  uint32_t send_aead_epoch_ = 0;
  std::unique_ptr<RecordAEAD> recv_aead_;
  uint32_t recv_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  std::vector<std::byte> read_frame_;
  size_t read_off_ = 0, read_end_ = 0;  // plaintext not yet handed out, inside read_frame_
  std::vector<std::byte> write_frame_;
};

Result<std::shared_ptr<RecordConn>> NewRecordConn(netio::ConnPtr conn, std::string method,
                                                  std::span<const std::byte> baseSend,
                                                  std::span<const std::byte> baseRecv);

// The epoch key: HMAC-SHA256(base key, label | method | epoch big-endian).
std::vector<std::byte> deriveEpochKey(std::span<const std::byte> baseKey, uint32_t epoch, std::string_view method);

// Ed25519 helpers of the key forms a user may configure.
using Point = std::array<uint8_t, 32>;  // canonical encoding
// The public point of a private key in hex: 32 bytes are one canonical scalar, 64 bytes two
// whose sum is the private scalar. The scalar is used as it is (no hashing, no clamping).
Result<Point> RecoverPublicKey(std::string_view hexKey);
// Lowercase hex of the point's encoding.
std::string EncodePoint(const Point& p);
// The canonical encoding of 32 bytes that encode a curve point (a non-canonical y counts),
// or nullopt.
std::optional<Point> DecodePoint(std::span<const uint8_t> encoded);

}  // namespace zelk::sudoku
