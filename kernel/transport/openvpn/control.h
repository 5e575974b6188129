// The reliable control channel of one OpenVPN session: numbers outgoing control messages and
// keeps them until acknowledged, resends them on request, acknowledges the server's messages
// (repeating recent acknowledgements), delivers received messages in order within a window of
// 12, binds the server's session id from its first reset, drops packets of other sessions and
// key ids and replays of protected packets, follows the key id through renegotiations and
// parks TLS data that arrives while the session waits for a soft reset. Reads and writes
// take deadlines that the TLS layer above sets (an expired one: "context deadline exceeded").
//
// One reader at a time; any number of writers, which pass one at a time through a gate so
// that packet ids reach the wire in order. The mutex is never held while the link works.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/openvpn/mux.h"
#include "kernel/transport/openvpn/replay.h"

namespace zelk::transport::openvpn {

class TLSCryptV2;

// "parked tls control payload": TLS data arrived during the wait for a soft reset.
Error ErrParkedTLSControlPayload();

// The key id after k: 1 to 7, then 1 again (0 only for the first TLS session).
inline uint8_t NextKeyID(uint8_t k) {
  const uint8_t n = static_cast<uint8_t>((k + 1) % 8);
  return n == 0 ? 1 : n;
}

struct ReceivedControl {
  ControlPacket packet;
  std::chrono::steady_clock::time_point receivedAt{};
};

class ControlChannel {
 public:
  using WallClock = std::function<int64_t()>;  // Unix nanoseconds
  ControlChannel(std::shared_ptr<ControlIO> io, std::shared_ptr<ControlCryptor> crypt, SessionID local,
                 WallClock clock = {}, WallClock replayClock = {});

  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetRemoteSessionID(SessionID s);
  uint8_t KeyID() const;
  uint8_t RotateKeyID();
  void AdoptKeyID(uint8_t id);
  void QueueAck(uint32_t id);
  void MarkReceived(uint32_t id);
  size_t PendingACKs() const;
  size_t PendingMessages() const;

  Task<Result<void>> SendReset(Context ctx);
  Task<Result<void>> SendSoftReset(Context ctx);
  // The message id given to the message.
  Task<Result<uint32_t>> Send(Context ctx, Opcode op, std::span<const uint8_t> payload);
  Task<Result<void>> SendAck(Context ctx);
  Task<Result<void>> RetransmitPending(Context ctx);

  // The next message in order.
  Task<Result<ReceivedControl>> Read(Context ctx);
  // The server's soft reset for the next key, or ErrParkedTLSControlPayload().
  Task<Result<ReceivedControl>> waitForSoftReset(Context ctx);
  // Parked TLS payloads, then buffered in-order messages.
  std::vector<ControlPacket> ReadAll();

  // Deadlines of reads and writes; the zero time removes one. A waiting read takes a new
  // read deadline at once; a passed write deadline cancels the write in progress.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Waits until acknowledgements are queued (or ctx ends: false).
  Task<bool> WaitAck(Context ctx);
  // Cancels the control write in progress (its link write then ends the link).
  void interruptWrite();

  // Tests: the packet id counter of protected writes.
  void SetSendPacketID(uint32_t id) {
    std::lock_guard l(mu_);
    send_packet_id_ = id;
  }

 private:
  enum class Mode { normal, softReset };
  enum class WriteMode { closeOnCancel, allowActiveStop };
  Task<Result<void>> write(Context ctx, ControlPacket p, WriteMode mode, bool haveGate);
  Task<Result<ReceivedControl>> read(Context ctx, Mode mode);
  // One packet of the link under the read deadline.
  Task<Result<Bytes>> readLink(Context ctx);
  void setReadDeadlineLocked(TimePoint t);
  void scheduleWriteDeadlineLocked();
  Result<void> checkReplayLocked(uint32_t packetID, uint32_t netTime);
  void resetReliabilityLocked();
  void ackLocked(uint32_t id);
  int64_t now() const;

  std::shared_ptr<ControlIO> io_;
  std::shared_ptr<ControlCryptor> crypt_;
  TLSCryptV2* v2_ = nullptr;
  WallClock clock_, replay_clock_;
  notify::AsyncMutex send_gate_;
  const SessionID local_;

  mutable std::mutex mu_;
  uint8_t key_id_ = 0;
  SessionID remote_{};
  uint32_t send_packet_id_ = 0, send_packet_time_ = 0;
  uint32_t send_message_ = 0, recv_message_ = 0;
  AckList acks_;
  std::map<uint32_t, ControlPacket> pending_, recv_pending_;
  std::optional<ReceivedControl> pending_soft_reset_;
  std::vector<Bytes> parked_tls_;
  ReplayWindow replay_;
  bool ack_signal_ = false;
  notify::WaitList ack_waiters_;
  std::shared_ptr<CancelCauseFunc> write_cancel_;  // the write in progress
  uint64_t write_generation_ = 0;
  TimePoint read_deadline_{}, write_deadline_{};
  // Ended and replaced whenever the read deadline changes, which wakes a waiting read.
  Context read_wake_;
  std::shared_ptr<CancelFunc> read_wake_cancel_;
  TimerHandle write_timer_;
};

}  // namespace zelk::transport::openvpn
