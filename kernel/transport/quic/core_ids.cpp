// Connection IDs (RFC 9000 section 5.1): those this side issues with NEW_CONNECTION_ID once
// the handshake completed, each with a stateless reset token derived from a key; the peer's,
// kept for when its address changes and retired when it asks; stateless resets recognised by
// the peer's tokens (section 10.3); PATH_RESPONSEs to a new address (section 8.2.2).
#include <openssl/rand.h>

#include <algorithm>

#include "kernel/transport/quic/core.h"

namespace zelk::quic {

namespace {

using enum wire::TransportErrorCode;

// RETIRE_CONNECTION_ID frames owed before a peer asking for more is refused (section 5.1.2).
constexpr long kMaxPendingRetires = 32;

}  // namespace

void ConnectionCore::IssueConnectionIds() {
  if (scid_.Size() == 0 || !peer_params_) return;  // zero-length IDs: nothing to issue
  const uint64_t want = std::min<uint64_t>(peer_params_->active_connection_id_limit, kActiveConnectionIds);
  while (issued_.size() < want) IssueConnectionId();
}

void ConnectionCore::IssueConnectionId() {
  uint8_t b[wire::kMaxConnectionIdLen] = {};
  RAND_bytes(b, static_cast<int>(scid_.Size()));
  const wire::ConnectionId cid(ByteView(b, scid_.Size()));
  const uint64_t seq = next_issue_seq_++;
  issued_[seq] = cid;
  if (route_) route_(cid, true);
  wire::NewConnectionIdFrame f;
  f.sequence = seq;
  f.cid = cid;
  f.reset_token = StatelessResetToken(reset_key_, cid);
  control_.push_back(f);
  ++stats_.connection_ids_issued;
  Kick();
}

wire::WireResult<> ConnectionCore::OnRetireConnectionId(const wire::RetireConnectionIdFrame& f) {
  if (f.sequence >= next_issue_seq_)
    return wire::WireFail(kProtocolViolation, "RETIRE_CONNECTION_ID of an ID never issued");
  auto it = issued_.find(f.sequence);
  if (it == issued_.end()) return {};  // retired before
  if (packet_dcid_ && *packet_dcid_ == it->second) {
    return wire::WireFail(kProtocolViolation, "RETIRE_CONNECTION_ID of the ID its packet was sent to");
  }
  if (route_) route_(it->second, false);
  issued_.erase(it);
  if (handshake_complete_) IssueConnectionId();  // keep the peer supplied
  return {};
}

wire::WireResult<> ConnectionCore::OnNewConnectionId(const wire::NewConnectionIdFrame& f) {
  if (dcid_.Size() == 0) return wire::WireFail(kProtocolViolation, "NEW_CONNECTION_ID from a peer of zero-length IDs");
  if (f.retire_prior_to > f.sequence)
    return wire::WireFail(kFrameEncodingError, "retire_prior_to above the sequence number");
  if (auto it = peer_ids_.find(f.sequence); it != peer_ids_.end()) {
    if (!(it->second.cid == f.cid) || it->second.token != f.reset_token) {
      return wire::WireFail(kProtocolViolation, "NEW_CONNECTION_ID changed the ID of a sequence number");
    }
    return {};
  }
  if (f.sequence < peer_retire_prior_to_) {
    control_.push_back(wire::RetireConnectionIdFrame{f.sequence});  // retired already
    Kick();
    return {};
  }
  peer_ids_[f.sequence] = PeerId{f.cid, f.reset_token};
  if (f.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = f.retire_prior_to;
    for (auto it = peer_ids_.begin(); it != peer_ids_.end() && it->first < peer_retire_prior_to_;) {
      control_.push_back(wire::RetireConnectionIdFrame{it->first});
      it = peer_ids_.erase(it);
    }
    if (dcid_seq_ < peer_retire_prior_to_) {
      dcid_seq_ = peer_ids_.begin()->first;
      dcid_ = peer_ids_.begin()->second.cid;
    }
    Kick();
  }
  if (peer_ids_.size() > kActiveConnectionIds) {
    return wire::WireFail(kConnectionIdLimitError, "more connection IDs than active_connection_id_limit");
  }
  const auto retires = std::count_if(control_.begin(), control_.end(), [](const wire::Frame& c) {
    return std::holds_alternative<wire::RetireConnectionIdFrame>(c);
  });
  if (retires > kMaxPendingRetires) return wire::WireFail(kConnectionIdLimitError, "too many connection IDs to retire");
  return {};
}

std::optional<uint64_t> ConnectionCore::UnusedPeerId() const {
  auto it = peer_ids_.upper_bound(dcid_seq_);
  if (it == peer_ids_.end()) return std::nullopt;
  return it->first;
}

void ConnectionCore::MoveToUnusedPeerId() {
  const auto next = UnusedPeerId();
  if (!next) return;  // the peer gave no spare ID: keep the one in use
  control_.push_back(wire::RetireConnectionIdFrame{dcid_seq_});
  peer_ids_.erase(dcid_seq_);
  dcid_seq_ = *next;
  dcid_ = peer_ids_.at(*next).cid;
  Kick();
}

void ConnectionCore::UnrouteAll() {
  if (!route_) return;
  for (const auto& [seq, cid] : issued_) route_(cid, false);
  route_ = nullptr;
}

bool ConnectionCore::IsStatelessReset(ByteView datagram) const {
  return std::any_of(peer_ids_.begin(), peer_ids_.end(),
                     [&](const auto& p) { return p.second.token && EndsInResetToken(datagram, *p.second.token); });
}

void ConnectionCore::OnStatelessReset() {
  // Draining at once: nothing more is sent (section 10.3.1).
  EnterClosed(Error("quic: the peer reset the connection (stateless reset)"));
}

netio::Task<void> ConnectionCore::FlushOffPath() {
  while (!off_path_.empty() && write_keys_[3] && !closed_) {
    auto probe = std::move(off_path_.front());
    off_path_.pop_front();
    // A new destination address gets a connection ID of its own when the peer moved to a
    // new one of ours (section 9.5).
    const auto spare = probe.new_id ? UnusedPeerId() : std::nullopt;
    const wire::ConnectionId& dcid = spare ? peer_ids_.at(*spare).cid : dcid_;
    auto& ss = spaces_[2];
    const uint64_t pn = ss.next_pn++;
    const size_t pn_len = wire::PacketNumberLength(pn, recovery_.LargestAcked(Space::kApplication));
    Bytes out;
    const size_t pn_offset = wire::WriteShortHeader(out, dcid, key_phase_, false, pn, pn_len);
    wire::WriteFrame(out, probe.response);
    // Padded to 1200 bytes to show the path carries them, within three times what came
    // from the address (sections 8.2.1 and 9.3.1).
    const size_t size = std::min<size_t>(wire::kMinInitialDatagram, 3 * probe.received);
    if (out.size() + crypto::kAeadTagSize < size) out.resize(size - crypto::kAeadTagSize, 0);
    if (!crypto::SealPacket(out, 0, pn_offset, pn_len, pn, *write_keys_[3])) continue;
    (void)co_await pc_->WriteTo(std::as_bytes(std::span(out)), probe.to);
  }
}

}  // namespace zelk::quic
