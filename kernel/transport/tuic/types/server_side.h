// What both versions' server handlers do alike: the table of a connection's UDP associations,
// the packets handed on from them, and the commands a unidirectional stream carries.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/tuic/types/server_udp_packet.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {

// The UDP associations one server connection serves, by ID. The first packet of an ID opens
// its entry; a Dissociate closes the entry's writes and forgets it, so a later packet of that ID
// opens a new one. `PacketConn` (built from the version's `Options`) carries the replies;
// `Extra` is what the version keeps per association besides. Thread-safe.
template <class PacketConn, class Options, class Extra = std::monostate>
class ServerAssociations {
 public:
  using Id = decltype(Options::conn_id);
  struct Entry {
    std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
    Extra extra;
  };

  // `uuid` names the connection in the source address of its packets.
  ServerAssociations(QuicLive live, std::string uuid, size_t max_udp_relay_packet_size)
      : live_(std::move(live)), uuid_(std::move(uuid)), max_udp_relay_packet_size_(max_udp_relay_packet_size) {}

  // The entry of `id`, opened when new; null when a Dissociate has just closed it.
  std::shared_ptr<Entry> Open(Id id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[id];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    return entry->write_closed->load() ? nullptr : entry;
  }

  void Dissociate(Id id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second->write_closed->store(true);
      entries_.erase(it);
    }
  }

  // A whole packet of association `id` as the server hands it on: its replies go back on the
  // association the way it came (`mode`).
  api::UDPPacketPtr Received(Id id, const Entry& entry, UdpRelayMode mode, std::vector<std::byte> data) const {
    auto reply = std::make_shared<PacketConn>(Options{
        .conn_id = id,
        .live = live_,
        .mode = mode,
        .max_udp_relay_packet_size = max_udp_relay_packet_size_,
        .write_closed = entry.write_closed,
    });
    auto source = netio::Addr::FromFqdn("tuic", fmt::format("tuic-{}-{}", uuid_, id), 0);
    return std::make_shared<ServerUdpPacket>(std::move(reply), std::move(data), std::move(source),
                                             live_.conn->LocalAddr());
  }

 private:
  const QuicLive live_;
  const std::string uuid_;
  const size_t max_udp_relay_packet_size_;
  std::mutex mu_;
  std::unordered_map<Id, std::shared_ptr<Entry>> entries_;  // under mu_
};

// The command after `head` on a unidirectional stream, served by the version's handler
// `self`: an Authenticate goes to its Authenticated (Result<void>(const Authenticate&)), a
// Packet to its ParsePacket (awaited, relay mode Stream), a Dissociate to its Dissociate (the
// association's ID); any other command is ignored. The version's readers are found by the head.
template <class Head, class Handler>
netio::Task<Result<void>> ServeUniCommand(Head head, std::shared_ptr<net::BufferedReader> reader, Handler* self) {
  using Type = decltype(head.TYPE);
  switch (head.TYPE) {
    case Type::Authenticate: {
      auto a = co_await ReadAuthenticateWithHead(head, *reader);
      if (!a) co_return Fail(a.error());
      co_return self->Authenticated(*a);
    }
    case Type::Packet: {
      auto p = co_await ReadPacketWithHead(head, *reader);
      if (!p) co_return Fail(p.error());
      co_await self->ParsePacket(std::move(*p), UdpRelayMode::Stream);
      break;
    }
    case Type::Dissociate: {
      auto d = co_await ReadDissociateWithHead(head, *reader);
      if (!d) co_return Fail(d.error());
      self->Dissociate(d->ASSOC_ID);
      break;
    }
    default:
      break;
  }
  co_return Result<void>{};
}

}  // namespace zelk::tuic::types
