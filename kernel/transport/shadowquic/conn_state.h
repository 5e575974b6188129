// What client and server keep per QUIC connection: the UDP packets arriving in datagrams or on
// unidirectional streams, routed by the peer's packet ID to the association its control
// message bound the ID to (held back, 32 at most, while that message has not come), and the
// packet IDs this side labels its own packets with. An association is a packet connection over
// one control stream: it announces each new destination with a control message and sends
// packets the way its request chose.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/shadowquic/protocol.h"
#include "kernel/transport/tuic/types/inbox.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::shadowquic {

using tuic::types::QuicLive;

// "shadowquic: too many udp contexts": every packet ID of this side is in use.
Error ErrTooManyUDPContexts();

// One packet for an association's reader; the payload is a view into the datagram or stream
// buffer it came in.
struct ReceivedPacket {
  std::vector<uint8_t> buf;
  size_t offset = 0;
  netio::Addr addr;        // the remote side
  socks5::Addr socksAddr;  // the same in address form
  std::span<const std::byte> Data() const { return std::as_bytes(std::span(buf)).subspan(offset); }
};

class Association;

struct RecvTarget {
  std::weak_ptr<Association> assoc;
  socks5::Addr addr;
  netio::Addr net;
};

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  static constexpr size_t kMaxPending = 32;

  // Starts the datagram and unidirectional stream loops on the connection's strand.
  static std::shared_ptr<ConnState> Start(QuicLive live);
  explicit ConnState(QuicLive live) : live_(std::move(live)) {}

  const QuicLive& Live() const { return live_; }
  // Over: the connection ended, a receive loop stopped, or End or CloseWithError ran.
  bool Done() const { return done_->Closed(); }
  const std::shared_ptr<notify::Signal>& DoneSignal() const { return done_; }
  void End() { done_->Close(); }
  // Ends the state and closes the connection with the application code and reason.
  void CloseWithError(uint64_t code, std::string reason);

  // IDs in rising order from where the last search stopped, skipping those in use.
  Result<uint16_t> AllocSendID();
  void ReleaseSendIDs(const std::set<uint16_t>& ids);
  // Binds the peer's ID to the association and hands it the packets held for the ID.
  void StoreRecv(uint16_t id, const std::shared_ptr<Association>& assoc, socks5::Addr form);
  // Forgets the IDs still bound to the association.
  void RemoveRecvIDs(const Association* assoc, const std::set<uint16_t>& ids);
  // The binding of the ID once a control message made it; ErrNetClosing() when the state ends first.
  netio::Task<Result<RecvTarget>> WaitRecvTarget(uint16_t id);
  // A packet of the peer's ID: to its association, else held while fewer than 32 wait.
  void FeedDatagram(uint16_t id, ReceivedPacket packet);

 private:
  static netio::Task<void> HandleDatagrams(std::shared_ptr<ConnState> self);
  static netio::Task<void> HandleUniStreams(std::shared_ptr<ConnState> self);
  static netio::Task<void> HandleUniStream(std::shared_ptr<ConnState> self, std::shared_ptr<quic::Stream> stream);

  struct Slot {
    std::shared_ptr<notify::Signal> ready = notify::Signal::Make();
    std::optional<RecvTarget> target;
    std::vector<ReceivedPacket> pending;
  };

  const QuicLive live_;
  const std::shared_ptr<notify::Signal> done_ = notify::Signal::Make();
  std::mutex mu_;
  uint16_t next_id_ = 0;
  std::set<uint16_t> active_send_;
  std::unordered_map<uint16_t, Slot> recv_;
};

class Association final : public netio::PacketConn {
 public:
  static constexpr size_t kQueue = 128;
  enum class Mode : uint8_t { kDatagram = 0, kStream = 1 };

  // Starts the control reader and the watcher that closes the association with its state.
  // `control` is the association request's stream, as a stream connection of the state's
  // connection.
  static std::shared_ptr<Association> New(std::shared_ptr<ConnState> state, netio::ConnPtr control, bool stream_mode);
  Association(std::shared_ptr<ConnState> state, netio::ConnPtr control, Mode mode)
      : parent_(std::move(state)), control_(std::move(control)), mode_(mode) {
    ++alive_;
  }
  ~Association() override;
  // Associations of the process not yet destroyed (tests wait for their teardown with it).
  static int64_t Alive() { return alive_.load(); }

  // Copies as much of the next packet as fits.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // The next packet as it arrived.
  netio::Task<Result<ReceivedPacket>> ReadPacket();
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return parent_->Live().conn->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;

  // Offers a packet without waiting: false when the queue is full or the association closed.
  bool Offer(ReceivedPacket p) { return input_.Push(std::move(p)); }
  const std::shared_ptr<ConnState>& Parent() const { return parent_; }
  bool Closed() const { return closed_->Closed(); }

 private:
  static netio::Task<void> ReadControl(std::weak_ptr<Association> weak, netio::ConnPtr control);
  netio::Task<Result<void>> Send(socks5::Addr form, std::span<const std::byte> p);

  const std::shared_ptr<ConnState> parent_;
  const netio::ConnPtr control_;
  const Mode mode_;
  tuic::types::BasicInbox<ReceivedPacket, kQueue> input_;
  AsyncMutex writing_;  // one WriteTo at a time, network writes included
  std::mutex mu_;       // the maps below
  std::map<socks5::Addr, uint16_t> send_ids_;
  std::set<uint16_t> send_id_set_;
  std::set<uint16_t> recv_id_set_;
  std::map<socks5::Addr, netio::ConnPtr> uni_streams_;
  const std::shared_ptr<notify::Signal> closed_ = notify::Signal::Make();
  std::atomic<TimePoint::rep> write_deadline_{0};
  static inline std::atomic<int64_t> alive_{0};
};

// A stream connection over a bidirectional stream of the connection (proxied TCP).
netio::ConnPtr NewStreamConn(const QuicLive& live, std::shared_ptr<quic::Stream> stream);

}  // namespace zelk::shadowquic
