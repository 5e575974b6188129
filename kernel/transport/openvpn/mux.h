// One OpenVPN session's packet demultiplexer: a reader task sorts the link's packets by
// opcode into a control queue (for the reliable control channel) and a data queue (for the
// data path), and every writer passes one at a time through a gate that lets waiting control
// packets go before waiting data packets. The mux closes once, with a terminal error that
// every later read and write reports; closing it closes the link.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/openvpn/link.h"

namespace zelk::transport::openvpn {

// "openvpn control retransmitter stopped": the session stopping its retransmissions, which a
// control retransmission cut short by it does not turn into the end of the link.
Error ErrRetransmitterStopped();

// The control channel's view of the mux.
class ControlIO {
 public:
  virtual ~ControlIO() = default;
  virtual Result<void> Close() = 0;
  virtual netio::Addr LocalAddr() const = 0;
  virtual Task<Result<Bytes>> ReadPacket(Context ctx) = 0;
  virtual netio::Addr RemoteAddr() const = 0;
  virtual Task<Result<void>> WritePacket(Context ctx, Bytes packet) = 0;
  virtual Task<Result<void>> WritePacketAllowActiveStop(Context ctx, Bytes packet) = 0;
};

class PacketMux final : public ControlIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64, kDataQueue = 256;
  static std::shared_ptr<PacketMux> New(PacketIOPtr io, size_t controlCap = kControlQueue, size_t dataCap = kDataQueue);
  PacketMux(PacketIOPtr io, size_t controlCap, size_t dataCap);

  // The reader task: until the link fails (the mux then closes with its error, and queued
  // packets are still handed out) or the mux closes. A full queue stops the reading.
  Task<void> Run();

  Task<Result<Bytes>> ReadPacket(Context ctx) override;  // the next control packet
  Task<Result<Bytes>> ReadDataPacket(Context ctx);
  // The next data packet, then up to max - 1 more that are queued already, appended to out.
  Task<Result<void>> ReadDataPackets(Context ctx, std::vector<Bytes>& out, size_t max);
  // A control write: the mux closes when its context ends while the packet is in the link.
  Task<Result<void>> WritePacket(Context ctx, Bytes packet) override;
  // Likewise, except that the end by ErrRetransmitterStopped() leaves the mux open.
  Task<Result<void>> WritePacketAllowActiveStop(Context ctx, Bytes packet) override;
  Task<Result<void>> WriteDataPacket(Context ctx, Bytes packet);
  // Several data packets through the gate at once, handed to the link together.
  Task<Result<void>> WriteDataPackets(Context ctx, std::vector<Bytes> packets);

  // The server's first reset was accepted: from now on a lost datagram never ends the link.
  void markInitialPacketReceived() { initial_packet_received_.store(true); }
  // With "use of closed network connection", queued packets dropped; never fails.
  Result<void> Close() override;
  // Only the first close acts; an empty error is the closed-connection error.
  void closeWithErrorMode(Error err, bool drain);
  Error terminalError() const;
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  netio::Addr LocalAddr() const override { return io_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return io_->RemoteAddr(); }

 private:
  enum class Cancel : uint8_t { noActiveCancel, closeOnActiveCancel, allowActiveStop };
  struct Queue {
    std::deque<Bytes> packets;
    size_t capacity;
    notify::WaitList readers, room;  // waiting for a packet; the reader task waiting for room
  };
  struct WriteWaiter {
    std::shared_ptr<notify::Waker> ready = notify::Waker::Make();
    enum State : uint8_t { waiterWaiting, waiterGranted, waiterDone } state = waiterWaiting;
  };
  using Ticket = std::shared_ptr<WriteWaiter>;  // null: the gate was free

  Task<Result<Bytes>> read(Context ctx, Queue& q);
  Result<Bytes> readAfterClose(Queue& q);  // mu_ held
  Task<Result<void>> write(Context ctx, std::span<const Bytes> packets, bool control, Cancel policy);
  // Waits on w for its own wake (0), the context's end (1) or the close (2).
  Task<int> Await(std::shared_ptr<notify::Waker> w, const Context& ctx);

  Task<Result<Ticket>> acquire(Context ctx, bool control);
  void release(const Ticket& t);
  void abandon(const Ticket& w);
  void grantNextLocked();  // gate_mu_ held

  PacketIOPtr io_;
  std::shared_ptr<notify::Signal> done_ = notify::Signal::Make();
  std::atomic<bool> initial_packet_received_{false};

  mutable std::mutex mu_;  // the queues and the close
  Queue control_, data_;
  bool closed_ = false;
  Error close_err_;
  bool drain_reads_ = false;

  std::mutex gate_mu_;
  bool active_ = false;
  std::list<Ticket> control_waiters_, data_waiters_;
};

}  // namespace zelk::transport::openvpn
