// The tokens a server puts in its Retry packets (RFC 9000 sections 8.1.2 and 17.2.5): sealed
// under a key of the listener, bound to the client's address, carrying the client's original
// destination connection ID and the ID the Retry chose, valid for a few seconds. Only the
// server that made a token can open it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "kernel/common/netio/addr.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::quic {

namespace crypto {
class PacketAead;
}

struct RetryOrigin {
  wire::ConnectionId original_dcid;  // the client's first destination ID
  wire::ConnectionId retry_scid;     // the source ID of the Retry, the client's next destination
};

class RetryTokens {
 public:
  // With a fresh random key.
  static std::unique_ptr<RetryTokens> New();
  ~RetryTokens();

  wire::Bytes Seal(const RetryOrigin& origin, const netio::Addr& client);
  // The origin, when the token is ours, for this address, and younger than `max_age`.
  std::optional<RetryOrigin> Open(wire::ByteView token, const netio::Addr& client,
                                  std::chrono::seconds max_age = std::chrono::seconds(10)) const;

 private:
  RetryTokens() = default;
  std::unique_ptr<crypto::PacketAead> aead_;
};

}  // namespace zelk::quic
