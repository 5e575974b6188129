// Session resumption and 0-RTT of the connection: the client's tickets with the server's
// limits they were issued under, 0-RTT data within those limits, and its resending at 1-RTT
// when the server refuses it (RFC 9001 sections 4.5, 4.6; RFC 9000 section 7.4.1).
#include "kernel/transport/quic/core.h"

#include <algorithm>

namespace zelk::quic {

namespace {

// Handshake bytes at 1-RTT a client keeps while a message is incomplete (tickets are small).
constexpr size_t kMaxTicketBytes = 64 * 1024;

// The limits a client remembers with a ticket and the server must not lower when it takes
// 0-RTT data under it (RFC 9000 section 7.4.1, RFC 9221 section 3).
using Limit = uint64_t wire::TransportParameters::*;
constexpr Limit kRemembered[] = {
    &wire::TransportParameters::active_connection_id_limit,
    &wire::TransportParameters::initial_max_data,
    &wire::TransportParameters::initial_max_stream_data_bidi_local,
    &wire::TransportParameters::initial_max_stream_data_bidi_remote,
    &wire::TransportParameters::initial_max_stream_data_uni,
    &wire::TransportParameters::initial_max_streams_bidi,
    &wire::TransportParameters::initial_max_streams_uni,
    &wire::TransportParameters::max_datagram_frame_size,
};

wire::TransportParameters RememberedOnly(const wire::TransportParameters& p) {
  wire::TransportParameters r;
  for (Limit l : kRemembered) r.*l = p.*l;
  return r;
}

}  // namespace

void ConnectionCore::PrepareResumption(const ca::TLSConfig& tls, tls::ClientHelloPlan& plan) {
  if (!client_ || !config_.session_cache) return;
  session_key_ = tls.ServerName.empty() ? remote_.String() : tls.ServerName;
  tls::ClientSessionPtr session = config_.session_cache->Take(session_key_);
  if (!session) return;
  plan.resume = session;
  if (!config_.early_data || session->max_early_data != tls::kQuicEarlyData) return;
  auto remembered = wire::DecodeTransportParameters(session->app_data, wire::Sender::kServer);
  if (!remembered) return;
  plan.early_data = true;
  ApplyRememberedParameters(*remembered);
}

void ConnectionCore::ApplyRememberedParameters(const wire::TransportParameters& p) {
  peer_params_ = RememberedOnly(p);
  peer_max_data_ = p.initial_max_data;
  peer_max_bidi_ = p.initial_max_streams_bidi;
  peer_max_uni_ = p.initial_max_streams_uni;
}

void ConnectionCore::ResendZeroRtt() {
  for (const auto& p : recovery_.TakeZeroRtt()) {
    ++stats_.zero_rtt_packets_refused;
    for (const auto& item : p.items) OnLost(Space::kApplication, item);
  }
  Kick();
}

void ConnectionCore::OnZeroRttRefused() {
  // What went in 0-RTT goes again at 1-RTT, under the limits the server announces now.
  zero_rtt_ = false;
  write_keys_[LevelIndex(tls::QuicLevel::kEarlyData)].reset();
  ResendZeroRtt();
}

void ConnectionCore::OnTicketBytes(ByteView in_order) {
  if (ticket_inbox_.size() + in_order.size() > kMaxTicketBytes) {
    ticket_inbox_.clear();
    return;
  }
  ticket_inbox_.insert(ticket_inbox_.end(), in_order.begin(), in_order.end());
  if (tls_) TakeTickets();
}

void ConnectionCore::TakeTickets() {
  size_t at = 0;
  while (ticket_inbox_.size() - at >= 4) {
    const uint8_t* m = ticket_inbox_.data() + at;
    const size_t len = size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3];
    if (ticket_inbox_.size() - at - 4 < len) break;
    if (m[0] == static_cast<uint8_t>(tls::HandshakeType::kNewSessionTicket) && config_.session_cache) {
      auto session = tls_->SessionFromTicket(ByteView(m + 4, len));
      if (session) {
        (*session)->app_data = peer_params_raw_;
        config_.session_cache->Put(session_key_, std::move(*session));
      }
    }
    at += 4 + len;
  }
  ticket_inbox_.erase(ticket_inbox_.begin(), ticket_inbox_.begin() + static_cast<ptrdiff_t>(at));
}

Bytes ConnectionCore::RememberedParameters() const {
  return wire::EncodeTransportParameters(RememberedOnly(OurParameters()));
}

bool ConnectionCore::StillHolds(const wire::TransportParameters& ours, ByteView remembered) {
  auto r = wire::DecodeTransportParameters(remembered, wire::Sender::kServer);
  return r && std::all_of(std::begin(kRemembered), std::end(kRemembered), [&](Limit l) { return ours.*l >= (*r).*l; });
}

}  // namespace zelk::quic
