// The server half of VLESS encryption. One ServerInstance per inbound turns its `decryption`
// setting into the private key chain, answers 1-RTT hellos with a fresh key exchange, a ticket
// and its own padding, answers 0-RTT hellos from the sessions behind live tickets (once per
// hello: a replay is refused), and sweeps expired sessions once a minute.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/common/runtime/timer.h"
#include "kernel/transport/vless/encryption/common_conn.h"
#include "kernel/transport/vless/encryption/keys.h"
#include "kernel/transport/vless/encryption/padding.h"
#include "kernel/transport/vless/encryption/session_store.h"

namespace zelk::vless::encryption {

// Collects the bytes a handshake read before the client authenticated; Active turns false
// once the client's first length field has authenticated.
struct FallbackBuffer {
  std::vector<std::byte> Bytes;
  bool Active = true;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();

  // Fills the instance once: 32-byte X25519 private keys or 64-byte ML-KEM-768 seeds.
  Result<void> Init(const std::vector<std::vector<std::byte>>& raw_keys, uint32_t xor_mode, int64_t seconds_from,
                    int64_t seconds_to, std::string_view padding);
  // Answers the client on conn; the caller drops conn on failure. Runs on any number of
  // connections at once.
  netio::Task<Result<CommonConnPtr>> Handshake(netio::ConnPtr conn, std::shared_ptr<FallbackBuffer> fallback = {});
  // Marks the instance closed: the sweeper ends at its next wake-up.
  void Close();

  const KeyChain& Keys() const { return keys_; }
  uint32_t XorMode() const { return xor_mode_; }
  int64_t SecondsFrom() const { return seconds_from_; }
  int64_t SecondsTo() const { return seconds_to_; }
  // A ticket lifetime in seconds: within [from, to) with an upper bound, else 50 % to 99 % of from.
  int64_t Lifetime() const;
  // Null when tickets are off (both bounds 0).
  const std::shared_ptr<SessionStore>& Sessions() const { return store_; }
  // The Unix clock tickets are filed and swept by, and the sweeper's period; both are read by
  // Init (the system clock and one minute unless set before).
  std::function<int64_t()> UnixNow;
  Duration SweepInterval = std::chrono::seconds(60);

 private:
  netio::Task<Result<CommonConnPtr>> ZeroRtt(CommonConnPtr c, std::vector<std::byte> chain,
                                             std::shared_ptr<AEAD> hello_aead, std::vector<std::byte> iv);
  netio::Task<Result<CommonConnPtr>> OneRtt(CommonConnPtr c, std::vector<std::byte> chain,
                                            std::shared_ptr<AEAD> hello_aead, std::vector<std::byte> iv, size_t len);
  struct Sweeper;
  void StartSweeper();
  static void Arm(const std::shared_ptr<Sweeper>& sw, std::weak_ptr<SessionStore> store, std::function<int64_t()> clock,
                  Duration interval);

  KeyChain keys_;
  uint32_t xor_mode_ = 0;
  int64_t seconds_from_ = 0;
  int64_t seconds_to_ = 0;
  PaddingList lens_, gaps_;
  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<Sweeper> sweeper_;
};

using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// Parses the `decryption` setting; empty or "none" gives no instance and no error.
Result<ServerInstancePtr> NewServer(std::string_view setting);

// 16 random bytes whose first two carry the lifetime in seconds, big-endian (its low 16 bits;
// 0 for a lifetime below 0, which a range with a negative upper bound can draw, so that a
// client never reads it as a long one).
Ticket NewTicket(int64_t lifetime);

// Random bytes of 1279 to 2278 bytes whose first five are no valid record header: the answer
// to a ticket the server does not know.
std::vector<std::byte> UnknownTicketAnswer();

}  // namespace zelk::vless::encryption
