// TLS 1.3 session resumption (RFC 8446 sections 2.2, 4.2.11, 4.6.1): what a client keeps of a
// server's NewSessionTicket to offer it again as a pre-shared key, the cache it keeps tickets
// in, and the server's sealed tickets. A ticket may carry data of the protocol above (QUIC: the
// transport parameters the 0-RTT data must respect).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kernel/component/tls/engine/crypto.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/messages.h"

namespace zelk::tls {

// Longest lifetime a ticket may have (RFC 8446 section 4.6.1).
inline constexpr uint32_t kMaxTicketLifetime = 7 * 24 * 3600;
// What a ticket announces as max_early_data_size when the server takes 0-RTT over QUIC
// (RFC 9001 section 4.6.1).
inline constexpr uint32_t kQuicEarlyData = 0xffffffff;

struct ClientSession {
  uint16_t cipher_suite = 0;
  SecretBytes psk;  // the resumption PSK of the ticket
  Bytes ticket;     // its identity as the server wants it back
  uint32_t age_add = 0;
  uint32_t lifetime = 0;  // seconds
  uint32_t max_early_data = 0;
  std::chrono::steady_clock::time_point received;
  std::string alpn;  // what the first connection negotiated
  Bytes app_data;    // the protocol's own (QUIC: the server's transport parameters)

  bool Expired(std::chrono::steady_clock::time_point now) const {
    return now - received >= std::chrono::seconds(lifetime);
  }
};
using ClientSessionPtr = std::shared_ptr<const ClientSession>;

// The client's tickets by server, newest first, a few per server. A ticket is taken out when
// offered: each one is offered once (RFC 8446 appendix C.4).
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity ? capacity : 1) {}
  void Put(const std::string& key, ClientSessionPtr session);
  // The newest unexpired ticket for the key, removed from the cache.
  ClientSessionPtr Take(const std::string& key);
  size_t Size();

 private:
  std::mutex mu_;
  size_t capacity_;
  std::deque<std::pair<std::string, ClientSessionPtr>> entries_;  // newest first
};

// A client session from a NewSessionTicket message (the body, without its header) received
// on a connection whose resumption secret is `resumption_secret`.
Result<std::shared_ptr<ClientSession>> SessionFromTicket(const SuiteInfo& suite, ByteView resumption_secret,
                                                         ByteView body, std::string alpn);

// What a server's ticket holds once opened.
struct TicketContents {
  uint16_t cipher_suite = 0;
  SecretBytes psk;
  uint32_t age_add = 0;
  uint32_t max_early_data = 0;
  uint64_t issued_ms = 0;  // wall clock, milliseconds
  std::string alpn;
  Bytes app_data;
};

// The server's ticket sealing (AES-256-GCM under a key of the server's) and its memory of the
// tickets that already brought early data, so that 0-RTT data is never taken twice from one
// ticket (RFC 8446 section 8.1).
class TicketKeys {
 public:
  // A random key when `key` is empty; a 32-byte key lets tickets survive a restart.
  static Result<std::shared_ptr<TicketKeys>> New(ByteView key = {});
  Result<Bytes> Seal(const TicketContents& contents) const;
  Result<TicketContents> Open(ByteView ticket) const;
  // True the first time a ticket is shown for early data within its lifetime.
  bool FirstEarlyUse(ByteView ticket, uint64_t now_ms);

 private:
  SecretBytes key_;
  std::mutex mu_;
  std::map<Bytes, uint64_t> used_;  // ticket hash -> when it expires
};

// The lifetime a server gives its tickets (seconds).
inline constexpr uint32_t kTicketLifetime = 24 * 3600;

uint64_t WallClockMs();

}  // namespace zelk::tls
