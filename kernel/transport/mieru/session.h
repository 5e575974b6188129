// A mieru session over one TCP connection: segments of metadata, padding and payload, each
// direction under its own key and nonce (see cipher.h). After the handshake both sides run a
// SOCKS5 conversation inside: the client's greeting and request, the server's method choice
// and reply; then the session is the stream to the destination. One session per connection
// (every multiplexing level behaves as MULTIPLEXING_OFF). One reader and one writer may run
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/mieru/cipher.h"
#include "kernel/transport/mieru/keys.h"
#include "kernel/transport/mieru/metadata.h"

namespace zelk::mieru {

using NowFunc = std::function<WallClock::time_point()>;

// How segments are shaped: random padding up to these lengths (0 = none).
struct Padding {
  uint8_t maxPrefix = 0;
  uint8_t maxSuffix = 15;
};

// A metadata timestamp is taken within this many minutes of the receiver's clock.
inline constexpr uint32_t kTimestampToleranceMinutes = 1;
uint32_t MinutesOf(WallClock::time_point t);

struct Direction {
  std::unique_ptr<BlockCipher> cipher;
  Nonce nonce{};
  bool nonceOnWire = false;  // sent (or read) already
};

class Session final : public net::WrappedConn {
 public:
  Session(netio::ConnPtr conn, bool client, uint32_t sessionID, Direction send, Direction recv, NowFunc now,
          Padding padding);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // No half-close: the session ends with its connection.
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }

  // The user the server authenticated; empty on the client.
  const std::string& User() const { return user_; }
  void SetUser(std::string user) { user_ = std::move(user); }
  uint32_t SessionID() const { return session_id_; }
  // The handshake's switch to the session keys; the nonces go on counting.
  void Rekey(std::unique_ptr<BlockCipher> send, std::unique_ptr<BlockCipher> recv);
  // The peer's nonce as the handshake read it by hand, past the operations it took.
  void AdoptReceiveNonce(const Nonce& n) {
    recv_.nonce = n;
    recv_.nonceOnWire = true;
  }

  // One segment of the given kind with the payload (at most 1,024 bytes for session kinds).
  netio::Task<Result<void>> WriteSegment(ProtocolType type, std::span<const uint8_t> payload, uint8_t status = 0);
  struct Segment {
    Metadata meta;
    std::vector<uint8_t> payload;
  };
  // The next segment whose timestamp is acceptable (others are skipped). "mieru segment does not
  // authenticate" for a forged or damaged one.
  netio::Task<Result<Segment>> ReadSegment();

 private:
  bool client_;
  uint32_t session_id_;
  Direction send_, recv_;
  NowFunc now_;
  Padding padding_;
  uint32_t send_seq_ = 0;
  std::string user_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
  bool ended_ = false;
};
using SessionPtr = std::shared_ptr<Session>;

// Reads n bytes of the connection into a new buffer.
netio::Task<Result<std::vector<uint8_t>>> ReadBytes(netio::Conn& c, size_t n);

}  // namespace zelk::mieru
