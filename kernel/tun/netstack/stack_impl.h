// The stack's state behind its one mutex: the TCP control blocks (RFC 9293) and UDP endpoints
// by address, and the queue of packets waiting for the tunnel. Internal to the package.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "kernel/api/metadata.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/tun/device.h"
#include "kernel/tun/netstack/ring.h"
#include "kernel/tun/netstack/send_queue.h"
#include "kernel/tun/netstack/stack.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::netstack {

struct FlowKey {
  IP localIp;
  uint16_t localPort = 0;
  IP remoteIp;
  uint16_t remotePort = 0;
  friend bool operator<(const FlowKey& a, const FlowKey& b) {
    return std::tie(a.localPort, a.remotePort, a.localIp.b, a.localIp.v6, a.remoteIp.b, a.remoteIp.v6) <
           std::tie(b.localPort, b.remotePort, b.localIp.b, b.localIp.v6, b.remoteIp.b, b.remoteIp.v6);
  }
};

enum class TcpState {
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
  Closed
};

class ListenerImpl;

// The pieces of a TCP header.
struct Segment {
  uint32_t seq = 0, ack = 0;
  uint16_t wnd = 0;
  uint8_t flags = 0;
  std::span<const std::byte> options, payload;
};

// One TCP connection. Every field is guarded by the stack's mutex.
struct Tcb {
  Tcb(size_t sendCap, size_t recvCap) : sendBuf(sendCap), recvBuf(recvCap) {}

  FlowKey key;
  TcpState state = TcpState::Closed;
  std::weak_ptr<ListenerImpl> listener;  // a passive open not yet accepted

  // Send side. sendBuf holds the bytes from sequence number sendSeq on.
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sendSeq = 0;
  uint32_t sndWnd = 0;
  uint8_t sndShift = 0;  // the peer's window scale
  SendQueue sendBuf;
  bool finQueued = false;
  // Closed as a failed stream: a reset goes out instead of a FIN once everything sent is
  // acknowledged.
  bool resetQueued = false;
  uint16_t mss = 536;    // what one segment carries: peerMss held to the stack's MTU now
  uint16_t peerMss = 0;  // the peer's MSS option (536 without one); 0 before its SYN came

  // Receive side. recvBuf holds the bytes in order not yet read.
  uint32_t irs = 0, rcvNxt = 0;
  uint8_t rcvShift = 0;
  bool wscale = false;  // both sides scale their windows
  ByteRing recvBuf;
  std::map<uint32_t, std::vector<std::byte>> outOfOrder;
  size_t outOfOrderBytes = 0;
  bool rcvFin = false;
  uint32_t advertised = 0;  // the window last sent, in bytes

  // Retransmission (RFC 6298) and congestion control (RFC 5681, NewReno of RFC 6582).
  Duration srtt{}, rttvar{};
  Duration rto = std::chrono::seconds(1);  // the estimate; the timer runs for it backed off (RetransmitAfter)
  bool rttValid = false;
  bool timing = false;
  uint32_t timedSeq = 0;
  TimePoint timedAt;
  int backoffs = 0;  // timeouts in a row that nothing was acknowledged after
  // Timeouts in a row that the peer did not answer at all: what gives up on the connection. A
  // closed window's answers to its probes end the count (RFC 9293 3.8.6.1) but not the backoff.
  int unanswered = 0;
  TimerHandle timer;
  bool timerArmed = false;
  bool idleArmed = false;  // the timer armed is the idle one (ArmIdle), not a retransmission's
  uint32_t cwnd = 0, ssthresh = 0xffffffff;
  int dupAcks = 0;
  bool recovery = false;
  uint32_t recover = 0;

  bool ackPending = false;
  bool appClosed = false;  // the Conn was closed: no more reads or writes
  std::optional<Error> failure;
  notify::WaitList readers, writers, connecting;
};

// Timeouts in a row without an answer from the peer after which an open connection is given up.
inline constexpr int kDataRetries = 12;

// How long the retransmission timer runs now: the estimate, backed off for the timeouts in a row.
Duration RetransmitAfter(const Tcb& t);
// Whether all that is in flight is the one byte that probes a closed window.
inline bool ProbeOutstanding(const Tcb& t) {
  return t.sndWnd == 0 && t.sndMax == t.sndUna + 1 && !t.sendBuf.Empty();
}

class ListenerImpl : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<class StackImpl> stack, uint16_t port) : stack_(std::move(stack)), port_(port) {}
  ~ListenerImpl() override { Close(); }
  Task<Result<netio::ConnPtr>> Accept() override;
  void Close() override;

  // Under the stack's mutex.
  std::deque<std::shared_ptr<Tcb>> ready;
  notify::WaitList waiters;
  bool closed = false;

 private:
  std::shared_ptr<StackImpl> stack_;
  uint16_t port_;
};

// One UDP endpoint; its fields are guarded by the stack's mutex.
struct UdpEndpoint {
  uint16_t port = 0;
  struct Datagram {
    buf::Buffer payload;
    netio::Addr from;
  };
  std::deque<Datagram> queue;
  bool closed = false;
  notify::WaitList readers;
};

class StackImpl final : public Stack, public std::enable_shared_from_this<StackImpl> {
 public:
  explicit StackImpl(Options o);
  ~StackImpl() override;

  size_t MTU() const override { return mtu_.load(std::memory_order_relaxed); }
  Result<void> SetMTU(size_t mtu) override;
  void Write(std::span<std::byte> packet) override;
  void WriteBatch(std::span<const std::span<std::byte>> packets) override;
  void WriteBatch(std::span<const Incoming> packets) override;
  Task<Result<size_t>> ReadPackets(std::vector<buf::Buffer>& out, size_t max,
                                   std::shared_ptr<notify::Signal> abort = nullptr) override;
  void Unread(std::vector<buf::Buffer>& packets) override;
  Task<Result<netio::ConnPtr>> DialTCP(netio::Addr remote, std::shared_ptr<notify::Signal> abort) override;
  Result<std::shared_ptr<Listener>> ListenTCP(uint16_t port) override;
  Result<netio::PacketConnPtr> ListenUDP(uint16_t port) override;
  Result<std::shared_ptr<Listener>> ListenAnyTCP() override;
  Result<void> SendUDP(std::span<const std::byte> payload, const netio::Addr& from, const netio::Addr& to) override;
  void Close() override;
  Counters Stats() const override;

  // Everything below runs under mu_.
  std::mutex mu_;
  bool closed_ = false;
  Options options_;
  std::atomic<size_t> mtu_;  // options_.mtu, for MTU() without mu_

  // Hands what out_ holds to options_.sink, unless another thread is doing so (it takes
  // these too); called with mu_ held by `l` after every operation that may send, and returns
  // with it released.
  void DeliverOut(std::unique_lock<std::mutex>& l);
  bool delivering_ = false;
  std::vector<OutPacket> delivery_;  // the batch in the sink's hands; only its deliverer's

  // Output. With segmentOffload every packet gets its virtio-net header in Emit: `header`,
  // or a zero one (a complete packet).
  void Emit(OutPacket packet, const VnetHeader* header = nullptr);
  void Emit(buf::Buffer packet, const VnetHeader* header = nullptr) { Emit(OutPacket{std::move(packet)}, header); }
  buf::Buffer NewOutPacket(size_t ipLen);
  // The most payload one TCP segment of the connection carries.
  size_t MaxSegment(const Tcb& t) const;
  // The connection's segment size from its peer's MSS and the MTU as it is now.
  uint16_t SegmentSize(const Tcb& t) const;
  // The room in the send queue from which an ACK wakes the writers waiting for it.
  static size_t WriterLowWater(const Tcb& t);
  // How much of the `n` bytes from `seq` on one segment carries: a segment sent from the send
  // queue in place takes no more pieces of it than a packet holds.
  uint32_t Sendable(const Tcb& t, uint32_t seq, uint32_t n) const;
  // Whether segments carry their payload from the send queue where it lies (the sink writes
  // it, the device sums it) instead of a copy into the packet.
  bool SendsInPlace() const { return options_.sink && options_.segmentOffload; }

  // TCP (tcp.cpp).
  void TcpInput(const Packet& p);
  void PassiveOpen(const Packet& p, const Segment& s, const std::shared_ptr<ListenerImpl>& ls);
  void SegmentArrives(const std::shared_ptr<Tcb>& t, const Segment& s);
  void SendSegment(Tcb& t, uint32_t seq, size_t len, uint8_t flags);
  void SendReset(const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort, uint32_t seq, uint32_t ack,
                 bool withAck);
  void Output(Tcb& t);
  // At the highest sequence number sent: after a timeout sndNxt goes back to resend, and an
  // ACK numbered behind what the peer has received would be refused by it as outside the window.
  // A pure ACK carries the next sequence number. A window probe's byte that the peer has not
  // taken is left out: past it, a receiver whose window is closed takes the ACK for one outside
  // its window and drops it (RFC 9293 3.10.7.4), and with it what it acknowledges.
  void SendAck(Tcb& t) { SendSegment(t, ProbeOutstanding(t) ? t.sndUna : t.sndMax, 0, kTCPAck); }
  void ArmTimer(const std::shared_ptr<Tcb>& t, Duration d);
  // With nothing in flight and a receive ring grown for a burst: the timer gives its storage
  // back once the connection has been idle a while (the send queue gives back each chunk
  // once it is acknowledged).
  void ArmIdle(const std::shared_ptr<Tcb>& t);
  void OnTimer(const std::shared_ptr<Tcb>& t);
  void Fail(Tcb& t, Error e);
  void Remove(Tcb& t);
  void AfterRead(Tcb& t);
  void CloseTcb(const std::shared_ptr<Tcb>& t);
  uint32_t WindowToAdvertise(const Tcb& t) const;
  std::shared_ptr<Tcb> NewTcb();
  std::optional<IP> LocalFor(const IP& remote) const;
  uint16_t EphemeralPort(bool tcp);
  netio::ConnPtr MakeConn(std::shared_ptr<Tcb> t);

  // Parsed packets as one batch: one ACK per connection; takes the mutex.
  void InputBatch(std::span<const std::pair<Packet, Drop>> parsed);
  // One packet of input; the ACKs it owes wait in acks_due_.
  void Input(const Packet& p, Drop parsed);
  void FlushAcks();

  // UDP.
  void UdpInput(const Packet& p);
  // Queues one datagram for the tunnel; fails beyond the MTU.
  Result<void> EmitUDP(std::span<const std::byte> payload, const IP& src, uint16_t srcPort, const IP& dst,
                       uint16_t dstPort);
  struct DatagramDue {
    buf::Buffer payload;
    netio::Addr from, to;
  };
  // Hands the datagrams the last input left for options_.datagrams; called without mu_.
  void DeliverDatagrams(std::vector<DatagramDue>& due);
  std::vector<DatagramDue> datagrams_due_;

  std::map<FlowKey, std::shared_ptr<Tcb>> tcbs_;
  std::map<uint16_t, std::weak_ptr<ListenerImpl>> listeners_;  // port 0: ListenAnyTCP's
  std::map<uint16_t, std::shared_ptr<UdpEndpoint>> udp_;
  std::deque<OutPacket> out_;  // a payload left in a send queue only with a sink
  size_t out_bytes_ = 0;       // what out_ holds, headers included
  notify::WaitList out_waiters_;
  std::vector<std::shared_ptr<Tcb>> acks_due_;  // connections that owe an ACK once the current input is done
  uint32_t next_port_ = 0;
  Counters counters_;
  std::vector<IP> local_ips_;
};

// The stack's mutex for an operation that may send: once it is released, what the operation
// sent goes to the sink (Options::sink) before the operation goes on.
class SendingLock {
 public:
  explicit SendingLock(StackImpl& s) : s_(s), l_(s.mu_) {}
  ~SendingLock() { s_.DeliverOut(l_); }
  SendingLock(const SendingLock&) = delete;
  SendingLock& operator=(const SendingLock&) = delete;

 private:
  StackImpl& s_;
  std::unique_lock<std::mutex> l_;
};

}  // namespace zelk::tun::netstack

namespace zelk::tun::netstack {

// Waiting on a condition of the stack: register under the mutex after finding it false, then
// sleep with the mutex released; a woken waiter removes itself under the mutex again.
inline std::shared_ptr<notify::Waker> Park(notify::WaitList& list) {
  auto w = notify::Waker::Make();
  list.Add(w, 0);
  return w;
}
// 0 when the list was woken, 1 when `expired` closed first, notify::kCanceled.
Task<int> Sleep(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> expired,
                std::shared_ptr<notify::Signal> closed = nullptr);

Error StackClosed();

}  // namespace zelk::tun::netstack
