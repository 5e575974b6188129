// The sending half of the connection: packets built per encryption level and coalesced into
// datagrams (RFC 9000 sections 12.2, 13 and 14), acknowledgments, the timers of loss
// recovery, acknowledgment delay, idle and handshake timeouts, and path MTU probes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/datagram_batch.h"
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/core_timer.h"

namespace zelk::quic {

namespace asio = boost::asio;

namespace {

constexpr size_t kProbeSizes[] = {1452, 1400, 1350, 1300};
constexpr int kMaxProbes = 3;  // probes of one size lost in a row before a smaller one
constexpr size_t kMaxAckRanges = 32;
constexpr uint64_t kOurAckDelayExponent = 3;

// A UDP socket refuses a datagram now and then and takes the next: its queue to the device
// is full (ENOBUFS), a firewall drops it (EPERM), an ICMP error of an earlier datagram is
// reported (ECONNREFUSED), there is no route for the moment, or a path MTU probe is larger
// than the device allows (EMSGSIZE). Such a datagram is lost as one dropped on the path,
// and loss recovery sends its frames again; a path that stays broken ends in the idle
// timeout. Only a packet connection that is closed, cancelled or cannot carry the address
// at all ends the connection at once.
bool WriteEndsTheConnection(const Error& e) {
  return e.Is(ErrorKind::kClosed) || e.Is(ErrorKind::kClosedPipe) || e.Is(ErrorKind::kCanceled) ||
         e.Is(ErrorKind::kEof) || e.Is(ErrorKind::kInvalidArgument) || e.Is(ErrorKind::kUnsupported);
}

wire::AckFrame BuildAck(const recovery::RangeSet& received, MonoTime largest_time, MonoTime now) {
  wire::AckFrame ack;
  for (auto it = received.Ranges().rbegin(); it != received.Ranges().rend() && ack.ranges.size() < kMaxAckRanges;
       ++it) {
    ack.ranges.push_back({it->first, it->second - 1});
  }
  const MonoTime delay_us = std::max<MonoTime>(now - largest_time, 0) / 1000;
  ack.ack_delay = static_cast<uint64_t>(delay_us) >> kOurAckDelayExponent;
  return ack;
}

// The shortest wait for the pacer: below this a timer costs more than the burst it spreads.
constexpr MonoTime kMinPacingDelay = 100'000;  // 100 microseconds

}  // namespace

netio::Task<void> ConnectionCore::TimerLoop(std::shared_ptr<ConnectionCore> self) {
  for (;;) {
    if (closed_) {
      co_await Flush();  // the CONNECTION_CLOSE, when one is due
      if (owns_pc_) (void)pc_->Close();
      UnrouteAll();
      if (on_closed_) std::exchange(on_closed_, nullptr)();
      co_return;
    }
    const MonoTime deadline = NextDeadline();
    armed_deadline_ = deadline ? deadline : std::numeric_limits<MonoTime>::max();
    if (deadline) {
      timer_->t.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(deadline)));
    } else {
      timer_->t.expires_at(asio::steady_timer::time_point::max());
    }
    co_await timer_->t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) continue;
    OnTimers(Now());
    co_await Flush();
  }
}

MonoTime ConnectionCore::NextDeadline() const {
  MonoTime d = 0;
  auto take = [&d](MonoTime t) {
    if (t && (!d || t < d)) d = t;
  };
  take(recovery_.NextTimeout(handshake_confirmed_ || (!client_ && handshake_complete_),
                             client_ && !handshake_confirmed_, Now()));
  for (const auto& s : spaces_) {
    if (s.ack_pending) take(s.ack_deadline);
  }
  take(idle_deadline_);
  take(keep_alive_deadline_);
  take(pacing_deadline_);
  if (!handshake_complete_) take(handshake_deadline_);
  return d;
}

void ConnectionCore::OnTimers(MonoTime now) {
  if (pacing_deadline_ && now >= pacing_deadline_) pacing_deadline_ = 0;
  if (!handshake_complete_ && handshake_deadline_ && now >= handshake_deadline_) {
    EnterClosed(Errorf("quic: handshake did not complete in time: {}", ErrTimeout()));
    return;
  }
  if (idle_deadline_ && now >= idle_deadline_) {
    // Idle timeout closes silently (RFC 9000 section 10.1).
    EnterClosed(Errorf("quic: connection idle for too long: {}", ErrTimeout()));
    return;
  }
  if (keep_alive_deadline_ && now >= keep_alive_deadline_) {
    control_.push_back(wire::PingFrame{});
    keep_alive_deadline_ = now + keep_alive_;
  }
  const bool confirmed = handshake_confirmed_ || (!client_ && handshake_complete_);
  const bool anti_deadlock = client_ && !handshake_confirmed_;
  const MonoTime t = recovery_.NextTimeout(confirmed, anti_deadlock, now);
  if (t && t <= now) {
    auto outcome = recovery_.OnTimeout(now, confirmed, anti_deadlock, write_keys_[2].has_value());
    for (const auto& p : outcome.lost) OnPacketLost(outcome.lost_space, p);
    if (outcome.probes) {
      auto& ss = spaces_[static_cast<size_t>(outcome.probe_space)];
      ss.probes = outcome.probes;
      for (const auto& item : outcome.probe_items) OnLost(outcome.probe_space, item);
    }
  }
}

void ConnectionCore::OnPacketLost(Space space, const recovery::SentPacket& p) {
  if (probe_pn_ && *probe_pn_ == p.pn && space == Space::kApplication) {
    // One loss is not the path's answer: a loaded host drops datagrams of any size. After
    // kMaxProbes losses in a row the path does not carry this size: try the next smaller one
    // (RFC 8899 section 5.1.2).
    probe_pn_.reset();
    if (++probe_losses_ >= kMaxProbes) {
      probe_losses_ = 0;
      ++probe_step_;
    }
    return;
  }
  for (const auto& item : p.items) OnLost(space, item);
}

void ConnectionCore::DropKeys(Space space) {
  const size_t i = static_cast<size_t>(space);
  if (space_dropped_[i]) return;
  space_dropped_[i] = true;
  recovery_.DiscardSpace(space);
  const size_t level = space == Space::kInitial ? 0 : 2;
  read_keys_[level].reset();
  write_keys_[level].reset();
  spaces_[i].ack_pending = false;
  spaces_[i].probes = 0;
}

netio::Task<void> ConnectionCore::Flush() {
  if (flushing_) {
    flush_again_ = true;
    co_return;
  }
  flushing_ = true;
  // Datagrams of one size go out together in one system call when the socket segments them
  // (UDP GSO); the last of a batch may be shorter. Each is built in the batch itself.
  Bytes batch;
  batch.reserve(gso_ ? kMaxGsoBytes : max_datagram_size_);
  size_t segment = 0, count = 0;
  do {
    flush_again_ = false;
    co_await FlushOffPath();
    for (;;) {
      const MonoTime now = Now();
      const size_t at = batch.size();
      if (!BuildProbe(now, batch) && !BuildDatagram(now, batch)) break;
      const size_t n = batch.size() - at;
      datagram_bytes_sent_ += n;
      if (!gso_) {
        co_await SendDatagrams(batch, n, 1);
        batch.clear();
      } else {
        if (count > 0 && n > segment) {
          // Larger than the batch's segments: the batch goes first, this one starts the next.
          Bytes next(batch.begin() + static_cast<std::ptrdiff_t>(at), batch.end());
          batch.resize(at);
          co_await SendDatagrams(batch, segment, count);
          batch = std::move(next);
          count = 0;
        }
        if (count == 0) segment = n;
        ++count;
        if (n < segment || count == kMaxGsoSegments || batch.size() + segment > kMaxGsoBytes) {
          co_await SendDatagrams(batch, segment, count);
          batch.clear();
          count = 0;
        }
      }
      if (closed_ && !close_packet_payload_) break;
    }
    if (count > 0) {
      co_await SendDatagrams(batch, segment, count);
      batch.clear();
      count = 0;
    }
  } while (flush_again_);
  flushing_ = false;
  // What was sent or received may have brought a deadline (loss detection, a delayed ACK)
  // before the one the timer sleeps towards: the timer loop then looks again.
  if (const MonoTime d = NextDeadline(); d && d < armed_deadline_) Kick();
}

netio::Task<void> ConnectionCore::SendDatagrams(const Bytes& data, size_t segment, size_t count) {
  if (count > 1 && gso_) {
    switch (SendSegmented(data, segment)) {
      case SegmentedSend::kSent:
        ++stats_.segmented_sends;
        co_return;
      case SegmentedSend::kUnsupported:
        gso_ = false;
        break;
      case SegmentedSend::kBusy:
        break;  // one by one below, each waiting for room
    }
  }
  for (size_t at = 0; at < data.size(); at += segment) {
    const size_t n = std::min(segment, data.size() - at);
    auto w = co_await pc_->WriteTo(std::as_bytes(std::span(data).subspan(at, n)), remote_);
    if (w) continue;
    if (WriteEndsTheConnection(w.error())) {
      if (!closed_) EnterClosed(Errorf("quic: writing the packet connection failed: {}", w.error()));
      break;
    }
    ++stats_.datagrams_refused;
  }
}

ConnectionCore::SegmentedSend ConnectionCore::SendSegmented(const Bytes& data, size_t segment) {
  auto fd = pc_->NativeHandle();
  if (!fd || !remote_.ip) return SegmentedSend::kUnsupported;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (remote_.ip->is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(remote_.port);
    const auto b = remote_.ip->to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(remote_.port);
    const auto b = remote_.ip->to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), b.size());
    sin6->sin6_scope_id = remote_.ip->to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  }
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  netio::SegmentControl control{};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  netio::SetSegmentSize(msg, control, static_cast<uint16_t>(segment));
  for (;;) {
    const ssize_t n = ::sendmsg(fd.Get(), &msg, MSG_DONTWAIT);
    if (n >= 0) return SegmentedSend::kSent;
    if (errno == EINTR) continue;
    // Refused: segment here from now on. Anything else (a full buffer, an unreachable peer)
    // is the one-by-one writes' to wait out or report.
    return netio::SegmentingRefused(errno) ? SegmentedSend::kUnsupported : SegmentedSend::kBusy;
  }
}

bool ConnectionCore::BuildProbe(MonoTime now, Bytes& out) {
  const bool ready = client_ ? handshake_confirmed_ : handshake_complete_;
  if (closed_ || !ready || config_.disable_path_mtu_discovery || probe_pn_ || !write_keys_[3] ||
      probe_step_ >= std::size(kProbeSizes) || !recovery_.CanSend()) {
    return false;
  }
  const size_t size = kProbeSizes[probe_step_];
  if (size <= max_datagram_size_ || size > peer_max_udp_payload_) {
    ++probe_step_;
    probe_losses_ = 0;
    return BuildProbe(now, out);
  }
  auto& ss = spaces_[2];
  const uint64_t pn = ss.next_pn++;
  const size_t pn_len = wire::PacketNumberLength(pn, recovery_.LargestAcked(Space::kApplication));
  const size_t start = out.size();
  const size_t pn_offset = wire::WriteShortHeader(out, dcid_, key_phase_, false, pn, pn_len);
  out.push_back(static_cast<uint8_t>(wire::frame_type::kPing));
  out.resize(start + size - crypto::kAeadTagSize, 0);  // PADDING to the size probed
  if (!crypto::SealPacket(out, start, pn_offset, pn_len, pn, *write_keys_[3])) {
    out.resize(start);
    return false;
  }
  recovery::SentPacket sp;
  sp.pn = pn;
  sp.sent = now;
  sp.bytes = static_cast<congestion::ByteCount>(out.size() - start);
  sp.ack_eliciting = true;
  sp.mtu_probe = true;
  recovery_.OnPacketSent(Space::kApplication, std::move(sp));
  probe_pn_ = pn;
  probe_size_ = size;
  return true;
}

bool ConnectionCore::BuildDatagram(MonoTime now, Bytes& out) {
  struct Pending {
    size_t level;
    Space space;
    Bytes payload;
    recovery::SentPacket sent;
    bool has_ack = false;
  };
  std::vector<Pending> packets;
  size_t used = 0;
  size_t limit = max_datagram_size_;
  if (!address_validated_) {
    const uint64_t budget = 3 * stats_.bytes_received;
    if (datagram_bytes_sent_ >= budget) return false;
    limit = std::min<uint64_t>(limit, budget - datagram_bytes_sent_);
    if (limit < 64) return false;
  }

  if (closed_) {
    if (!close_packet_payload_) return false;
    // The close goes at the highest level with keys (an application close only in 1-RTT).
    size_t level = 0;
    if (write_keys_[3] && handshake_complete_)
      level = 3;
    else if (write_keys_[2])
      level = 2;
    else if (!write_keys_[0])
      return false;
    packets.push_back({level, SpaceOf(static_cast<tls::QuicLevel>(level)), std::move(*close_packet_payload_), {}});
    close_packet_payload_.reset();
  } else {
    // Level 1 is 0-RTT: a client's streams and datagrams before it has 1-RTT keys.
    for (size_t level : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
      if (!write_keys_[level]) continue;
      const bool app = level == 3 || level == 1;
      const Space space = SpaceOf(static_cast<tls::QuicLevel>(level));
      auto& ss = spaces_[static_cast<size_t>(space)];
      const size_t header =
          level == 3 ? 1 + dcid_.Size() + 4
                     : 1 + 4 + 1 + dcid_.Size() + 1 + scid_.Size() +
                           (level == 0 ? wire::VarintLen(retry_token_.size()) + retry_token_.size() : 0) + 2 + 4;
      if (used + header + crypto::kAeadTagSize + 32 > limit) break;
      size_t room = limit - used - header - crypto::kAeadTagSize;
      Pending p{level, space, {}, {}};
      // 1-RTT data leaves at the pace the congestion controller sets; probes and the
      // handshake do not wait (RFC 9002 section 7.7).
      bool paced_out = false;
      if (app) {
        if (pacing_deadline_ && now >= pacing_deadline_) pacing_deadline_ = 0;
        paced_out = pacing_deadline_ != 0;
        if (!paced_out && ss.probes == 0 && recovery_.CanSend() && !recovery_.HasPacingBudget(now)) {
          paced_out = true;
          pacing_deadline_ = std::max(recovery_.TimeUntilSend(), now + kMinPacingDelay);
          Kick();
        }
      }
      const bool may_elicit = (recovery_.CanSend() && !paced_out) || ss.probes > 0;
      const bool ack_due = ss.ack_pending && ss.ack_deadline && ss.ack_deadline <= now;
      // ACK first: due, or riding along with data of the same space.
      bool eliciting = false;
      auto add_ack = [&] {
        if (level == 1 || p.has_ack || ss.received.Empty()) return;  // no ACK in 0-RTT
        wire::AckFrame ack = BuildAck(ss.received, ss.largest_received_time, now);
        if (wire::FrameSize(ack) > room) return;
        wire::WriteFrame(p.payload, ack);
        room -= wire::FrameSize(ack);
        p.has_ack = true;
      };
      if (ack_due) add_ack();
      auto add = [&](const wire::Frame& f, recovery::Retransmittable item) -> bool {
        const size_t n = wire::FrameSize(f);
        if (n > room) return false;
        if (!p.has_ack && ss.ack_pending) add_ack();
        if (n > room) return false;
        wire::WriteFrame(p.payload, f);
        room -= n;
        eliciting = true;
        p.sent.items.push_back(std::move(item));
        return true;
      };
      if (may_elicit) {
        while (level != 1 && ss.crypto_send.HasPending(UINT64_MAX) && room > 32) {
          // The ACK first, so that the chunk is cut to the room left after it.
          if (!p.has_ack && ss.ack_pending) add_ack();
          if (room <= 32) break;
          auto chunk = ss.crypto_send.Next(room - 24, UINT64_MAX);
          if (!chunk) break;
          wire::CryptoFrame f{chunk->offset, chunk->data};
          if (!add(f, recovery::CryptoRange{chunk->offset, chunk->data.size()})) {
            ss.crypto_send.OnLost(chunk->offset, chunk->data.size(), false);  // taken but not sent
            break;
          }
        }
        if (app) {
          if (level == 3) {
            if (handshake_done_pending_ && add(wire::HandshakeDoneFrame{}, wire::Frame(wire::HandshakeDoneFrame{}))) {
              handshake_done_pending_ = false;
            }
            for (bool bidi : {true, false}) {
              bool& due = bidi ? max_streams_bidi_due_ : max_streams_uni_due_;
              const wire::MaxStreamsFrame m{bidi, bidi ? max_incoming_bidi_ : max_incoming_uni_};
              if (due && add(m, wire::Frame(m))) due = false;
            }
            while (!control_.empty() && add(control_.front(), control_.front())) control_.pop_front();
          }
          while (!datagrams_out_.empty()) {
            wire::DatagramFrame f{datagrams_out_.front(), false};
            const size_t n = wire::FrameSize(f);
            if (n > room) break;
            if (!p.has_ack && ss.ack_pending) add_ack();
            if (n > room) break;
            wire::WriteFrame(p.payload, f);  // not sent again when lost (RFC 9221 section 5.2)
            room -= n;
            eliciting = true;
            datagrams_out_.pop_front();
          }
          // Each stream with data is queued once, and one that has more goes to the back: the
          // streams take turns, so that a bulk stream cannot hold back a small one (or the
          // retransmission of its lost data) for as long as its writer keeps it full.
          std::vector<uint64_t> next_packet;
          while (!send_order_.empty() && room > 32) {
            const uint64_t id = send_order_.front();
            send_order_.pop_front();
            auto it = streams_.find(id);
            if (it == streams_.end()) continue;
            auto& s = *it->second;
            s.queued = false;
            if (s.write_cancelled) continue;
            if (!p.has_ack && ss.ack_pending) add_ack();
            if (room <= 32) {
              next_packet.push_back(id);
              s.queued = true;
              break;
            }
            const uint64_t credit = peer_max_data_ > data_sent_ ? peer_max_data_ - data_sent_ : 0;
            const uint64_t limit = std::min(s.send_limit, s.send.SentEnd() + credit);
            const uint64_t sent_before = s.send.SentEnd();
            auto chunk = s.send.Next(room - 20, limit);
            if (!chunk) continue;  // blocked by flow control: credit queues it again
            data_sent_ += s.send.SentEnd() - sent_before;
            wire::StreamFrame f{id, chunk->offset, chunk->data, chunk->fin, false};
            if (!add(f, recovery::StreamRange{id, chunk->offset, chunk->data.size(), chunk->fin})) {
              s.send.OnLost(chunk->offset, chunk->data.size(), chunk->fin);  // taken but not sent
              next_packet.push_back(id);
              s.queued = true;
              break;
            }
            const uint64_t left = peer_max_data_ > data_sent_ ? peer_max_data_ - data_sent_ : 0;
            if (s.send.HasPending(std::min(s.send_limit, s.send.SentEnd() + left))) {
              send_order_.push_back(id);
              s.queued = true;
            }
          }
          for (auto it = next_packet.rbegin(); it != next_packet.rend(); ++it) send_order_.push_front(*it);
        }
        if (ss.probes > 0 && !eliciting) add(wire::PingFrame{}, wire::Frame(wire::PingFrame{}));
      }
      if (p.payload.empty()) continue;
      if (eliciting && ss.probes > 0) --ss.probes;
      p.sent.ack_eliciting = eliciting;
      p.sent.zero_rtt = level == 1;
      used += header + p.payload.size() + crypto::kAeadTagSize;
      packets.push_back(std::move(p));
    }
  }
  if (packets.empty()) return false;

  // A datagram with a client's Initial, or a server's ack-eliciting one, is padded to 1200
  // bytes (RFC 9000 section 14.1); every packet needs 4 bytes for the sample.
  const bool pad = std::any_of(packets.begin(), packets.end(),
                               [&](const Pending& p) { return p.level == 0 && (client_ || p.sent.ack_eliciting); });
  const size_t base = out.size();  // where this datagram starts
  for (size_t i = 0; i < packets.size(); ++i) {
    auto& p = packets[i];
    auto& ss = spaces_[static_cast<size_t>(p.space)];
    const uint64_t pn = ss.next_pn++;
    const size_t pn_len = wire::PacketNumberLength(pn, recovery_.LargestAcked(p.space));
    if (p.payload.size() + pn_len < 4) p.payload.resize(4 - pn_len, 0);
    const size_t start = out.size();
    size_t pn_offset = 0;
    if (p.level == 3) {
      pn_offset = wire::WriteShortHeader(out, dcid_, key_phase_, false, pn, pn_len);
    } else {
      const auto type = p.level == 0   ? wire::PacketType::kInitial
                        : p.level == 1 ? wire::PacketType::kZeroRtt
                                       : wire::PacketType::kHandshake;
      if (p.level == 1) ++stats_.zero_rtt_packets_sent;
      pn_offset = wire::WriteLongHeader(out, type, version_, dcid_, scid_, retry_token_, pn, pn_len, p.payload.size(),
                                        crypto::kAeadTagSize);
    }
    if (pad && i + 1 == packets.size()) {
      const size_t total = out.size() - base + p.payload.size() + crypto::kAeadTagSize;
      if (total < wire::kMinInitialDatagram) p.payload.resize(p.payload.size() + wire::kMinInitialDatagram - total, 0);
      if (p.level != 3) wire::SetLongHeaderLength(out, pn_offset, pn_len + p.payload.size() + crypto::kAeadTagSize);
    }
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    if (!crypto::SealPacket(out, start, pn_offset, pn_len, pn, *write_keys_[p.level])) {
      out.resize(base);
      return false;
    }
    if (p.has_ack) {
      p.sent.largest_acked_sent = ss.largest_received;
      ss.ack_pending = false;
      ss.unacked_eliciting = 0;
      ss.ack_deadline = 0;
    }
    p.sent.pn = pn;
    p.sent.sent = now;
    p.sent.bytes = static_cast<congestion::ByteCount>(out.size() - start);
    if (!closed_) recovery_.OnPacketSent(p.space, std::move(p.sent));
  }
  // A client drops its Initial keys once it sends a Handshake packet (RFC 9001 section 4.9.1).
  if (client_ && std::any_of(packets.begin(), packets.end(), [](const Pending& p) { return p.level == 2; })) {
    DropKeys(Space::kInitial);
  }
  return true;
}

}  // namespace zelk::quic
