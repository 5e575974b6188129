// One OpenVPN 2.x client session over one link: the hard reset, TLS over the control channel,
// key method 2, the push request and reply, cipher negotiation and the data key; then IP
// packets in both directions, the server's renegotiations (a new TLS session and data key,
// the previous key kept for the transition window) and the end of the session on a fatal
// control event. Writers may run beside the one reader; Close comes from anywhere.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/transport/openvpn/config.h"
#include "kernel/transport/openvpn/control.h"
#include "kernel/transport/openvpn/data_channel.h"
#include "kernel/transport/openvpn/push.h"
#include "kernel/transport/openvpn/tls_stream.h"

namespace zelk::transport::openvpn {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "nil openvpn packet io", the control protection's errors.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config, PacketIOPtr link,
                                             boost::asio::any_io_executor ex);
  ~Client();

  // The merged push reply; it has at least one address.
  Task<Result<PushReply>> Handshake(Context ctx);
  Task<Result<void>> WriteIPPacket(Context ctx, std::span<const uint8_t> packet);
  // Several IP packets, which leave the link together.
  Task<Result<void>> WriteIPPackets(Context ctx, std::span<const std::span<const uint8_t>> packets);
  Task<Result<void>> WritePing(Context ctx);
  Task<Result<Bytes>> ReadIPPacket(Context ctx);
  // At least one IP packet, and with it up to max - 1 more that arrived already, appended to out.
  Task<Result<void>> ReadIPPackets(Context ctx, std::vector<Bytes>& out, size_t max);
  std::chrono::nanoseconds SinceSend() const;
  std::chrono::nanoseconds SinceReceive() const;
  std::optional<Error> LastRekeyError() const;
  // Ends the session and closes the link; idempotent.
  void Close();

  // Renegotiations completed so far (tests).
  int Rekeys() const { return rekeys_.load(); }

 private:
  Client() = default;
  using Clock = std::chrono::steady_clock;
  using DataPtr = std::shared_ptr<DataChannel>;

  Task<Result<void>> waitServerReset(Context ctx);
  // A ticker resending unacknowledged control messages until stop; a failure cancels `fail`.
  std::function<void()> retransmitControl(Context ctx, std::shared_ptr<CancelCauseFunc> fail);
  Task<Result<void>> startTLSEpoch(Context ctx);
  Task<Result<PushReply>> doKeyExchange(Context ctx);
  // One read of TLS plaintext appended to buf; a read failure is kept in readErr.
  Task<Result<void>> readMoreTLS(Context ctx, Bytes& buf, std::optional<Error>& readErr);
  Task<Result<KeyMethod2Record>> readServerKeyMethod(Context ctx);
  Task<Result<PushReply>> readPushReply(Context ctx);
  // Push messages the server sends after a renegotiation, merged into the reply in force.
  Task<Result<void>> consumeRekeyPush(Context ctx);
  // TLS records that came while no renegotiation ran: a new push, or a fatal message.
  Task<Result<void>> consumeParkedRekeyPush();
  // Records an AUTH_PENDING deadline for the current key id and holds the control channel
  // open until it.
  void applyAuthPendingTimeout(std::optional<PushReply>& reply);
  Clock::time_point authPendingDeadline() const;
  Clock::time_point rekeyWaitDeadline(Clock::time_point t) const;
  void consumeQueuedControl();
  void installDataChannel(DataPtr channel);
  Task<Result<void>> writeDataPacket(Context ctx, std::span<const uint8_t> payload, bool ip);
  // The data packet of a payload under the sending key; waits while a renegotiation stalls it.
  Task<Result<Bytes>> sealDataPacket(Context ctx, std::span<const uint8_t> payload, bool ip);
  Result<Bytes> decryptDataPacket(std::span<uint8_t> packet);
  // The IP packet a data packet carries; nothing for a ping or a packet that does not open.
  std::optional<Result<Bytes>> openDataPacket(Bytes& packet);
  Error readError(Error e) const;
  bool switchLocked(Clock::time_point now) const;
  Task<Result<void>> renegotiate(ReceivedControl reset, Clock::time_point deadline);
  void failControl(Error e);
  std::optional<Error> controlOperationError(const Context& ctx) const;

  static Task<void> flushAcks(std::shared_ptr<Client> self);
  static Task<void> watchControl(std::shared_ptr<Client> self);

  std::shared_ptr<const ClientConfig> config_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  std::unique_ptr<TLSStream> tls_;
  Clock::time_point control_established_at_{};

  // The key state.
  mutable std::shared_mutex data_lock_;
  DataPtr data_, outbound_key_, retiring_;
  Clock::time_point outbound_start_{}, retiring_expiry_{}, pending_retiring_expiry_{}, pending_outbound_start_{};
  // The auth-pending deadline of the current key, and one recorded for a key not installed yet.
  Clock::time_point deferred_until_{}, pending_deferred_until_{};
  uint8_t pending_deferred_key_id_ = 0;
  bool pending_deferred_set_ = false;
  std::array<DataPtr, 8> data_by_key_{};
  std::shared_ptr<notify::Signal> data_changed_ = notify::Signal::Make();

  std::optional<PushReply> push_;
  // Parts of a push reply (or AUTH_PENDING notices) that are not complete yet.
  std::optional<PushReply> push_pending_;
  bool push_continuation_pending_ = false;
  std::string auth_user_, auth_pass_, negotiated_cipher_;
  Bytes leftover_tls_;

  mutable std::mutex err_mu_;
  std::optional<Error> last_rekey_err_;
  Context run_ctx_;
  std::optional<CancelFunc> cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> last_send_{0}, last_receive_{0};
  std::atomic<int> rekeys_{0};
};

}  // namespace zelk::transport::openvpn
