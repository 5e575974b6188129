// The connection's machinery (internal to the package): keys per encryption level, packet
// number spaces, the CRYPTO streams the TLS engine's QUIC mode reads and writes, streams and
// flow control, loss recovery, and the two tasks that run the connection on its strand (the
// receive loop and the timer loop).
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/component/tls/engine/quic.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/crypto/packet_protection.h"
#include "kernel/transport/quic/recovery/loss_recovery.h"
#include "kernel/transport/quic/recovery/range_set.h"
#include "kernel/transport/quic/retry_token.h"
#include "kernel/transport/quic/stateless_reset.h"
#include "kernel/transport/quic/stream/recv_buffer.h"
#include "kernel/transport/quic/stream/send_buffer.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/quic/wire/transport_params.h"

namespace zelk::quic {

using recovery::Space;
using wire::Bytes;
using wire::ByteView;
using MonoTime = congestion::MonoTime;

MonoTime Now();

// Connection IDs each side keeps issued to the other, and takes from it.
inline constexpr uint64_t kActiveConnectionIds = 4;

// Tasks waiting for a change of the connection's state (all on its strand): each waits on a
// timer of its own that NotifyAll cancels.
class Waiters {
 public:
  netio::Task<void> Wait(const boost::asio::any_io_executor& ex);
  void NotifyAll();

 private:
  std::set<void*> timers_;
};

struct StreamState {
  uint64_t id = 0;
  bool local = false;
  bool bidi = true;
  stream::SendBuffer send;
  stream::RecvBuffer recv;
  uint64_t send_limit = 0;  // the peer's MAX_STREAM_DATA
  uint64_t recv_limit = 0;  // ours, as last advertised
  uint64_t recv_window = 0;
  std::optional<uint64_t> reset_by_peer;    // RESET_STREAM code
  std::optional<uint64_t> stopped_by_peer;  // STOP_SENDING code
  bool write_cancelled = false;
  bool read_cancelled = false;
  bool queued = false;   // in send_order_
  bool retired = false;  // no longer in streams_: both directions are done
  Waiters readers, writers;
  // This side may send on it: bidirectional, or unidirectional and opened by us.
  bool Sendable() const { return bidi || local; }
  bool Readable() const { return bidi || !local; }
};

// Datagrams taken off a socket in one go, without waiting, before the connections they
// reached answer.
inline constexpr int kMaxDatagramsDrained = 32;
// The most a stream's writer may leave unacknowledged however much credit the peer gives.
inline constexpr uint64_t kMaxStreamSendHeld = 16 << 20;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(boost::asio::any_io_executor ex, netio::PacketConnPtr pc, netio::Addr remote, Config config,
                 bool client);
  ~ConnectionCore();

  // Client: the handshake and the tasks; the connection is ready when it returns: after the
  // handshake, or with Config::early_data once 0-RTT keys are in place.
  netio::Task<Result<void>> RunClientHandshake(std::shared_ptr<const ca::TLSConfig> tls);
  // Waits until the handshake completed (its error when it failed).
  netio::Task<Result<void>> WaitHandshake();

  // Server: a connection for a client's first Initial. The listener hands it every datagram
  // of the connection (Receive, then FlushReceived); on_ready runs once the handshake completed, on_closed once
  // the connection ended. It shares the listener's packet connection and strand.
  // After a Retry, `retry` holds what the client's token carried. `route` adds (true) and
  // removes (false) the connection IDs the listener routes to this connection beyond its
  // first; `reset_key` derives the stateless reset tokens of those IDs.
  Result<void> StartServer(const wire::PacketHeader& first, std::shared_ptr<const tls::ServerConfig> tls,
                           std::function<void(std::shared_ptr<ConnectionCore>)> on_ready,
                           std::function<void()> on_closed, const std::optional<RetryOrigin>& retry,
                           std::function<void(const wire::ConnectionId&, bool)> route, wire::ByteView reset_key);
  // A datagram without the answer: the listener takes several datagrams off its socket and
  // then flushes each connection they reached once (FlushReceived).
  void Receive(std::span<uint8_t> datagram, const netio::Addr& from);
  netio::Task<void> FlushReceived() { return Flush(); }
  const wire::ConnectionId& LocalId() const { return scid_; }
  const wire::ConnectionId& OriginalId() const { return odcid_; }

  // The application side (Connection and Stream call these).
  netio::Task<Result<std::shared_ptr<StreamState>>> OpenStream(bool bidi);
  netio::Task<Result<std::shared_ptr<StreamState>>> AcceptStream(bool bidi);
  netio::Task<Result<size_t>> StreamRead(StreamState& s, std::span<std::byte> p);
  netio::Task<Result<void>> StreamWrite(StreamState& s, std::span<const std::byte> p);
  Result<void> StreamCloseWrite(StreamState& s);
  void StreamCancelWrite(StreamState& s, uint64_t code);
  void StreamCancelRead(StreamState& s, uint64_t code);
  Result<void> SendDatagram(ByteView p);
  size_t MaxDatagramPayload() const;
  netio::Task<Result<Bytes>> ReceiveDatagram();
  Result<void> CloseApplication(uint64_t code, std::string reason);
  Result<void> InitiateKeyUpdate();
  void SetController(std::unique_ptr<congestion::CongestionController> c);
  Stats GetStats() const;
  // Queues a frame for the next 1-RTT packet as it is, unchecked: the package's tests play a
  // misbehaving peer with it (views in the frame must outlive the connection).
  void SendFrame(wire::Frame f);

  const std::shared_ptr<tls::Conn>& Tls() const { return tls_; }
  std::optional<Error> CloseReason() const { return closed_; }
  const Config& Cfg() const { return config_; }
  size_t MaxDatagramSize() const { return max_datagram_size_; }
  netio::Addr Remote() const { return remote_; }
  netio::Addr Local() const { return pc_->LocalAddr(); }

  // The TLS engine's side (HandshakeIO forwards to these).
  void WriteHandshake(tls::QuicLevel level, ByteView data);
  netio::Task<Result<void>> FlushHandshake();
  netio::Task<Result<Bytes>> ReadHandshake(tls::QuicLevel level);
  Result<void> SetSecret(tls::QuicLevel level, bool read, const tls::SuiteInfo& suite, ByteView secret);
  void OnAlert(tls::Alert alert);

 private:
  struct SpaceState {
    recovery::RangeSet received;
    int64_t largest_received = -1;
    MonoTime largest_received_time = 0;
    bool ack_pending = false;  // an ack-eliciting packet waits for its ACK
    int unacked_eliciting = 0;
    MonoTime ack_deadline = 0;
    uint64_t next_pn = 0;
    stream::SendBuffer crypto_send;
    stream::RecvBuffer crypto_recv;
    Bytes crypto_inbox;  // in-order handshake bytes for the TLS engine
    int probes = 0;      // ack-eliciting probe packets owed
  };

  // Receiving.
  netio::Task<void> ReceiveLoop(std::shared_ptr<ConnectionCore> self);
  void OnDatagram(std::span<uint8_t> datagram);
  void OnPacket(const wire::PacketHeader& h, std::span<uint8_t> packet);
  wire::WireResult<> OnFrame(Space space, wire::PacketType type, const wire::Frame& f);
  wire::WireResult<> OnAck(Space space, const wire::AckFrame& f);
  wire::WireResult<> OnStreamFrame(const wire::StreamFrame& f);
  wire::WireResult<std::shared_ptr<StreamState>> PeerStream(uint64_t id, bool for_sending_frame);
  void OnPeerParameters(const wire::TransportParameters& p);
  // What this side announces; the server adds its connection IDs and reset token.
  wire::TransportParameters OurParameters() const;
  wire::WireResult<> CheckPeerConnectionIds(const wire::TransportParameters& p);
  void OnAcked(Space space, const recovery::SentPacket& p);
  void OnLost(Space space, const recovery::Retransmittable& item);
  void OnPacketLost(Space space, const recovery::SentPacket& p);
  void Reprocess();

  netio::Task<void> ServerHandshake(std::shared_ptr<ConnectionCore> self, std::shared_ptr<const tls::ServerConfig> tls);
  netio::Task<void> ClientHandshake(std::shared_ptr<ConnectionCore> self, std::shared_ptr<const ca::TLSConfig> tls,
                                    tls::ClientHooks hooks, tls::ClientHelloPlan plan);

  // Resumption and 0-RTT (core_early.cpp).
  // Client: takes the server's ticket from the cache for the hello and, for 0-RTT, starts
  // from the limits the server announced on the ticket's connection.
  void PrepareResumption(const ca::TLSConfig& tls, tls::ClientHelloPlan& plan);
  void ApplyRememberedParameters(const wire::TransportParameters& p);
  // 0-RTT packets in flight leave it and their data goes again (after a Retry, or at 1-RTT
  // once the server refused the early data).
  void ResendZeroRtt();
  void OnZeroRttRefused();
  // Client: handshake bytes at 1-RTT carry the server's tickets.
  void OnTicketBytes(ByteView in_order);
  void TakeTickets();
  // Server: what a ticket remembers of our limits, and whether they still hold for its 0-RTT.
  Bytes RememberedParameters() const;
  static bool StillHolds(const wire::TransportParameters& ours, ByteView remembered);

  // Sending.
  netio::Task<void> TimerLoop(std::shared_ptr<ConnectionCore> self);
  netio::Task<void> Flush();
  // Sends `count` datagrams laid end to end in `data`, each `segment` bytes (the last may be
  // shorter): in one system call when the socket segments them, else one by one.
  netio::Task<void> SendDatagrams(const Bytes& data, size_t segment, size_t count);
  enum class SegmentedSend { kSent, kBusy, kUnsupported };
  SegmentedSend SendSegmented(const Bytes& data, size_t segment);
  static constexpr size_t kMaxGsoSegments = 40;
  static constexpr size_t kMaxGsoBytes = 60000;
  // Appends one datagram of coalesced packets to `out`; false (out as it was) when nothing
  // is due.
  bool BuildDatagram(MonoTime now, Bytes& out);
  void Kick();
  void OnTimers(MonoTime now);
  MonoTime NextDeadline() const;

  // Ending.
  void CloseLocal(wire::TransportError err, bool application, bool send_close);
  void EnterClosed(Error reason);
  void DropKeys(Space space);

  // Connection IDs (core_ids.cpp): ours issued once the handshake completed, the peer's
  // kept for migration, both retired on request, and stateless resets recognised.
  void IssueConnectionIds();
  void IssueConnectionId();
  wire::WireResult<> OnNewConnectionId(const wire::NewConnectionIdFrame& f);
  wire::WireResult<> OnRetireConnectionId(const wire::RetireConnectionIdFrame& f);
  void UnrouteAll();
  std::optional<uint64_t> UnusedPeerId() const;
  // Switches to a peer ID not used before and retires the old one.
  void MoveToUnusedPeerId();
  bool IsStatelessReset(ByteView datagram) const;
  void OnStatelessReset();
  // Sends PATH_RESPONSEs owed to addresses other than the peer's current one.
  netio::Task<void> FlushOffPath();

  std::shared_ptr<StreamState> NewStream(uint64_t id, bool local);
  void MaybeSendFlowCredit(StreamState& s);
  void MaybeSendConnectionCredit();
  void QueueStream(StreamState& s);
  // Forgets a stream whose directions are both done; a peer's stream then lets the peer open
  // one more (MAX_STREAMS).
  void MaybeRetire(StreamState& s);

  static Space SpaceOf(tls::QuicLevel level);
  static size_t LevelIndex(tls::QuicLevel level) { return static_cast<size_t>(level); }

  boost::asio::any_io_executor ex_;
  netio::PacketConnPtr pc_;
  netio::Addr remote_;
  // A server's view of where the datagram being processed came from (see OnPacket).
  const netio::Addr* datagram_from_ = nullptr;
  uint64_t peer_address_changes_ = 0;
  Config config_;
  bool client_;
  uint32_t version_;

  wire::ConnectionId scid_;        // ours
  wire::ConnectionId dcid_;        // the peer's, as we send to it
  wire::ConnectionId odcid_;       // the client's first destination ID
  bool dcid_from_server_ = false;  // the client took the server's chosen ID
  Bytes retry_token_;
  bool retried_ = false;
  std::optional<wire::ConnectionId> retry_scid_;

  std::array<std::optional<crypto::DirectionKeys>, 4> read_keys_, write_keys_;
  std::optional<crypto::DirectionKeys> next_read_keys_;  // 1-RTT, the next generation
  bool key_phase_ = false;                               // of the keys we send with
  bool read_key_phase_ = false;                          // of the keys the peer's packets open with
  uint64_t key_updates_ = 0;
  int64_t key_phase_start_pn_ = 0;  // first packet we sent in the current phase
  bool key_update_pending_ack_ = false;
  std::array<SpaceState, recovery::kSpaces> spaces_;
  std::array<bool, recovery::kSpaces> space_dropped_{};
  std::deque<Bytes> undecryptable_;

  recovery::LossRecovery recovery_;
  size_t max_datagram_size_;
  uint64_t peer_max_udp_payload_ = 65527;

  std::shared_ptr<tls::Conn> tls_;
  std::optional<wire::TransportParameters> peer_params_;
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  MonoTime handshake_deadline_ = 0;
  MonoTime idle_deadline_ = 0;
  MonoTime keep_alive_ = 0;           // the configured period, 0 for none
  MonoTime keep_alive_deadline_ = 0;  // set once the handshake completed
  MonoTime pacing_deadline_ = 0;      // application data waits for the pacer until then
  MonoTime idle_timeout_ = 0;
  uint64_t peer_ack_delay_exponent_ = 3;

  // Streams and flow control.
  std::map<uint64_t, std::shared_ptr<StreamState>> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;                            // counts of streams we opened
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;                    // streams the peer lets us open
  uint64_t incoming_bidi_ = 0, incoming_uni_ = 0;                    // counts the peer opened
  uint64_t max_incoming_bidi_ = 0, max_incoming_uni_ = 0;            // as advertised
  bool max_streams_bidi_due_ = false, max_streams_uni_due_ = false;  // a raised limit to announce
  std::deque<std::shared_ptr<StreamState>> accept_bidi_, accept_uni_;
  uint64_t peer_max_data_ = 0, data_sent_ = 0;
  uint64_t max_data_ = 0, data_received_ = 0, data_read_ = 0;
  std::deque<wire::Frame> control_;  // 1-RTT control frames waiting to go
  std::deque<uint64_t> send_order_;  // streams with data, round robin

  struct PeerId {
    wire::ConnectionId cid;
    std::optional<ResetToken> token;
  };
  std::map<uint64_t, wire::ConnectionId> issued_;  // ours the peer may use, by sequence number
  uint64_t next_issue_seq_ = 1;
  std::map<uint64_t, PeerId> peer_ids_;  // the peer's, by sequence number
  uint64_t dcid_seq_ = 0;                // of dcid_
  uint64_t peer_retire_prior_to_ = 0;
  wire::Bytes reset_key_;
  std::function<void(const wire::ConnectionId&, bool)> route_;
  const wire::ConnectionId* packet_dcid_ = nullptr;  // of the packet being processed
  ByteView datagram_;                                // being processed, for reset detection
  wire::ConnectionId peer_sends_to_;                 // our ID in the peer's newest packet
  struct OffPathResponse {
    netio::Addr to;
    wire::PathResponseFrame response;
    size_t received = 0;  // bytes of the datagram that brought the challenge
    bool new_id = false;  // it came to another of our IDs than the peer used before
  };
  std::deque<OffPathResponse> off_path_;

  std::deque<Bytes> datagrams_out_, datagrams_in_;
  Waiters state_waiters_;  // stream credit, accepts, datagrams, handshake bytes

  // PMTU probing (RFC 8899 over PADDING probes): the size being probed and its packet.
  size_t probe_size_ = 0;
  std::optional<uint64_t> probe_pn_;
  size_t probe_step_ = 0;  // index into the probe sizes, largest first
  int probe_losses_ = 0;   // probes of that size lost in a row
  bool BuildProbe(MonoTime now, Bytes& out);

  struct Timer;
  std::unique_ptr<Timer> timer_;
  bool flushing_ = false, flush_again_ = false;
  MonoTime armed_deadline_ = 0;  // what the timer loop sleeps towards
  std::optional<Error> closed_;
  std::optional<Bytes> close_packet_payload_;  // CONNECTION_CLOSE frame to send once
  std::shared_ptr<tls::QuicHandshakeIO> io_;
  Stats stats_;
  // A server sends at most three times what it received until the client's address is
  // validated by a Handshake packet (RFC 9000 section 8.1).
  bool address_validated_ = false;
  uint64_t datagram_bytes_sent_ = 0;
  bool owns_pc_ = true;
  // Datagrams go out segmented by the kernel (UDP GSO): only on a plain UDP socket, whose
  // descriptor is ours to write to, and until the kernel refuses once.
  bool gso_ = false;
  // A client reads what else its own socket holds straight from it (recv, no waiting): only
  // on a plain UDP socket, whose source address a client does not need.
  bool drain_ = false;
  std::function<void(std::shared_ptr<ConnectionCore>)> on_ready_;
  std::function<void()> on_closed_;

  // Resumption and 0-RTT.
  std::string session_key_;  // client: its tickets' key in the session cache
  bool zero_rtt_ = false;    // client: 0-RTT keys in place, the remembered limits apply
  std::optional<Error> handshake_error_;
  Bytes peer_params_raw_;  // client: the server's transport parameters as it sent them
  Bytes ticket_inbox_;     // client: 1-RTT handshake bytes not yet a whole message
};

}  // namespace zelk::quic
