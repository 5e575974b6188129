// The UDP socket of a realm end: it carries our STUN queries and hole-punching packets beside
// QUIC, so that the address a STUN server sees, the one the NAT opened by punching and the
// one QUIC then uses are one mapping. RealmControl keeps the queries and attempts in flight;
// the socket's reader hands it every datagram that may be one of them. On the server that
// reader is QUIC's own read loop (through NewRealmPacketConn); a client, whose QUIC comes
// later, reads the socket itself meanwhile (`self_read`). All of it on one strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/hysteria2/punch.h"
#include "kernel/transport/hysteria2/stun.h"

namespace zelk::hysteria2 {

// The public defaults of the realm documents.
inline constexpr auto kStunTimeout = std::chrono::seconds(5);
inline constexpr auto kPunchTimeout = std::chrono::seconds(5);
// Ours: a STUN request is sent again after 500 ms, a hello every 200 ms.
inline constexpr auto kStunResend = std::chrono::milliseconds(500);
inline constexpr auto kPunchInterval = std::chrono::milliseconds(200);

// An address as sockets compare them: IPv4-mapped IPv6 written as IPv4, no name.
netio::Addr CanonicalUDPAddr(const netio::Addr& a);

class RealmControl {
 public:
  // `socket` sends (and, with self_read, is read by the waits below).
  RealmControl(netio::PacketConnPtr socket, bool self_read) : socket_(std::move(socket)), self_read_(self_read) {}

  // True when the datagram was ours: the answer to a query in flight, or a punch packet of a
  // live attempt (a hello is answered).
  bool Offer(std::span<const uint8_t> datagram, const netio::Addr& from);

  // Our reflexive addresses as the servers see them, without duplicates; empty when none
  // answered in time.
  netio::Task<std::vector<netio::Addr>> Discover(Context ctx, std::vector<netio::Addr> servers,
                                                 std::chrono::milliseconds timeout = kStunTimeout);

  // Hellos to each peer until a packet of the attempt arrives; its source (which may be
  // another port of the peer's NAT than the peer said). With `linger` the attempt keeps
  // answering the peer's hellos until the timeout (the server's side, whose peer may miss
  // our first answer); the result is known at the first packet either way.
  netio::Task<std::optional<netio::Addr>> Punch(Context ctx, punch::Nonce nonce, punch::Key key,
                                                std::vector<netio::Addr> peers, bool linger,
                                                std::chrono::milliseconds timeout = kPunchTimeout);

 private:
  struct Query {
    std::optional<netio::Addr> mapped;
  };
  struct Attempt {
    punch::Key key;
    std::optional<netio::Addr> heard;
    std::vector<netio::Addr> answer_to;
  };

  // Until `until` or a datagram of ours arrived; false once the socket failed.
  netio::Task<bool> Pause(TimePoint until);
  netio::Task<void> Send(std::span<const uint8_t> bytes, const netio::Addr& to);

  const netio::PacketConnPtr socket_;
  const bool self_read_;
  uint64_t offered_ = 0;
  std::map<stun::TransactionID, Query> queries_;
  std::map<punch::Nonce, Attempt> attempts_;
};

// The control's socket for QUIC: datagrams the control takes never reach QUIC.
netio::PacketConnPtr NewRealmPacketConn(netio::PacketConnPtr inner, std::shared_ptr<RealmControl> control);

}  // namespace zelk::hysteria2
