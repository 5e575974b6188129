/*
 * Drives one QUIC connection for client or server: runs the TLS handshake, installs packet keys,
 * applies flow control, and tracks streams, datagrams, key updates and closing. Dial builds a
 * ConnectionCore, whose spawned coroutines receive packets, watch deadlines and run the TLS
 * engine; a server core is started by StartServer and fed through Receive. Application calls
 * change buffers, queue frames in control_ and call Kick, while blocked coroutines wait on a
 * Waiters set and test their condition again after waking. The first recorded close reason stays
 * and ends these waits. Shared state has no locks, so the executor must not run two handlers of
 * one connection in parallel.
 */
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/core_timer.h"

#include <openssl/rand.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/datagram_batch.h"

namespace zelk::quic {

namespace asio = boost::asio;

// Nanoseconds on the steady clock, so deadlines computed from it are not moved by changes to the
// wall clock.
MonoTime Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps on a timer that does not expire by itself; NotifyAll ends the wait by cancelling it. A
// wakeup carries no reason and is not remembered for later waiters, so callers test their
// condition before waiting and again after each return.
netio::Task<void> Waiters::Wait(const asio::any_io_executor& ex) {
  asio::steady_timer t(ex, asio::steady_timer::time_point::max());
  timers_.insert(&t);
  // Takes the timer out of the set even when the coroutine is destroyed while suspended. It is
  // declared after the timer and so runs before the timer dies, which keeps NotifyAll from meeting
  // a dangling pointer.
  struct Leave {
    std::set<void*>& set;
    void* me;
    ~Leave() { set.erase(me); }
  } leave{timers_, &t};
  // as_tuple hands the cancellation back as a value; without it each NotifyAll would throw out of
  // the wait.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Cancelling queues the completions and does not run them here, so no waiter erases itself from
// the set during this loop, and a caller may finish changing its state before any waiter looks.
void Waiters::NotifyAll() {
  for (void* t : timers_) static_cast<asio::steady_timer*>(t)->cancel();
}

namespace {

// The handshake's view of the connection; it holds the core only weakly, so a handshake
// that outlives its connection finds it gone.
class HandshakeIO final : public tls::QuicHandshakeIO {
 public:
  explicit HandshakeIO(std::weak_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  void WriteHandshake(tls::QuicLevel level, ByteView data) override {
    // There is no result to report through, so bytes for a core that is gone are dropped; the
    // engine learns of it from the next flush or read.
    if (auto c = core_.lock()) c->WriteHandshake(level, data);
  }
  netio::Task<Result<void>> FlushHandshake() override {
    auto c = core_.lock();
    if (!c) co_return Fail(ErrNetClosing());
    // The locked pointer lives in the coroutine frame, which keeps the core alive while this call
    // is suspended.
    co_return co_await c->FlushHandshake();
  }
  netio::Task<Result<Bytes>> ReadHandshake(tls::QuicLevel level) override {
    auto c = core_.lock();
    if (!c) co_return Fail(ErrNetClosing());
    co_return co_await c->ReadHandshake(level);
  }
  Result<void> SetSecret(tls::QuicLevel level, bool read, const tls::SuiteInfo& suite, ByteView secret) override {
    auto c = core_.lock();
    if (!c) return Fail(ErrNetClosing());
    return c->SetSecret(level, read, suite, secret);
  }
  void SendAlert(tls::Alert alert) override {
    if (auto c = core_.lock()) c->OnAlert(alert);
  }

 private:
  std::weak_ptr<ConnectionCore> core_;
};

// The length must not exceed kMaxConnectionIdLen, the size of the buffer; the constructor clamps
// the configured length before the first call.
wire::ConnectionId RandomId(size_t len) {
  uint8_t b[wire::kMaxConnectionIdLen] = {};
  RAND_bytes(b, static_cast<int>(len));
  return wire::ConnectionId(ByteView(b, len));
}

// The congestion controller, the loss recovery and max_datagram_size_ take their size from here,
// so the three start out equal.
size_t PacketSizeOf(const Config& c) {
  return static_cast<size_t>(congestion::InitialPacketSize(static_cast<congestion::ByteCount>(c.initial_packet_size)));
}

}  // namespace

// recovery_ and max_datagram_size_ are computed from config_, not from the moved-from parameter,
// so config_ has to be declared before them in the class.
ConnectionCore::ConnectionCore(asio::any_io_executor ex, netio::PacketConnPtr pc, netio::Addr remote, Config config,
                               bool client)
    : ex_(std::move(ex)),
      pc_(std::move(pc)),
      remote_(std::move(remote)),
      config_(std::move(config)),
      client_(client),
      version_(config_.version),
      // Until the caller chooses: CUBIC with 32 packets initial window.
      recovery_(congestion::NewCongestionController("cubic", 0, "",
                                                    static_cast<congestion::ByteCount>(PacketSizeOf(config_))),
                static_cast<congestion::ByteCount>(PacketSizeOf(config_))),
      max_datagram_size_(PacketSizeOf(config_)),
      timer_(std::make_unique<Timer>(ex_)) {
  config_.initial_packet_size = max_datagram_size_;
  // Must come before RandomId, which fills a buffer of the maximum ID length.
  config_.connection_id_length = std::min(config_.connection_id_length, wire::kMaxConnectionIdLen);
  scid_ = RandomId(config_.connection_id_length);
  // The ID used in the handshake has sequence number 0.
  issued_[0] = scid_;
  peer_sends_to_ = scid_;
  reset_key_.resize(kResetKeySize);
  RAND_bytes(reset_key_.data(), static_cast<int>(reset_key_.size()));
  max_data_ = config_.connection_window;
  // A client chose the address it dials and starts validated. A server starts unvalidated unless
  // StartServer sees that the client returned a Retry token.
  address_validated_ = client_;
  // No peer may be allowed more than 2^60 streams of a kind: a larger limit is a frame error.
  max_incoming_bidi_ = std::min(config_.max_incoming_bidi_streams, wire::kMaxStreams);
  max_incoming_uni_ = std::min(config_.max_incoming_uni_streams, wire::kMaxStreams);
  idle_timeout_ = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.idle_timeout).count();
  keep_alive_ = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.keep_alive).count();
  // Segmented sends and draining are considered just for a packet connection that has a native
  // handle and no Upstream().
  const bool plain_socket = pc_ && !pc_->Upstream() && pc_->NativeHandle();
  gso_ = !config_.disable_gso && plain_socket && netio::SegmentingWanted(pc_->NativeHandle().Get());
  drain_ = client_ && plain_socket;
}

ConnectionCore::~ConnectionCore() = default;

// Early data falls under the default: 0-RTT and 1-RTT packets share one packet number space,
// though their keys are kept apart by level.
Space ConnectionCore::SpaceOf(tls::QuicLevel level) {
  switch (level) {
    case tls::QuicLevel::kInitial:
      return Space::kInitial;
    case tls::QuicLevel::kHandshake:
      return Space::kHandshake;
    default:
      return Space::kApplication;
  }
}

// Prepares keys and the ClientHello, spawns the receive, timer and handshake coroutines, then
// waits for their outcome. Errors before the first spawn return directly, with no coroutine left
// running.
netio::Task<Result<void>> ConnectionCore::RunClientHandshake(std::shared_ptr<const ca::TLSConfig> tls_config) {
  // A client's first destination ID must have at least 8 bytes: a configured length of 0 or 4
  // gives 8, a length of 20 gives 20. It is kept as odcid_ because the server has to echo it in
  // its transport parameters.
  odcid_ = RandomId(std::max<size_t>(config_.connection_id_length, 8));
  dcid_ = odcid_;
  auto keys = crypto::DeriveInitialKeys(version_, odcid_.View());
  if (!keys) co_return Fail(keys.error());
  // Both sides derive the same pair from the ID; a client writes with the client half, and
  // StartServer assigns the halves the other way round.
  write_keys_[0] = std::move(keys->client);
  read_keys_[0] = std::move(keys->server);

  auto plan = tls::QuicClientHello(*tls_config, wire::EncodeTransportParameters(OurParameters()));
  if (!plan) co_return Fail(plan.error());
  PrepareResumption(*tls_config, *plan);
  tls::ClientHooks hooks;
  // Runs after PrepareResumption, so the hook sees the plan with any resumption already in it, and
  // before anything is spawned, so a refusal needs no cleanup.
  if (config_.edit_client_handshake) {
    if (auto r = config_.edit_client_handshake(*plan, hooks); !r) co_return Fail(r.error());
  }

  const MonoTime now = Now();
  handshake_deadline_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(config_.handshake_timeout).count();
  // Until the handshake completes, both deadlines are the same instant, so the idle deadline
  // cannot end the attempt before handshake_timeout does.
  idle_deadline_ = handshake_deadline_;
  // The spawned coroutines receive this shared pointer and so keep the core alive without a
  // Connection handle.
  auto self = shared_from_this();
  asio::co_spawn(ex_, ReceiveLoop(self), asio::detached);
  asio::co_spawn(ex_, TimerLoop(self), asio::detached);
  // The core owns io_; a strong pointer back would form a cycle and neither would be freed.
  io_ = std::make_shared<HandshakeIO>(weak_from_this());
  asio::co_spawn(ex_, ClientHandshake(self, std::move(tls_config), std::move(hooks), std::move(*plan)), asio::detached);
  for (;;) {
    // With early_data configured, 0-RTT keys are enough to return, so the caller can write before
    // the server has answered. WaitHandshake then tells when the handshake is really over.
    if (handshake_complete_ || (zero_rtt_ && config_.early_data)) co_return Result<void>{};
    // Looked at before closed_ because it may add the TLS engine's explanation to the plain close
    // reason.
    if (handshake_error_) co_return Fail(*handshake_error_);
    if (closed_) co_return Fail(*closed_);
    co_await state_waiters_.Wait(ex_);
  }
}

// The same wait as in RunClientHandshake without the 0-RTT shortcut; it returns at once when the
// outcome is already known.
netio::Task<Result<void>> ConnectionCore::WaitHandshake() {
  for (;;) {
    if (handshake_complete_) co_return Result<void>{};
    if (handshake_error_) co_return Fail(*handshake_error_);
    if (closed_) co_return Fail(*closed_);
    co_await state_waiters_.Wait(ex_);
  }
}

// Runs the TLS engine to its end and publishes the result: on success tls_ and
// handshake_complete_, on failure handshake_error_ with the connection closed. The self parameter
// holds the core for the whole run.
netio::Task<void> ConnectionCore::ClientHandshake(std::shared_ptr<ConnectionCore> self,
                                                  std::shared_ptr<const ca::TLSConfig> tls_config,
                                                  tls::ClientHooks hooks, tls::ClientHelloPlan plan) {
  // Keeps the transport error with its code, which the hook's plain Error result is not used to
  // carry. The hook refers to it by reference, which works because it lives in this frame across
  // the awaited QuicClient call.
  std::optional<wire::TransportError> param_error;
  hooks.on_encrypted_extensions = [this, &param_error, outer = std::move(hooks.on_encrypted_extensions)](
                                      const tls::Extensions& exts) -> Result<void> {
    // The hook from edit_client_handshake goes first and can reject the server's extensions before
    // any of them take effect.
    if (outer) {
      if (auto r = outer(exts); !r) return r;
    }
    const tls::Extension* e = tls::FindExtension(exts, tls::kExtQuicTransportParameters);
    if (!e) return Fail(Error("quic: server sent no transport parameters"));
    auto p = wire::DecodeTransportParameters(e->data, wire::Sender::kServer);
    if (!p) {
      param_error = p.error();
      return Fail(p.error().ToError());
    }
    if (auto c = CheckPeerConnectionIds(*p); !c) {
      param_error = c.error();
      return Fail(c.error().ToError());
    }
    // Reached after the IDs were checked, so parameters that fail the check do not change limits
    // or timeouts.
    peer_params_raw_ = e->data;
    OnPeerParameters(*p);
    // A server that takes early data repeats the extension in its encrypted extensions; its
    // absence after we installed 0-RTT keys means refusal.
    if (zero_rtt_ && !tls::FindExtension(exts, tls::kExtEarlyData)) OnZeroRttRefused();
    return {};
  };
  auto conn = co_await tls::QuicClient(io_, tls_config, std::move(plan), std::move(hooks));
  if (!conn) {
    // Does nothing if an alert already closed the connection, as the first reason is kept.
    if (param_error) CloseLocal(*param_error, false, true);
    // After our own alert the engine's error says why, e.g. which certificate check failed.
    if (closed_) {
      // Avoids saying the same thing twice: if the close message already ends with the engine's
      // message it is used alone, otherwise the two are joined as "close: engine".
      handshake_error_ =
          closed_->Message().ends_with(conn.error().Message()) ? *closed_ : Errorf("{}: {}", *closed_, conn.error());
    } else {
      CloseLocal(wire::TransportError(wire::TransportErrorCode::kInternalError, conn.error().Message()), false, true);
      handshake_error_ = conn.error();
    }
    state_waiters_.NotifyAll();
    co_return;
  }
  // The connection may have closed while the engine was still finishing, for instance by
  // CloseApplication; it must not be announced as complete then.
  if (closed_) {
    handshake_error_ = *closed_;
    state_waiters_.NotifyAll();
    co_return;
  }
  tls_ = *conn;
  handshake_complete_ = true;
  // Replaces the handshake deadline with the negotiated idle timeout, which OnPeerParameters may
  // have shortened.
  idle_deadline_ = Now() + idle_timeout_;
  if (keep_alive_) keep_alive_deadline_ = Now() + keep_alive_;
  IssueConnectionIds();
  TakeTickets();
  // Wakes the dial, WaitHandshake and any OpenStream call that was waiting for the handshake.
  state_waiters_.NotifyAll();
  Kick();
  (void)self;
}

// Sets up a server connection from the client's first packet and returns once the handshake is
// spawned; on_ready is called later, if the handshake succeeds. No receive loop is started, since
// datagrams arrive through Receive.
Result<void> ConnectionCore::StartServer(const wire::PacketHeader& first, std::shared_ptr<const tls::ServerConfig> tls,
                                         std::function<void(std::shared_ptr<ConnectionCore>)> on_ready,
                                         std::function<void()> on_closed, const std::optional<RetryOrigin>& retry,
                                         std::function<void(const wire::ConnectionId&, bool)> route,
                                         ByteView reset_key) {
  version_ = first.version;
  // After a Retry the client's Initial keys come from the Retry's ID, and the transport
  // parameters name the ID it started with (RFC 9000 section 7.3).
  odcid_ = retry ? retry->original_dcid : first.dcid;
  dcid_ = first.scid;
  peer_ids_[0] = PeerId{dcid_, std::nullopt};
  address_validated_ = retry.has_value();  // the token came back from the client's address
  owns_pc_ = false;
  on_ready_ = std::move(on_ready);
  on_closed_ = std::move(on_closed);
  route_ = std::move(route);
  // Has to precede the StatelessResetToken call below: the token announced to the client is
  // derived from this key.
  if (!reset_key.empty()) reset_key_.assign(reset_key.begin(), reset_key.end());
  // Uses the ID in the packet itself, not odcid_. Without a Retry the two are equal; after one,
  // odcid_ names the earlier ID, which would give keys that do not open this packet.
  auto keys = crypto::DeriveInitialKeys(version_, first.dcid.View());
  if (!keys) return Fail(keys.error());
  read_keys_[0] = std::move(keys->client);
  write_keys_[0] = std::move(keys->server);
  const MonoTime now = Now();
  handshake_deadline_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(config_.handshake_timeout).count();
  idle_deadline_ = handshake_deadline_;

  // This connection's copy of the TLS configuration reads the client's transport parameters
  // and answers with ours.
  auto cfg = std::make_shared<tls::ServerConfig>(*tls);
  // The copied configuration's own hook is saved here and called first, so replacing it does not
  // switch off the caller's checks.
  auto inspect = cfg->inspect_client_hello;
  // Held weakly so that the TLS configuration does not keep the connection alive.
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  cfg->inspect_client_hello = [weak, inspect](const tls::ClientHello& hello, ByteView message) -> Result<void> {
    if (inspect) {
      if (auto r = inspect(hello, message); !r) return r;
    }
    auto self = weak.lock();
    if (!self) return Fail(ErrNetClosing());
    const tls::Extension* e = tls::FindExtension(hello.extensions, tls::kExtQuicTransportParameters);
    if (!e) return Fail(Error("quic: client sent no transport parameters"));
    auto p = wire::DecodeTransportParameters(e->data, wire::Sender::kClient);
    if (!p) return Fail(p.error().ToError());
    // The client must authenticate the source ID seen on its first packet, which was stored as
    // dcid_; this binds the unauthenticated header to the handshake.
    if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == self->dcid_)) {
      return Fail(wire::TransportError(wire::TransportErrorCode::kTransportParameterError,
                                       "initial_source_connection_id does not match")
                      .ToError());
    }
    self->OnPeerParameters(*p);
    return {};
  };
  // The original destination ID, the Retry ID and the reset token are parameters a server alone
  // may send, so they are added here and not in OurParameters.
  wire::TransportParameters ours = OurParameters();
  ours.original_destination_connection_id = odcid_;
  if (retry) ours.retry_source_connection_id = first.dcid;
  ours.stateless_reset_token = StatelessResetToken(reset_key_, scid_);
  auto encoded = wire::EncodeTransportParameters(ours);
  // Tickets carry remembered parameters, and early data is accepted just when StillHolds approves
  // them against ours. The lambda takes ours by value because it outlives this function.
  if (cfg->tickets) {
    cfg->ticket_app_data = RememberedParameters();
    cfg->accept_early_data = [ours](ByteView remembered) { return StillHolds(ours, remembered); };
  }
  auto extra = cfg->extra_encrypted_extensions;
  // Our parameters are appended after whatever the earlier callback returns, so its extensions are
  // kept.
  cfg->extra_encrypted_extensions = [encoded, extra](const tls::ClientHello& hello) {
    tls::Extensions exts = extra ? extra(hello) : tls::Extensions{};
    exts.push_back({tls::kExtQuicTransportParameters, encoded});
    return exts;
  };
  io_ = std::make_shared<HandshakeIO>(weak_from_this());
  auto self = shared_from_this();
  asio::co_spawn(ex_, TimerLoop(self), asio::detached);
  asio::co_spawn(ex_, ServerHandshake(self, std::move(cfg)), asio::detached);
  return {};
}

// Completes the server side; on failure the connection closes without calling on_ready_. An alert
// may already have closed it, and its reason then stands.
netio::Task<void> ConnectionCore::ServerHandshake(std::shared_ptr<ConnectionCore> self,
                                                  std::shared_ptr<const tls::ServerConfig> tls_config) {
  auto conn = co_await tls::QuicServer(io_, std::move(tls_config));
  if (!conn) {
    if (!closed_) {
      CloseLocal(wire::TransportError(wire::TransportErrorCode::kInternalError, conn.error().Message()), false, true);
    }
    co_return;
  }
  if (closed_) co_return;
  tls_ = *conn;
  // A server's handshake is confirmed when it completes (RFC 9001 section 4.1.2).
  handshake_complete_ = true;
  handshake_confirmed_ = true;
  // Marks that the client still has to be told of the confirmation, which a client cannot conclude
  // by itself from finishing TLS.
  handshake_done_pending_ = true;
  DropKeys(Space::kHandshake);
  idle_deadline_ = Now() + idle_timeout_;
  if (keep_alive_) keep_alive_deadline_ = Now() + keep_alive_;
  IssueConnectionIds();
  // Called after tls_ and the handshake flags are set, so the callback can use the connection at
  // once.
  if (on_ready_) on_ready_(self);
  Kick();
}

void ConnectionCore::Receive(std::span<uint8_t> datagram, const netio::Addr& from) {
  if (closed_) return;
  stats_.bytes_received += datagram.size();
  // Borrows the caller's address just for the duration of OnDatagram; cleared afterwards so that
  // no later code follows a dangling pointer.
  datagram_from_ = &from;
  OnDatagram(datagram);
  datagram_from_ = nullptr;
}

// Limits announced here must match what the core grants: the three stream limits equal the
// recv_limit NewStream sets, and initial_max_data equals the starting max_data_.
wire::TransportParameters ConnectionCore::OurParameters() const {
  wire::TransportParameters ours;
  ours.max_idle_timeout_ms = static_cast<uint64_t>(config_.idle_timeout.count());
  ours.max_udp_payload_size = 1452;
  ours.initial_max_data = config_.connection_window;
  ours.initial_max_stream_data_bidi_local = config_.stream_window;
  ours.initial_max_stream_data_bidi_remote = config_.stream_window;
  ours.initial_max_stream_data_uni = config_.stream_window;
  ours.initial_max_streams_bidi = max_incoming_bidi_;
  ours.initial_max_streams_uni = max_incoming_uni_;
  ours.active_connection_id_limit = kActiveConnectionIds;
  ours.initial_source_connection_id = scid_;
  ours.max_datagram_frame_size = config_.max_datagram_frame_size;
  return ours;
}

wire::WireResult<> ConnectionCore::CheckPeerConnectionIds(const wire::TransportParameters& p) {
  // RFC 9000 section 7.3: the IDs the server used must be the ones it authenticates.
  using enum wire::TransportErrorCode;
  if (!p.initial_source_connection_id || !(*p.initial_source_connection_id == dcid_)) {
    return wire::WireFail(kTransportParameterError, "initial_source_connection_id does not match");
  }
  if (!p.original_destination_connection_id || !(*p.original_destination_connection_id == odcid_)) {
    return wire::WireFail(kTransportParameterError, "original_destination_connection_id does not match");
  }
  // The parameter must be present exactly when a Retry was followed. The first test settles
  // presence, so both optionals hold values when the second one dereferences them.
  if (retried_ != p.retry_source_connection_id.has_value() ||
      (retried_ && !(*p.retry_source_connection_id == *retry_scid_))) {
    return wire::WireFail(kTransportParameterError, "retry_source_connection_id does not match");
  }
  return {};
}

// Puts the peer's announced limits in force. Client and server both get here from a TLS hook,
// before handshake_complete_ is set.
void ConnectionCore::OnPeerParameters(const wire::TransportParameters& p) {
  peer_params_ = p;
  // The server's first ID, which the client took from its Initial, and its reset token.
  if (client_) peer_ids_[0] = PeerId{dcid_, p.stateless_reset_token};
  peer_max_data_ = p.initial_max_data;
  peer_max_bidi_ = p.initial_max_streams_bidi;
  peer_max_uni_ = p.initial_max_streams_uni;
  peer_ack_delay_exponent_ = p.ack_delay_exponent;
  peer_max_udp_payload_ = p.max_udp_payload_size;
  // The size can shrink here but not grow, and the peer cannot push it under 1200: from 1350, a
  // peer value of 1300 gives 1300, 65527 leaves 1350, and 900 gives 1200.
  max_datagram_size_ = std::min<size_t>(max_datagram_size_, std::max<uint64_t>(p.max_udp_payload_size, 1200));
  recovery_.Rtt().SetMaxAckDelay(static_cast<congestion::Duration>(p.max_ack_delay_ms) * congestion::kMillisecond);
  if (p.max_idle_timeout_ms) {
    const MonoTime peer = static_cast<MonoTime>(p.max_idle_timeout_ms) * congestion::kMillisecond;
    // The shorter timeout wins and zero means none was set: 30 s here and 10 s there give 10 s,
    // while 0 here takes the peer's 10 s.
    idle_timeout_ = idle_timeout_ ? std::min(idle_timeout_, peer) : peer;
  }
  // Streams opened on 0-RTT keys existed before these parameters and need the limits the peer now
  // states. Our own streams are "remote" from the peer's point of view.
  for (auto& [id, s] : streams_) {
    if (!s->local) continue;
    s->send_limit = s->bidi ? p.initial_max_stream_data_bidi_remote : p.initial_max_stream_data_uni;
  }
  state_waiters_.NotifyAll();
}

// Buffers the bytes for their packet number space; they go out when the engine calls
// FlushHandshake, so several messages can share packets.
void ConnectionCore::WriteHandshake(tls::QuicLevel level, ByteView data) {
  spaces_[static_cast<size_t>(SpaceOf(level))].crypto_send.Append(data);
}

netio::Task<Result<void>> ConnectionCore::FlushHandshake() {
  if (closed_) co_return Fail(*closed_);
  co_await Flush();
  co_return Result<void>{};
}

// Hands over whatever has gathered for the level, possibly part of a message or several. Bytes
// already received are returned even after a close, because the inbox is tested first.
netio::Task<Result<Bytes>> ConnectionCore::ReadHandshake(tls::QuicLevel level) {
  auto& s = spaces_[static_cast<size_t>(SpaceOf(level))];
  while (s.crypto_inbox.empty()) {
    if (closed_) co_return Fail(*closed_);
    co_await state_waiters_.Wait(ex_);
  }
  Bytes out = std::move(s.crypto_inbox);
  // A moved-from vector has no guaranteed content; clearing it makes sure the same bytes are not
  // handed out twice.
  s.crypto_inbox.clear();
  co_return out;
}

Result<void> ConnectionCore::SetSecret(tls::QuicLevel level, bool read, const tls::SuiteInfo& suite, ByteView secret) {
  auto keys = crypto::KeysFromSecret(suite, version_, secret);
  if (!keys) return Fail(keys.error());
  const size_t i = LevelIndex(level);
  if (read) {
    if (level == tls::QuicLevel::kApplication) {
      // The generation after this one is derived ahead, so it is at hand when the peer updates its
      // keys.
      auto next = crypto::NextGeneration(*keys);
      if (!next) return Fail(next.error());
      next_read_keys_ = std::move(*next);
    }
    read_keys_[i] = std::move(*keys);
    // Packets that came before their keys can be opened now.
    if (!undecryptable_.empty())
      asio::co_spawn(
          ex_,
          [self = shared_from_this()]() -> netio::Task<void> {
            // Runs in a coroutine of its own because Flush must be awaited and SetSecret is a
            // plain function.
            self->Reprocess();
            co_await self->Flush();
          },
          asio::detached);
  } else {
    write_keys_[i] = std::move(*keys);
    if (client_ && level == tls::QuicLevel::kEarlyData) {
      // Lets OpenStream proceed and, with early_data configured, lets the dial return.
      zero_rtt_ = true;
      state_waiters_.NotifyAll();
    }
    // With 1-RTT keys a client sends no more 0-RTT packets (RFC 9001 section 4.9.3).
    if (client_ && level == tls::QuicLevel::kApplication) write_keys_[LevelIndex(tls::QuicLevel::kEarlyData)].reset();
  }
  return {};
}

// TLS alerts map to the QUIC error range starting at 0x100: alert 42, bad_certificate, becomes
// 0x12a.
void ConnectionCore::OnAlert(tls::Alert alert) {
  CloseLocal(wire::TransportError(static_cast<wire::TransportErrorCode>(0x100 + static_cast<uint64_t>(alert)),
                                  std::string("tls: ") + std::string(tls::AlertName(alert))),
             false, true);
}

// Cuts short the wait on the connection's timer, so newly queued work or a changed state is not
// left until the next deadline.
void ConnectionCore::Kick() {
  if (timer_) timer_->t.cancel();
}

std::shared_ptr<StreamState> ConnectionCore::NewStream(uint64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  // Bit 0x2 of a stream ID marks a one-way stream and bit 0x1 one opened by the server: 0 and 1
  // are two-way, 2 and 3 one-way.
  s->bidi = (id & 2) == 0;
  // Our receive window for the stream, and the peer's for our sending.
  s->recv_window = config_.stream_window;
  s->recv_limit = s->Readable() ? config_.stream_window : 0;
  if (peer_params_ && s->Sendable()) {
    // The peer names its limits from its own side, so a two-way stream we opened falls under its
    // bidi_remote value and one it opened under bidi_local.
    s->send_limit = !s->bidi ? peer_params_->initial_max_stream_data_uni
                    : local  ? peer_params_->initial_max_stream_data_bidi_remote
                             : peer_params_->initial_max_stream_data_bidi_local;
  }
  streams_.emplace(id, s);
  return s;
}

// Waits until there are keys to send with and the peer's stream limit has room. No suspension lies
// between the test and the increment, so two callers cannot take the same number.
netio::Task<Result<std::shared_ptr<StreamState>>> ConnectionCore::OpenStream(bool bidi) {
  for (;;) {
    if (closed_) co_return Fail(*closed_);
    uint64_t& count = bidi ? next_bidi_ : next_uni_;
    if ((handshake_complete_ || zero_rtt_) && count < (bidi ? peer_max_bidi_ : peer_max_uni_)) {
      // The kind's running number goes above the two type bits: a client's third two-way stream
      // gets 2 << 2 = 8, a server's second one-way stream 1 << 2 | 2 | 1 = 7.
      const uint64_t id = count++ << 2 | (bidi ? 0 : 2) | (client_ ? 0 : 1);
      co_return NewStream(id, true);
    }
    co_await state_waiters_.Wait(ex_);
  }
}

// Streams that arrived before a close are still handed out, since the queue is tested before
// closed_.
netio::Task<Result<std::shared_ptr<StreamState>>> ConnectionCore::AcceptStream(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    if (!q.empty()) {
      auto s = q.front();
      q.pop_front();
      co_return s;
    }
    if (closed_) co_return Fail(*closed_);
    co_await state_waiters_.Wait(ex_);
  }
}

// The order of tests decides what the reader sees: a peer reset discards buffered data, whereas a
// connection close is reported after the buffered bytes were read. The caller must keep s alive,
// because MaybeRetire may remove it from streams_.
netio::Task<Result<size_t>> ConnectionCore::StreamRead(StreamState& s, std::span<std::byte> p) {
  if (!s.Readable()) co_return Fail(Error("quic: stream is send-only"));
  for (;;) {
    if (s.reset_by_peer) co_return Failf("quic: stream {} reset by the peer with code {:#x}", s.id, *s.reset_by_peer);
    if (s.read_cancelled) co_return Fail(ErrNetClosing());
    if (s.recv.Readable() > 0) {
      const size_t n = s.recv.Read({reinterpret_cast<uint8_t*>(p.data()), p.size()});
      data_read_ += n;
      MaybeSendFlowCredit(s);
      MaybeRetire(s);
      co_return n;
    }
    if (s.recv.Finished()) {
      MaybeRetire(s);
      co_return Fail(ErrEOF());
    }
    if (closed_) co_return Fail(*closed_);
    co_await s.readers.Wait(ex_);
  }
}

void ConnectionCore::MaybeSendFlowCredit(StreamState& s) {
  // New credit once half a window was read (RFC 9000 section 4.2).
  const uint64_t read = s.recv.ReadOffset();
  // With a window of 1000 and a limit of 1000, having read 500 leaves exactly half and sends
  // nothing; at 501 the limit moves to 1501. Once the final size is known the peer needs no more
  // credit.
  if (!s.recv.FinalSize() && s.recv_limit - read < s.recv_window / 2) {
    s.recv_limit = read + s.recv_window;
    control_.push_back(wire::MaxStreamDataFrame{s.id, s.recv_limit});
    Kick();
  }
  // The connection's window is checked even if the stream got no credit, as small reads from many
  // streams add up in data_read_.
  MaybeSendConnectionCredit();
}

void ConnectionCore::MaybeSendConnectionCredit() {
  if (max_data_ - data_read_ < config_.connection_window / 2) {
    max_data_ = data_read_ + config_.connection_window;
    control_.push_back(wire::MaxDataFrame{max_data_});
    Kick();
  }
}

// The queued flag keeps a stream from being listed twice in send_order_.
void ConnectionCore::QueueStream(StreamState& s) {
  if (s.queued || s.retired) return;
  s.queued = true;
  send_order_.push_back(s.id);
}

// Forgets a stream once both directions are over; a direction the stream does not have counts as
// over. It is called after each event that may end one, and does nothing until both have.
void ConnectionCore::MaybeRetire(StreamState& s) {
  if (s.retired) return;
  const bool receiving_done = !s.Readable() || s.recv.Finished() || s.reset_by_peer || s.read_cancelled;
  const bool sending_done = !s.Sendable() || s.write_cancelled || s.send.AllAcked();
  if (!receiving_done || !sending_done) return;
  auto it = streams_.find(s.id);
  if (it == streams_.end() || it->second.get() != &s) return;
  s.retired = true;
  // Bytes the application never read still count as consumed for the connection's window.
  if (s.Readable()) {
    // If 5000 bytes came and 3000 were read, the other 2000 are added here. Without this the
    // connection's window would shrink for good with each abandoned stream.
    data_read_ += s.recv.HighestReceived() - s.recv.ReadOffset();
    MaybeSendConnectionCredit();
  }
  if (!s.local) {
    // The peer may open one more of its kind (RFC 9000 section 4.6), up to the 2^60 a limit
    // can say.
    uint64_t& limit = s.bidi ? max_incoming_bidi_ : max_incoming_uni_;
    // The raised limit is stored and flagged as due, not queued as a frame, so several retirements
    // can be covered by one announcement of the latest value.
    if (limit < wire::kMaxStreams) {
      ++limit;
      (s.bidi ? max_streams_bidi_due_ : max_streams_uni_due_) = true;
      Kick();
    }
  }
  // Stays last: the map may hold the final reference to the stream, after which s must not be
  // touched.
  streams_.erase(it);
}

void ConnectionCore::SendFrame(wire::Frame f) {
  control_.push_back(std::move(f));
  Kick();
}

// Returns when the bytes have been buffered, not when they were sent or acknowledged. An empty
// span succeeds without waiting.
netio::Task<Result<void>> ConnectionCore::StreamWrite(StreamState& s, std::span<const std::byte> p) {
  if (!s.Sendable()) co_return Fail(Error("quic: stream is receive-only"));
  while (!p.empty()) {
    if (s.stopped_by_peer)
      co_return Failf("quic: stream {} stopped by the peer with code {:#x}", s.id, *s.stopped_by_peer);
    if (s.write_cancelled || s.send.Finished()) co_return Fail(ErrNetClosing());
    if (closed_) co_return Fail(*closed_);
    // Held unacknowledged: what the peer's credit lets be in flight from the oldest
    // unacknowledged byte on, so that a long or lossy path keeps the peer's whole window
    // busy, bounded against a peer that announces a vast one; never less than our own
    // window. The writer waits beyond that.
    const uint64_t oldest = s.send.Written() - s.send.Held();
    // Guards the unsigned subtraction. With 900000 bytes written, 100000 of them held and a limit
    // of 1800000, the oldest is 800000 and the credit 1000000.
    const uint64_t credit = s.send_limit > oldest ? s.send_limit - oldest : 0;
    const size_t high_water = static_cast<size_t>(
        std::max<uint64_t>({config_.stream_window, 64 * 1024, std::min<uint64_t>(credit, kMaxStreamSendHeld)}));
    if (s.send.Held() < high_water) {
      // Takes just what fits under the mark; the loop then waits for room and goes on with the
      // rest.
      const size_t n = std::min(p.size(), high_water - s.send.Held());
      s.send.Append({reinterpret_cast<const uint8_t*>(p.data()), n});
      p = p.subspan(n);
      QueueStream(s);
      Kick();
      continue;
    }
    co_await s.writers.Wait(ex_);
  }
  co_return Result<void>{};
}

// The stream is queued even with no data left, because the end mark itself has to be sent.
Result<void> ConnectionCore::StreamCloseWrite(StreamState& s) {
  if (!s.Sendable()) return Fail(Error("quic: stream is receive-only"));
  if (closed_) return Fail(*closed_);
  s.send.Finish();
  QueueStream(s);
  Kick();
  return {};
}

void ConnectionCore::StreamCancelWrite(StreamState& s, uint64_t code) {
  if (!s.Sendable() || s.write_cancelled || s.retired) return;
  s.write_cancelled = true;
  // The final size is what was sent, not what was buffered: the peer settles flow control by it,
  // and buffered bytes that were not sent do not count.
  control_.push_back(wire::ResetStreamFrame{s.id, code, s.send.SentEnd()});
  s.writers.NotifyAll();
  Kick();
  // The queued reset carries the ID, code and size by itself, so the stream state may go before
  // that frame is sent.
  MaybeRetire(s);
}

// Tells the peer to stop sending and wakes blocked readers, which then fail as closed. If the
// sending side is already over, MaybeRetire credits the unread bytes.
void ConnectionCore::StreamCancelRead(StreamState& s, uint64_t code) {
  if (!s.Readable() || s.read_cancelled || s.retired) return;
  s.read_cancelled = true;
  control_.push_back(wire::StopSendingFrame{s.id, code});
  s.readers.NotifyAll();
  Kick();
  MaybeRetire(s);
}

Result<void> ConnectionCore::SendDatagram(ByteView p) {
  if (closed_) return Fail(*closed_);
  if (!peer_params_ || peer_params_->max_datagram_frame_size == 0) {
    return Fail(Error("quic: the peer does not accept datagrams"));
  }
  const size_t largest = MaxDatagramPayload();
  // Refused here because a datagram frame cannot be split over packets as stream data can.
  if (p.size() > largest) return Fail(ErrDatagramTooLarge(largest));
  if (datagrams_out_.size() >= 256) {  // an unreliable queue drops the oldest
    datagrams_out_.pop_front();
    ++stats_.unreliable_dropped_out;
  }
  datagrams_out_.emplace_back(p.begin(), p.end());
  Kick();
  return {};
}

size_t ConnectionCore::MaxDatagramPayload() const {
  if (closed_ || !peer_params_ || peer_params_->max_datagram_frame_size == 0) return 0;
  // The short header with its tag and the frame's type and length must fit one packet, and
  // the frame the peer's limit: a payload of 64 bytes or more has a length of two bytes.
  const size_t header = 1 + 1 + dcid_.Size() + 4 + crypto::kAeadTagSize + 1;
  auto fits = [&](size_t length_bytes) -> size_t {
    size_t by_packet = max_datagram_size_ > header + length_bytes ? max_datagram_size_ - header - length_bytes : 0;
    uint64_t frame = peer_params_->max_datagram_frame_size;
    size_t by_frame = frame > 3 ? static_cast<size_t>(std::min<uint64_t>(frame - 3, SIZE_MAX)) : 0;
    return std::min(by_packet, by_frame);
  };
  size_t two = fits(2);
  if (two >= 64) return two;
  // A one-byte length reaches 63, so short payloads gain the byte saved but are capped there. A
  // peer limit of 60 gives 57 on both tries.
  return std::min<size_t>(fits(1), 63);
}

// Queued datagrams are still delivered after a close; the close reason is returned once the queue
// is empty.
netio::Task<Result<Bytes>> ConnectionCore::ReceiveDatagram() {
  for (;;) {
    if (!datagrams_in_.empty()) {
      Bytes d = std::move(datagrams_in_.front());
      datagrams_in_.pop_front();
      co_return d;
    }
    if (closed_) co_return Fail(*closed_);
    co_await state_waiters_.Wait(ex_);
  }
}

// Repeating a close succeeds and changes nothing, which lets ~Connection call it after an explicit
// CloseWithError.
Result<void> ConnectionCore::CloseApplication(uint64_t code, std::string reason) {
  if (closed_) return {};
  wire::TransportError err;
  err.code = code;
  err.reason = std::move(reason);
  CloseLocal(err, true, true);
  return {};
}

Result<void> ConnectionCore::InitiateKeyUpdate() {
  if (!handshake_confirmed_) return Fail(Error("quic: keys update only after the handshake is confirmed"));
  // The key phase is a single bit in the header, so two updates in quick succession would look to
  // the peer like none.
  if (key_update_pending_ack_) return Fail(Error("quic: the previous key update is not acknowledged yet"));
  auto next = crypto::NextGeneration(*write_keys_[3]);
  if (!next) return Fail(next.error());
  write_keys_[3] = std::move(*next);
  key_phase_ = !key_phase_;
  // The first packet number sent under the new keys; an acknowledgment from there on shows that
  // the peer could open them. Index 3 is the application key level, index 2 the application packet
  // number space.
  key_phase_start_pn_ = static_cast<int64_t>(spaces_[2].next_pn);
  key_update_pending_ack_ = true;
  ++key_updates_;
  Kick();
  return {};
}

void ConnectionCore::SetController(std::unique_ptr<congestion::CongestionController> c) {
  recovery_.SetController(std::move(c));
}

// Starts from the counters kept in stats_ and overlays the values that recovery and the connection
// hold themselves.
Stats ConnectionCore::GetStats() const {
  Stats s = stats_;
  const auto& rtt = recovery_.Rtt();
  s.smoothed_rtt = rtt.SmoothedRTT();
  s.min_rtt = rtt.MinRTT();
  s.latest_rtt = rtt.LatestRTT();
  s.rtt_variance = rtt.MeanDeviation();
  const auto& c = recovery_.Stats();
  s.packets_sent = c.packets_sent;
  s.packets_lost = c.packets_lost;
  s.bytes_sent = c.bytes_sent;
  s.bytes_lost = c.bytes_lost;
  s.congestion_window =
      static_cast<uint64_t>(const_cast<recovery::LossRecovery&>(recovery_).Controller().GetCongestionWindow());
  s.bytes_in_flight = static_cast<uint64_t>(recovery_.BytesInFlight());
  s.max_datagram_size = max_datagram_size_;
  s.key_updates = key_updates_;
  s.peer_address_changes = peer_address_changes_;
  s.streams = streams_.size();
  s.peer_connection_ids = peer_ids_.size();
  return s;
}

// Every path that sets closed_ here ends in this function. It wakes the connection's waiters and
// those of the streams, whose loops then find closed_ set.
void ConnectionCore::EnterClosed(Error reason) {
  if (closed_) return;
  closed_ = std::move(reason);
  state_waiters_.NotifyAll();
  for (auto& [id, s] : streams_) {
    s->readers.NotifyAll();
    s->writers.NotifyAll();
  }
  Kick();
}

// Builds the close packet's payload before EnterClosed kicks the timer, so it is in place when
// that wait ends. With send_close false nothing is prepared for the peer.
void ConnectionCore::CloseLocal(wire::TransportError err, bool application, bool send_close) {
  if (closed_) return;
  if (send_close) {
    wire::ConnectionCloseFrame f;
    // Before the handshake completes an application close goes as APPLICATION_ERROR in a
    // transport close (RFC 9000 section 10.2.3).
    f.application = application && handshake_complete_;
    // An application code of 7 given before completion goes out as the generic APPLICATION_ERROR,
    // while the local closed_ message still names 7.
    f.error_code = application && !handshake_complete_
                       ? static_cast<uint64_t>(wire::TransportErrorCode::kApplicationError)
                       : err.code;
    f.frame_type = err.frame_type;
    // Cut so that a long reason cannot make the close frame outgrow a packet.
    f.reason = err.reason.substr(0, 256);
    Bytes payload;
    wire::WriteFrame(payload, f);
    close_packet_payload_ = std::move(payload);
  }
  EnterClosed(application ? Errorf("quic: closed with application error {:#x}: {}", err.code, err.reason)
                          : err.ToError());
}

// --- The public handles --------------------------------------------------------------------

Stream::Stream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
// Dropping the handle neither finishes nor cancels the stream; its state stays in streams_ until
// MaybeRetire finds both directions over.
Stream::~Stream() = default;
uint64_t Stream::Id() const { return state_->id; }
// The task works through this object's members, so the Stream must outlive it.
netio::Task<Result<size_t>> Stream::Read(std::span<std::byte> p) { co_return co_await core_->StreamRead(*state_, p); }
netio::Task<Result<void>> Stream::Write(std::span<const std::byte> p) {
  co_return co_await core_->StreamWrite(*state_, p);
}
Result<void> Stream::CloseWrite() { return core_->StreamCloseWrite(*state_); }
void Stream::CancelWrite(uint64_t code) { core_->StreamCancelWrite(*state_, code); }
void Stream::CancelRead(uint64_t code) { core_->StreamCancelRead(*state_, code); }

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
// Streams share the core and may outlive this handle, but their connection is closed from here on.
Connection::~Connection() { (void)core_->CloseApplication(0, ""); }

netio::Task<Result<std::shared_ptr<Stream>>> Connection::OpenStream(bool bidirectional) {
  auto s = co_await core_->OpenStream(bidirectional);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<Stream>(core_, *s);
}
netio::Task<Result<std::shared_ptr<Stream>>> Connection::AcceptStream(bool bidirectional) {
  auto s = co_await core_->AcceptStream(bidirectional);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<Stream>(core_, *s);
}
size_t Connection::MaxDatagramPayload() const { return core_->MaxDatagramPayload(); }

Error ErrDatagramTooLarge(size_t largest) {
  return Error(fmt::format("quic: datagram too large: the path takes {} bytes", largest), ErrorKind::kInvalidArgument);
}

// Recognises the error by its text, so the prefix here and the message in ErrDatagramTooLarge must
// change together.
bool IsDatagramTooLarge(const Error& e) { return e.Message().starts_with("quic: datagram too large"); }

Error ErrVersionRefused(uint32_t version) {
  return Error(fmt::format("quic: the server does not speak version {:#x}", version), ErrorKind::kUnsupported);
}

// Tied to the wording in ErrVersionRefused in the same way.
bool IsVersionRefused(const Error& e) { return e.Message().starts_with("quic: the server does not speak version"); }

Result<void> Connection::SendDatagram(std::span<const std::byte> p) {
  return core_->SendDatagram({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
}
netio::Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram() { co_return co_await core_->ReceiveDatagram(); }
Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                              size_t length) const {
  // tls_ is set when the handshake completes, so a connection returned early on 0-RTT keys gets
  // this error until then.
  if (!core_->Tls()) return Fail(Error("quic: no handshake to export from"));
  return core_->Tls()->ExportKeyingMaterial(label, context, length);
}
const tls::ConnectionState& Connection::TlsState() const {
  // Static so that the returned reference stays valid; before completion callers see a default
  // state.
  static const tls::ConnectionState kNone;
  return core_->Tls() ? core_->Tls()->State() : kNone;
}
netio::Task<Result<void>> Connection::HandshakeComplete() { co_return co_await core_->WaitHandshake(); }
Stats Connection::GetStats() const { return core_->GetStats(); }
congestion::ByteCount Connection::InitialPacketSize() const {
  return static_cast<congestion::ByteCount>(core_->Cfg().initial_packet_size);
}
void Connection::SetCongestionController(std::unique_ptr<congestion::CongestionController> controller) {
  core_->SetController(std::move(controller));
}
Result<void> Connection::UpdateKeys() { return core_->InitiateKeyUpdate(); }
Result<void> Connection::CloseWithError(uint64_t code, std::string reason) {
  return core_->CloseApplication(code, std::move(reason));
}
std::optional<Error> Connection::CloseReason() const { return core_->CloseReason(); }
netio::Addr Connection::RemoteAddr() const { return core_->Remote(); }
netio::Addr Connection::LocalAddr() const { return core_->Local(); }

netio::Task<Result<std::shared_ptr<Connection>>> Dial(netio::PacketConnPtr pc, netio::Addr remote,
                                                      std::shared_ptr<const ca::TLSConfig> tls, Config config) {
  if (!pc || !tls) co_return Fail(Error("quic: a dial needs a packet connection and a TLS configuration"));
  if (!wire::IsSupportedVersion(config.version))
    co_return Failf("quic: version {:#x} is not supported", config.version);
  // The core runs its coroutines on the executor of the coroutine that dials.
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<ConnectionCore>(ex, std::move(pc), std::move(remote), std::move(config), true);
  auto r = co_await core->RunClientHandshake(std::move(tls));
  if (!r) co_return Fail(r.error());
  co_return std::make_shared<Connection>(core);
}

}  // namespace zelk::quic
