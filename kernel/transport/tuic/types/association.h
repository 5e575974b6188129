// What both versions' UDP associations do alike: a command on a unidirectional stream of its
// own, the close that sends Dissociate, and a read packet handed to ReadFrom.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {

// Sees the connection and the error of every write and of the close (the client's pool).
using DeferQuicConn = std::function<void(const QuicLive&, const std::optional<Error>&)>;

// On the connection's strand: `bytes` on a new unidirectional stream, closed after them.
netio::Task<Result<void>> SendOnStream(QuicLive live, std::vector<std::byte> bytes);

// Starts SendOnStream on the connection's strand without waiting for it, as the close of a
// packet connection does not block its caller; `defer`, when set, sees the result.
void SendOnStreamDetached(QuicLive live, std::vector<std::byte> bytes, DeferQuicConn defer);

// The packet's payload copied into `p` (what does not fit is lost), and its source.
template <class Packet>
Result<netio::PacketConn::ReadResult> CopyPayload(const Result<Packet>& packet, std::span<std::byte> p) {
  if (!packet) return Fail(packet.error());
  const size_t n = std::min(p.size(), packet->DATA.size());
  if (n > 0) std::memcpy(p.data(), packet->DATA.data(), n);
  return netio::PacketConn::ReadResult{n, packet->ADDR.UDPAddr()};
}

// The close of a packet connection with options `o` (its id, connection, inbox and hooks),
// run once: marks it closed; on the client, ends the inbox and sends the version's
// `Dissociate`, then runs the association's clean-up.
template <class Dissociate, class Options>
void CloseAssociation(Options& o, std::atomic<bool>& closed) {
  closed.store(true);
  if (o.input) {
    o.input->Close();
    o.input.reset();
    std::vector<std::byte> bytes;
    Dissociate{o.conn_id}.WriteTo(bytes);
    SendOnStreamDetached(o.live, std::move(bytes), o.defer_quic_conn);
  }
  if (o.close_defer) std::exchange(o.close_defer, nullptr)();
}

}  // namespace zelk::tuic::types
