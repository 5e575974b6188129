// The receiving half of the connection: datagrams split into packets, packets opened and
// checked, frames applied (RFC 9000 sections 12, 13 and 19; RFC 9001 sections 5 and 6).
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>

#include "kernel/transport/quic/core.h"

namespace zelk::quic {

namespace {

using enum wire::TransportErrorCode;

// Packets held until their keys arrive (RFC 9001 section 5.7), and bytes of CRYPTO data
// buffered ahead of the TLS engine (RFC 9000 section 7.5).
constexpr size_t kMaxUndecryptable = 16;
constexpr uint64_t kCryptoBufferLimit = 64 * 1024;
constexpr size_t kMaxDatagramsIn = 256;
constexpr size_t kAckRangesKept = 64;
constexpr size_t kReceiveBufferSize = 4096;
// PATH_RESPONSEs waiting to go; challenges beyond them go unanswered (RFC 9000 section 8.2.2).
constexpr size_t kMaxPathResponses = 8;

}  // namespace

netio::Task<void> ConnectionCore::ReceiveLoop(std::shared_ptr<ConnectionCore> self) {
  // Room for the largest datagram we let the peer send (max_udp_payload_size) with a margin;
  // a peer that sends more loses the packet. Every idle client connection keeps this buffer.
  std::vector<std::byte> buf(kReceiveBufferSize);
  while (!closed_ || close_packet_payload_) {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) {
      if (!closed_) EnterClosed(Errorf("quic: reading the packet connection failed: {}", r.error()));
      break;
    }
    if (closed_) continue;  // closing: packets are no longer processed
    stats_.bytes_received += r->n;
    OnDatagram({reinterpret_cast<uint8_t*>(buf.data()), r->n});
    // What else the socket holds is taken without waiting, and answered once.
    if (drain_) {
      auto fd = pc_->NativeHandle();
      for (int i = 0; fd && i < kMaxDatagramsDrained && !closed_; ++i) {
        const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        stats_.bytes_received += static_cast<uint64_t>(n);
        OnDatagram({reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(n)});
      }
    }
    co_await Flush();
  }
}

void ConnectionCore::OnDatagram(std::span<uint8_t> datagram) {
  datagram_ = datagram;
  while (!datagram.empty() && !closed_) {
    auto h = wire::ParseHeader(datagram, scid_.Size());
    if (!h) {
      ++stats_.packets_dropped;
      if (IsStatelessReset(datagram_)) OnStatelessReset();
      return;  // the rest of the datagram cannot be delimited
    }
    auto packet = datagram.first(h->packet_len);
    datagram = datagram.subspan(h->packet_len);
    OnPacket(*h, packet);
  }
}

void ConnectionCore::OnPacket(const wire::PacketHeader& h, std::span<uint8_t> packet) {
  using wire::PacketType;
  switch (h.type) {
    case PacketType::kVersionNegotiation:
      // Only before anything else arrived, and only when it does not list our version
      // (RFC 9000 section 6.2).
      if (client_ && !dcid_from_server_ &&
          std::find(h.versions.begin(), h.versions.end(), version_) == h.versions.end() && h.dcid == scid_) {
        EnterClosed(ErrVersionRefused(version_));
      }
      return;
    case PacketType::kRetry:
      if (!client_ || dcid_from_server_ || retried_ || h.token.empty() ||
          !crypto::RetryTagValid(version_, odcid_.View(), packet)) {
        ++stats_.packets_dropped;
        return;
      }
      {
        // Start over towards the ID the server chose, with its token (RFC 9000 section 17.2.5).
        retried_ = true;
        retry_scid_ = h.scid;
        dcid_ = h.scid;
        retry_token_.assign(h.token.begin(), h.token.end());
        auto keys = crypto::DeriveInitialKeys(version_, dcid_.View());
        if (!keys) return;
        write_keys_[0] = std::move(keys->client);
        read_keys_[0] = std::move(keys->server);
        auto& s = spaces_[0];
        recovery_.DiscardSpace(Space::kInitial);
        s.crypto_send.OnLost(0, s.crypto_send.SentEnd(), false);
        // The server dropped the 0-RTT packets too: their data goes again (RFC 9000 section 17.2.5.3).
        ResendZeroRtt();
      }
      return;
    case PacketType::kUnsupportedVersion:
      ++stats_.packets_dropped;
      return;
    default:
      break;
  }
  if (h.version != 0 && h.version != version_) {
    ++stats_.packets_dropped;
    return;
  }
  const tls::QuicLevel level = h.type == PacketType::kInitial     ? tls::QuicLevel::kInitial
                               : h.type == PacketType::kHandshake ? tls::QuicLevel::kHandshake
                               : h.type == PacketType::kZeroRtt   ? tls::QuicLevel::kEarlyData
                                                                  : tls::QuicLevel::kApplication;
  const Space space = SpaceOf(level);
  auto& keys = read_keys_[LevelIndex(level)];
  if (space_dropped_[static_cast<size_t>(space)] || (client_ && level == tls::QuicLevel::kEarlyData)) {
    ++stats_.packets_dropped;
    return;
  }
  if (!keys) {
    if (undecryptable_.size() < kMaxUndecryptable) undecryptable_.emplace_back(packet.begin(), packet.end());
    return;
  }
  auto& ss = spaces_[static_cast<size_t>(space)];
  // A 1-RTT packet that does not open may be the peer's stateless reset (RFC 9000 section
  // 10.3.1), recognised by the datagram's last 16 bytes.
  auto undecryptable = [&] {
    ++stats_.packets_dropped;
    if (h.type == PacketType::kOneRtt && IsStatelessReset(datagram_)) OnStatelessReset();
  };
  // Header protection and the payload come off in place. A packet so short that its header
  // reaches into its last 16 bytes, where a stateless reset carries its token, is opened from
  // a copy, so that one which fails to open still reads as it came.
  Bytes copy;
  std::span<uint8_t> work = packet;
  if (packet.size() < h.pn_offset + 4 + crypto::kAeadTagSize) {
    copy.assign(packet.begin(), packet.end());
    work = copy;
  }
  auto fields = crypto::RemoveHeaderProtection(work, h.pn_offset, ss.largest_received, *keys->hp);
  if (!fields) {
    undecryptable();
    return;
  }
  crypto::PacketAead* aead = keys->aead.get();
  bool next_phase = false;
  if (level == tls::QuicLevel::kApplication && fields->KeyPhase() != read_key_phase_) {
    // The peer moved to the next key generation, or this is a late packet of the previous
    // one, which we no longer keep (RFC 9001 section 6.3).
    if (!next_read_keys_) {
      undecryptable();
      return;
    }
    aead = next_read_keys_->aead.get();
    next_phase = true;
  }
  auto plain = crypto::OpenPayload(work, *fields, *aead);
  if (!plain) {
    undecryptable();
    return;
  }
  // Reserved bits must be zero once unprotected (RFC 9000 section 17.2).
  if ((fields->first & ((fields->first & 0x80) ? 0x0c : 0x18)) != 0) {
    CloseLocal(wire::TransportError(kProtocolViolation, "reserved header bits set"), false, true);
    return;
  }
  if (next_phase) {
    if (static_cast<int64_t>(fields->pn) < ss.largest_received) {
      ++stats_.packets_dropped;
      return;
    }
    read_keys_[3] = std::move(*next_read_keys_);
    read_key_phase_ = fields->KeyPhase();
    auto after = crypto::NextGeneration(*read_keys_[3]);
    next_read_keys_.reset();
    if (after) next_read_keys_ = std::move(*after);
    if (key_phase_ != read_key_phase_) {
      // The peer started the update: answer with our own (RFC 9001 section 6.2).
      auto w = crypto::NextGeneration(*write_keys_[3]);
      if (w) {
        write_keys_[3] = std::move(*w);
        key_phase_ = read_key_phase_;
        ++key_updates_;
      }
    }
  }
  if (ss.received.Contains(fields->pn)) return;  // a duplicate
  ++stats_.packets_received;
  if (level == tls::QuicLevel::kEarlyData) ++stats_.zero_rtt_packets_received;

  if (client_ && h.type == PacketType::kInitial && !dcid_from_server_) {
    dcid_ = h.scid;  // the server's choice from now on (RFC 9000 section 7.2)
    dcid_from_server_ = true;
  }
  auto frames = wire::ParseFrames(*plain);
  if (!frames) {
    CloseLocal(frames.error(), false, true);
    return;
  }
  bool eliciting = false;
  bool probing_only = true;  // RFC 9000 section 9.1
  packet_dcid_ = &h.dcid;
  struct Forget {
    const wire::ConnectionId*& p;
    ~Forget() { p = nullptr; }
  } forget{packet_dcid_};
  for (const auto& f : *frames) {
    probing_only &=
        std::holds_alternative<wire::PathChallengeFrame>(f) || std::holds_alternative<wire::PathResponseFrame>(f) ||
        std::holds_alternative<wire::NewConnectionIdFrame>(f) || std::holds_alternative<wire::PaddingFrame>(f);
    if (!wire::FrameAllowed(f, h.type)) {
      CloseLocal(wire::TransportError(kProtocolViolation, "frame not allowed in this packet type", wire::FrameType(f)),
                 false, true);
      return;
    }
    eliciting |= wire::AckEliciting(f);
    if (auto r = OnFrame(space, h.type, f); !r) {
      CloseLocal(r.error(), false, true);
      return;
    }
    if (closed_) return;
  }
  const MonoTime now = Now();
  ss.received.Add(fields->pn, fields->pn + 1);
  ss.received.KeepHighest(kAckRangesKept);
  if (static_cast<int64_t>(fields->pn) > ss.largest_received) {
    ss.largest_received = static_cast<int64_t>(fields->pn);
    ss.largest_received_time = now;
    // The client's address changed (a NAT rebinding, a port hop beneath it): a server follows
    // the newest non-probing 1-RTT packet and checks the new path with a PATH_CHALLENGE
    // (RFC 9000 sections 9.3 and 8.2).
    const bool moved_id = !(h.dcid == peer_sends_to_);
    if (space == Space::kApplication && !probing_only) peer_sends_to_ = h.dcid;
    if (datagram_from_ && space == Space::kApplication && handshake_complete_ && !probing_only &&
        !(*datagram_from_ == remote_)) {
      remote_ = *datagram_from_;
      ++peer_address_changes_;
      // A client that migrated on purpose moved to a new ID of ours; we answer with a new one
      // of its own (RFC 9000 section 9.5). A NAT rebinding keeps both.
      if (moved_id) MoveToUnusedPeerId();
      wire::PathChallengeFrame challenge;
      RAND_bytes(challenge.data.data(), static_cast<int>(challenge.data.size()));
      control_.push_back(challenge);
      Kick();
    }
  }
  if (eliciting) {
    ss.ack_pending = true;
    ++ss.unacked_eliciting;
    // Initial and Handshake packets are acknowledged at once, 1-RTT ones every second packet
    // or after max_ack_delay (RFC 9000 section 13.2.1).
    if (space != Space::kApplication || ss.unacked_eliciting >= 2) {
      ss.ack_deadline = now;
    } else if (!ss.ack_deadline) {
      ss.ack_deadline = now + 25 * congestion::kMillisecond;
    }
  }
  idle_deadline_ = now + (handshake_complete_ ? idle_timeout_ : std::max<MonoTime>(idle_deadline_ - now, 0));
  if (keep_alive_deadline_) keep_alive_deadline_ = now + keep_alive_;
  // A server drops Initial keys on its first Handshake packet, which also validates the
  // client's address (RFC 9001 section 4.9.1, RFC 9000 section 8.1).
  if (!client_ && space == Space::kHandshake) {
    DropKeys(Space::kInitial);
    address_validated_ = true;
  }
}

void ConnectionCore::Reprocess() {
  std::deque<Bytes> held;
  held.swap(undecryptable_);
  for (auto& p : held) {
    if (closed_) return;
    OnDatagram(p);
  }
}

wire::WireResult<> ConnectionCore::OnFrame(Space space, wire::PacketType, const wire::Frame& frame) {
  auto& ss = spaces_[static_cast<size_t>(space)];
  if (const auto* ack = std::get_if<wire::AckFrame>(&frame)) return OnAck(space, *ack);
  if (const auto* c = std::get_if<wire::CryptoFrame>(&frame)) {
    const uint64_t limit = ss.crypto_recv.ReadOffset() + kCryptoBufferLimit;
    if (auto r = ss.crypto_recv.Push(c->offset, c->data, false, limit, kCryptoBufferExceeded); !r) return r;
    Bytes in_order = ss.crypto_recv.TakeAll();
    // CRYPTO data at 1-RTT carries session tickets to a client (a server takes none).
    if (space == Space::kApplication) {
      if (client_ && !in_order.empty()) OnTicketBytes(in_order);
      return {};
    }
    if (!in_order.empty()) {
      ss.crypto_inbox.insert(ss.crypto_inbox.end(), in_order.begin(), in_order.end());
      state_waiters_.NotifyAll();
    }
    return {};
  }
  if (const auto* s = std::get_if<wire::StreamFrame>(&frame)) return OnStreamFrame(*s);
  if (const auto* d = std::get_if<wire::DatagramFrame>(&frame)) {
    if (config_.max_datagram_frame_size == 0 || wire::FrameSize(frame) > config_.max_datagram_frame_size) {
      return wire::WireFail(kProtocolViolation, "datagram not accepted");
    }
    if (datagrams_in_.size() >= kMaxDatagramsIn) {
      datagrams_in_.pop_front();
      ++stats_.unreliable_dropped_in;
    }
    datagrams_in_.emplace_back(d->data.begin(), d->data.end());
    state_waiters_.NotifyAll();
    return {};
  }
  if (const auto* m = std::get_if<wire::MaxDataFrame>(&frame)) {
    if (m->maximum > peer_max_data_) {
      peer_max_data_ = m->maximum;
      // Streams that waited for the connection's credit go again.
      for (auto& [id, st] : streams_) {
        if (st->Sendable() && !st->write_cancelled && st->send.HasPending(st->send_limit)) QueueStream(*st);
      }
      Kick();
    }
    return {};
  }
  if (const auto* m = std::get_if<wire::MaxStreamDataFrame>(&frame)) {
    auto s = PeerStream(m->stream_id, false);
    if (!s) return std::unexpected(s.error());
    if (*s && (*s)->Sendable() && m->maximum > (*s)->send_limit) {
      (*s)->send_limit = m->maximum;
      QueueStream(**s);
      (*s)->writers.NotifyAll();  // more may be held now
      Kick();
    } else if (*s && !(*s)->Sendable()) {
      return wire::WireFail(kStreamStateError, "MAX_STREAM_DATA for a receive-only stream");
    }
    return {};
  }
  if (const auto* m = std::get_if<wire::MaxStreamsFrame>(&frame)) {
    uint64_t& limit = m->bidi ? peer_max_bidi_ : peer_max_uni_;
    if (m->maximum > limit) {
      limit = m->maximum;
      state_waiters_.NotifyAll();
    }
    return {};
  }
  if (const auto* r = std::get_if<wire::ResetStreamFrame>(&frame)) {
    auto s = PeerStream(r->stream_id, false);
    if (!s) return std::unexpected(s.error());
    if (!*s) return {};
    if (!(*s)->Readable()) return wire::WireFail(kStreamStateError, "RESET_STREAM for a send-only stream");
    const uint64_t before = (*s)->recv.HighestReceived();
    if (auto p = (*s)->recv.Push(r->final_size, {}, true, (*s)->recv_limit, kFlowControlError); !p) return p;
    data_received_ += r->final_size - before;
    (*s)->reset_by_peer = r->error_code;
    (*s)->readers.NotifyAll();
    MaybeRetire(**s);
    return {};
  }
  if (const auto* st = std::get_if<wire::StopSendingFrame>(&frame)) {
    auto s = PeerStream(st->stream_id, false);
    if (!s) return std::unexpected(s.error());
    if (!*s) return {};
    if (!(*s)->Sendable()) return wire::WireFail(kStreamStateError, "STOP_SENDING for a receive-only stream");
    (*s)->stopped_by_peer = st->error_code;
    if (!(*s)->write_cancelled) {
      (*s)->write_cancelled = true;
      control_.push_back(wire::ResetStreamFrame{(*s)->id, st->error_code, (*s)->send.SentEnd()});
      Kick();
    }
    (*s)->writers.NotifyAll();
    MaybeRetire(**s);
    return {};
  }
  if (const auto* pc = std::get_if<wire::PathChallengeFrame>(&frame)) {
    if (datagram_from_ && !(*datagram_from_ == remote_)) {
      // A probe of a new path: the response goes back on it (RFC 9000 section 8.2.2).
      if (off_path_.size() < kMaxPathResponses) {
        off_path_.push_back({*datagram_from_, wire::PathResponseFrame{pc->data}, datagram_.size(),
                             packet_dcid_ && !(*packet_dcid_ == peer_sends_to_)});
      }
      return {};
    }
    const auto waiting = std::count_if(control_.begin(), control_.end(), [](const wire::Frame& f) {
      return std::holds_alternative<wire::PathResponseFrame>(f);
    });
    if (static_cast<size_t>(waiting) < kMaxPathResponses) control_.push_back(wire::PathResponseFrame{pc->data});
    Kick();
    return {};
  }
  if (const auto* c = std::get_if<wire::ConnectionCloseFrame>(&frame)) {
    // Draining: nothing more is sent (RFC 9000 section 10.2.2).
    EnterClosed(c->application
                    ? Errorf("quic: peer closed with application error {:#x}: {}", c->error_code, c->reason)
                    : Errorf("quic: peer closed with {}: {}", wire::TransportErrorName(c->error_code), c->reason));
    return {};
  }
  if (std::holds_alternative<wire::HandshakeDoneFrame>(frame)) {
    if (!client_) return wire::WireFail(kProtocolViolation, "HANDSHAKE_DONE from a client");
    handshake_confirmed_ = true;
    DropKeys(Space::kHandshake);
    return {};
  }
  if (std::holds_alternative<wire::NewTokenFrame>(frame)) {
    if (!client_) return wire::WireFail(kProtocolViolation, "NEW_TOKEN from a client");
    return {};
  }
  if (const auto* n = std::get_if<wire::NewConnectionIdFrame>(&frame)) return OnNewConnectionId(*n);
  if (const auto* r = std::get_if<wire::RetireConnectionIdFrame>(&frame)) return OnRetireConnectionId(*r);
  // PADDING, PING, PATH_RESPONSE and the BLOCKED frames ask nothing.
  return {};
}

wire::WireResult<> ConnectionCore::OnAck(Space space, const wire::AckFrame& f) {
  auto& ss = spaces_[static_cast<size_t>(space)];
  if (f.Largest() >= ss.next_pn) return wire::WireFail(kProtocolViolation, "ACK of a packet never sent");
  const congestion::Duration delay =
      static_cast<congestion::Duration>(
          std::min<uint64_t>(f.ack_delay << std::min<uint64_t>(peer_ack_delay_exponent_, 20), uint64_t{1} << 40)) *
      1000;
  auto outcome = recovery_.OnAckReceived(space, f, delay, Now());
  for (const auto& p : outcome.acked) OnAcked(space, p);
  for (const auto& p : outcome.lost) OnPacketLost(space, p);
  return {};
}

void ConnectionCore::OnAcked(Space space, const recovery::SentPacket& p) {
  auto& ss = spaces_[static_cast<size_t>(space)];
  if (p.largest_acked_sent >= 0) {
    // Our ACK was received: older ranges need not be sent again (RFC 9000 section 13.2.4).
    ss.received.Remove(0, static_cast<uint64_t>(std::max<int64_t>(p.largest_acked_sent - 64, 0)));
  }
  if (space == Space::kApplication && key_update_pending_ack_ && static_cast<int64_t>(p.pn) >= key_phase_start_pn_) {
    key_update_pending_ack_ = false;
  }
  if (probe_pn_ && *probe_pn_ == p.pn && space == Space::kApplication) {
    // The probe got through: the path carries datagrams of its size.
    max_datagram_size_ = probe_size_;
    recovery_.SetMaxDatagramSize(static_cast<congestion::ByteCount>(probe_size_));
    probe_pn_.reset();
  }
  for (const auto& item : p.items) {
    if (const auto* c = std::get_if<recovery::CryptoRange>(&item)) {
      ss.crypto_send.OnAcked(c->offset, c->length, false);
    } else if (const auto* s = std::get_if<recovery::StreamRange>(&item)) {
      auto it = streams_.find(s->stream_id);
      if (it == streams_.end()) continue;
      auto st = it->second;
      st->send.OnAcked(s->offset, s->length, s->fin);
      st->writers.NotifyAll();
      MaybeRetire(*st);
    }
  }
}

void ConnectionCore::OnLost(Space space, const recovery::Retransmittable& item) {
  auto& ss = spaces_[static_cast<size_t>(space)];
  if (const auto* c = std::get_if<recovery::CryptoRange>(&item)) {
    ss.crypto_send.OnLost(c->offset, c->length, false);
  } else if (const auto* s = std::get_if<recovery::StreamRange>(&item)) {
    auto it = streams_.find(s->stream_id);
    if (it == streams_.end() || it->second->write_cancelled) return;
    it->second->send.OnLost(s->offset, s->length, s->fin);
    QueueStream(*it->second);
  } else if (const auto* f = std::get_if<wire::Frame>(&item)) {
    if (std::holds_alternative<wire::HandshakeDoneFrame>(*f)) {
      handshake_done_pending_ = true;
    } else if (const auto* m = std::get_if<wire::MaxStreamsFrame>(f)) {
      (m->bidi ? max_streams_bidi_due_ : max_streams_uni_due_) = true;  // the current limit goes again
    } else if (!std::holds_alternative<wire::PingFrame>(*f)) {
      control_.push_back(*f);
    }
  }
  Kick();
}

wire::WireResult<std::shared_ptr<StreamState>> ConnectionCore::PeerStream(uint64_t id, bool) {
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  const bool local = ((id & 1) != 0) == !client_;
  const bool bidi = (id & 2) == 0;
  const uint64_t index = id >> 2;
  if (local) {
    // One of ours: either never opened, or finished and forgotten.
    if (index >= (bidi ? next_bidi_ : next_uni_))
      return wire::WireFail(kStreamStateError, "frame for a stream not yet opened");
    return std::shared_ptr<StreamState>();
  }
  uint64_t& count = bidi ? incoming_bidi_ : incoming_uni_;
  if (index >= (bidi ? max_incoming_bidi_ : max_incoming_uni_)) {
    return wire::WireFail(kStreamLimitError, "peer opened more streams than allowed");
  }
  if (index < count) return std::shared_ptr<StreamState>();  // closed already
  // Opening a stream opens every lower one of its type (RFC 9000 section 3.2).
  std::shared_ptr<StreamState> last;
  for (; count <= index; ++count) {
    last = NewStream(count << 2 | (id & 3), false);
    (bidi ? accept_bidi_ : accept_uni_).push_back(last);
  }
  state_waiters_.NotifyAll();
  return last;
}

wire::WireResult<> ConnectionCore::OnStreamFrame(const wire::StreamFrame& f) {
  auto found = PeerStream(f.stream_id, true);
  if (!found) return std::unexpected(found.error());
  auto s = *found;
  if (!s) return {};
  if (!s->Readable()) return wire::WireFail(kStreamStateError, "STREAM frame for a send-only stream");
  const uint64_t before = s->recv.HighestReceived();
  const uint64_t end = f.offset + f.data.size();
  if (end > before && data_received_ + (end - before) > max_data_) {
    return wire::WireFail(kFlowControlError, "connection flow-control limit exceeded");
  }
  if (auto r = s->recv.Push(f.offset, f.data, f.fin, s->recv_limit, kFlowControlError); !r) return r;
  data_received_ += s->recv.HighestReceived() - before;
  s->readers.NotifyAll();
  return {};
}

}  // namespace zelk::quic
