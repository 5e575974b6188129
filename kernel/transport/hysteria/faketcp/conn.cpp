/*
 * Carries datagrams as payloads of hand-built TCP segments on a raw socket, next to a real TCP
 * connection whose handshake and ports they share. Dial and Listen open both sockets, filter the
 * raw one to the local port and hand them to Impl, which keeps a table of flows keyed by peer.
 * ReadFrom takes segments off the raw socket, and each accepted one updates its flow's numbers;
 * WriteTo builds the next header from those numbers, so a peer must be captured before anything
 * goes out to it. The real connections are read away in the background, and a sweep drops flows
 * whose peer has gone quiet. Close marks the connection closed at once and leaves the teardown to
 * its executor.
 */
#include "kernel/transport/hysteria/faketcp/conn.h"

#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "kernel/api/metadata.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/random.h"
#include "kernel/component/dialer/local_addr.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/transport/hysteria/faketcp/drop_rule.h"
#include "kernel/transport/hysteria/faketcp/flow.h"
#include "kernel/transport/hysteria/faketcp/segment.h"

namespace zelk::hysteria::faketcp {

namespace asio = boost::asio;
using netio::kNoDeadline;

namespace {

// A peer's address as the flow table keys it: the 16-byte form of its (unmapped) IP, and the
// port; built per segment, so no text.
struct FlowKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

FlowKey KeyOf(const netio::IPAddr& ip, uint16_t port) {
  FlowKey k;
  const auto a = api::Unmap(ip);
  k.ip = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  k.port = port;
  return k;
}

// Window values from the cryptographic source, drawn a block at a time.
class WindowSource {
 public:
  uint16_t Next() {
    if (at_ == block_.size()) {
      utils::RandomBytes(block_.data(), block_.size() * sizeof(uint16_t));
      at_ = 0;
    }
    // Setting the top bit keeps the window between 32768 and 65535 with 15 random bits: a drawn
    // 0x1234 becomes 0x9234, which is 37428.
    return static_cast<uint16_t>(0x8000 | block_[at_++]);
  }

 private:
  std::array<uint16_t, 128> block_{};
  // Starts at the end of the block, so that the first Next() fills it before a value is used.
  size_t at_ = block_.size();
};

// Clears the whole of ss first, so callers may pass it uninitialised, and returns the length of
// the family actually written, which is what bind, connect and sendmsg must be given.
socklen_t ToSockaddr(const netio::IPAddr& ip, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  const auto a = api::Unmap(ip);
  if (a.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  const auto b = a.to_v6().to_bytes();
  std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  sin6->sin6_scope_id = a.to_v6().scope_id();
  return sizeof(sockaddr_in6);
}

// The reverse of ToSockaddr without the port. An IPv4-mapped address comes back as plain IPv4, and
// a family other than the two IP ones gives nullopt.
std::optional<netio::IPAddr> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, b.size());
    return asio::ip::address_v4(b);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    return api::Unmap(asio::ip::address_v6(b, sin6->sin6_scope_id));
  }
  return std::nullopt;
}

Error SysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// IP_TTL for a connection whose own address is IPv4 (IPv4-mapped included), the unicast hop
// limit otherwise.
Result<void> SetTTL(const netio::Conn& c, int ttl) {
  auto lease = c.NativeHandle();
  if (!lease) return Fail(ErrNetClosing());
  const auto local = c.LocalAddr();
  const bool v4 = local.ip && api::Unmap(*local.ip).is_v4();
  const int rc = v4 ? ::setsockopt(lease.Get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
                    : ::setsockopt(lease.Get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  if (rc != 0) return Fail(SysError("setsockopt", errno));
  return {};
}

// The hop limit is changed before the close because the segments the kernel sends on closing use
// the limit set at that moment, and the descriptor is gone afterwards. Both results are ignored,
// so a connection that is already closed may be passed.
void GiveBack(const netio::ConnPtr& c) {
  (void)SetTTL(*c, kGivenBackTTL);
  (void)c->Close();
}

// The state towards one peer; the whole table is guarded by the connection's lock.
struct Flow {
  // Sequence and acknowledgement numbers for our next segment. Track moves them on for captured
  // segments, WriteTo for sent payload.
  FlowNumbers n;
  netio::ConnPtr conn;                 // the real connection; none for a peer we did not dial or accept
  bool captured = false;               // a segment of the peer's came in on our raw socket
  std::optional<netio::IPAddr> local;  // our address towards it (the checksum's source)
  // Time of creation or of the last captured segment. Writes do not move it, so the sweep measures
  // how long the peer has been silent.
  Clock::time_point ts;
};

// Must be owned by a shared_ptr, since Self() is used to keep it alive through posted work. The
// background loops hold weak pointers while they wait, so they do not prolong its life. Reads and
// the teardown belong to ex_, but accepted connections may run on other executors, hence the lock
// around the flow table.
class Impl final : public TCPConn {
 public:
  Impl(asio::any_io_executor ex, int fd, bool v4, std::optional<netio::IPAddr> raw_local, uint16_t local_port)
      : ex_(ex),
        raw_(ex),
        v4_(v4),
        raw_local_(std::move(raw_local)),
        local_port_(local_port),
        sweep_(std::make_shared<asio::steady_timer>(ex)),
        capture_(kCaptureBufferSize) {
    // The descriptor is waited on through a datagram socket object: only its readiness is
    // asked of the reactor, every transfer is our own system call.
    boost::system::error_code ec;
    // From here raw_ owns the descriptor, and closing raw_ closes it.
    raw_.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  }
  // Covers a connection dropped without Close(). If the posted Shutdown has already run, shut_
  // turns this one into a no-op.
  ~Impl() override { Shutdown(); }

  // Tries the socket first and waits only when it is empty. Segments that carry nothing for the
  // caller, such as bare acknowledgements, are absorbed here and the loop goes on.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    const TimePoint deadline = read_deadline_.load();
    for (;;) {
      if (closed_) co_return Fail(ErrEOF());
      if (deadline != kNoDeadline && Clock::now() >= deadline) co_return Fail(ErrTimeout());
      auto got = CaptureOne(p);
      if (got.delivered) co_return std::move(*got.delivered);
      if (got.error) co_return Fail(closed_ ? ErrEOF() : SysError("read ip:tcp", got.error));
      // A segment was consumed without a delivery, or the call was interrupted; more may be
      // queued, so look again before waiting.
      if (!got.empty) continue;
      std::optional<asio::steady_timer> timer;
      if (deadline != kNoDeadline) {
        timer.emplace(ex_, deadline - Clock::now());
        timer->async_wait([this, self = Self()](boost::system::error_code ec) {
          if (!ec) {
            boost::system::error_code ignored;
            // Cancelling ends every wait pending on raw_, a writer's included. That is why both
            // loops take operation_aborted as a wake-up rather than an error; the reader then
            // finds its deadline passed at the top of the loop.
            raw_.cancel(ignored);
          }
        });
      }
      auto [ec] = co_await raw_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (timer) timer->cancel();
      // Checked before ec, so that a wait broken off by Close() ends as EOF and not as a socket
      // error.
      if (closed_) co_return Fail(ErrEOF());
      if (ec && ec != asio::error::operation_aborted) co_return Fail(Error(ec.message()));
    }
  }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    const TimePoint deadline = write_deadline_.load();
    if (closed_) co_return Fail(ErrEOF());
    if (deadline != kNoDeadline && Clock::now() >= deadline) co_return Fail(ErrTimeout());
    if (!to.ip) co_return Fail(Errorf("faketcp: {} is not an IP address", to.String()));
    const auto payload = std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    const FlowKey key = KeyOf(*to.ip, to.port);
    sockaddr_storage ss;
    // A raw IPv6 socket takes no port but its protocol's (or none).
    const socklen_t sl = ToSockaddr(*to.ip, 0, ss);
    for (;;) {
      {
        // Held from reading the numbers until seq has moved on, so two writers cannot send with
        // the same sequence number. The scope ends before the co_await below: the lock must not be
        // held across a suspension, and MSG_DONTWAIT keeps the send from blocking under it.
        std::lock_guard lock(mu_);
        auto it = flows_.find(key);
        // Reports the full size although nothing is sent. Without a captured segment there are no
        // numbers for the header, and without a local address no source for the checksum, so the
        // datagram counts as lost on the way.
        if (it == flows_.end() || !it->second.captured || !it->second.local) co_return p.size();
        Flow& f = it->second;
        Segment s;
        s.src_port = local_port_;
        s.dst_port = to.port;
        s.seq = f.n.seq;
        s.ack = f.n.ack;
        s.flags = kPsh | kAck;
        s.window = windows_.Next();
        // The addresses and the payload go in because the TCP checksum covers them as well as the
        // header. The payload itself is not copied; it follows the header as a second iovec.
        const auto header = EncodeHeader(s, *f.local, *to.ip, payload);
        iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                        {const_cast<uint8_t*>(payload.data()), payload.size()}};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sl;
        msg.msg_iov = iov;
        msg.msg_iovlen = payload.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(raw_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          // Advanced only after a successful send, so a retry uses the same number. The sum wraps
          // at 32 bits as TCP sequence numbers do: 4294967290 plus 10 bytes gives 4.
          f.n.seq += static_cast<uint32_t>(payload.size());
          co_return p.size();
        }
        const int err = errno;
        // Too large for the path: lost, as a datagram would be (a QUIC probe of the MTU).
        if (err == EMSGSIZE) co_return p.size();
        // A full buffer or an interrupted call leaves the locked scope and waits for the socket to
        // become writable; other errors end the write.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ENOBUFS) {
          co_return Fail(closed_ ? ErrEOF() : SysError("write ip:tcp", err));
        }
      }
      if (closed_) co_return Fail(ErrEOF());
      auto [ec] = co_await raw_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return Fail(ErrEOF());
      if (ec && ec != asio::error::operation_aborted) co_return Fail(Error(ec.message()));
    }
  }

  Result<void> Close() override {
    // The exchange lets one caller through; later calls return success without doing anything.
    if (closed_.exchange(true)) return {};
    if (release_here_) {
      // A rule made in the opening thread's network namespace goes in the closing thread's,
      // after the lock: its release runs the firewall tool.
      std::shared_ptr<RuleHold> rule;
      {
        std::lock_guard lock(mu_);
        rule = std::move(rule_);
      }
      rule.reset();
    }
    // The sockets and timer are in use on ex_, so they are torn down there. The captured self
    // keeps the object alive until that has run.
    asio::post(ex_, [self = Self()] { self->Shutdown(); });
    return {};
  }

  netio::Addr LocalAddr() const override { return local_addr_; }
  Result<void> SetReadDeadline(TimePoint t) override {
    read_deadline_.store(t);
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint t) override {
    write_deadline_.store(t);
    return {};
  }

  // Both buffer sizes apply to the raw socket that carries the segments, not to the real TCP
  // connection.
  Result<void> SetReadBuffer(int bytes) override { return SetOption(SOL_SOCKET, SO_RCVBUF, bytes); }
  Result<void> SetWriteBuffer(int bytes) override { return SetOption(SOL_SOCKET, SO_SNDBUF, bytes); }
  Result<void> SetDSCP(int dscp) override {
    return v4_ ? SetOption(IPPROTO_IP, IP_TOS, dscp << 2) : SetOption(IPPROTO_IPV6, IPV6_TCLASS, dscp);
  }
  Result<int> SyscallConn() const override {
    if (fd_ < 0) return Fail(Error("no handles"));
    // fd_ keeps its old value after the close, when the system may reuse that number for another
    // file, so it is not handed out any more.
    if (closed_) return Fail(SysError("syscall conn", EINVAL));
    return fd_;
  }

  // Set-up, before the connection is handed out.
  void AddFlow(const netio::ConnPtr& conn) {
    const auto remote = conn->RemoteAddr();
    if (!remote.ip) return;
    std::lock_guard lock(mu_);
    // The entry may exist already: on a server the raw socket can capture the peer's handshake
    // before the accept gets here. Its numbers are kept and only the connection and local address
    // are filled in.
    Flow& f = Locate(KeyOf(*remote.ip, remote.port));
    f.conn = conn;
    if (auto l = conn->LocalAddr().ip) f.local = api::Unmap(*l);
  }
  void RemoveFlow(const netio::ConnPtr& conn) {
    const auto remote = conn->RemoteAddr();
    if (!remote.ip) return;
    std::lock_guard lock(mu_);
    auto it = flows_.find(KeyOf(*remote.ip, remote.port));
    // The peer may have reconnected from the same address and port, which puts a newer connection
    // under this key. The comparison keeps the end of the old one from erasing the new flow.
    if (it != flows_.end() && it->second.conn == conn) flows_.erase(it);
  }
  // What the raw socket holds already (the handshake's SYN-ACK), so that the first datagram
  // written goes out instead of being lost for want of the peer's numbers.
  void CaptureWaiting() {
    std::array<std::byte, 1> none;
    // Bounded, so that a peer sending without pause cannot keep Dial in this loop. Payload
    // delivered here is dropped; what matters is the effect on the flow's numbers.
    for (int i = 0; i < 64; ++i) {
      auto got = CaptureOne(none);
      if (got.empty || got.error) break;
    }
  }
  void Start(netio::ConnPtr tcp, std::shared_ptr<netio::TcpListener> listener) {
    // Read before the moves below empty both pointers. Dial passes a connection and no listener,
    // Listen the opposite.
    local_addr_ = listener ? listener->LocalAddr() : tcp->LocalAddr();
    tcp_ = std::move(tcp);
    listener_ = std::move(listener);
    fd_ = raw_.native_handle();
    asio::co_spawn(ex_, Sweeper(Self(), sweep_), asio::detached);
    // The empty weak pointer means that a client's flow outlives its real connection: Drain then
    // has no table to remove it from, and datagrams can go on over the raw socket.
    if (tcp_) asio::co_spawn(ex_, Drain(tcp_, {}), asio::detached);
    if (listener_) asio::co_spawn(ex_, AcceptLoop(Self(), listener_), asio::detached);
  }
  // The rule goes when the connection does: from the blocking pool, or in the closing
  // thread when the rule was made in the opening one.
  void HoldRule(std::shared_ptr<RuleHold> rule, bool release_here) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
    release_here_ = release_here;
  }

 private:
  std::shared_ptr<Impl> Self() { return std::static_pointer_cast<Impl>(shared_from_this()); }

  // With all fields at their defaults, a packet was taken or the call interrupted, and there is
  // nothing to hand on; the caller should try again.
  struct Captured {
    bool empty = false;  // nothing waits on the socket
    int error = 0;
    std::optional<ReadResult> delivered;
  };

  static constexpr size_t kMaxFlows = 65536;

  // Call with mu_ held. The reference stays valid while other flows come and go, because map nodes
  // do not move, but not past the lock, since the sweep may erase the entry.
  Flow& Locate(const FlowKey& key) {
    auto [it, added] = flows_.try_emplace(key);
    // A default time point would look long expired, and the next sweep would drop the new flow.
    if (added) it->second.ts = Clock::now();
    return it->second;
  }

  // One packet off the raw socket, without waiting.
  Captured CaptureOne(std::span<std::byte> p) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // capture_ is a single shared buffer and the decoded payload is used after this call, so two
    // reads must not run at the same time.
    const ssize_t n = ::recvfrom(raw_.native_handle(), capture_.data(), capture_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {.empty = true};
      if (errno == EINTR) return {};
      return {.error = errno};
    }
    auto seg = DecodeCaptured(std::span(capture_.data(), static_cast<size_t>(n)), v4_);
    auto from = FromSockaddr(ss);
    // The port is checked here too, because segments queued before the filter was attached have
    // not passed through it.
    if (!seg || !from || seg->dst_port != local_port_) return {};
    std::lock_guard lock(mu_);
    const FlowKey key = KeyOf(*from, seg->src_port);
    // Any sender may write to the port, from as many addresses as it can forge: past the cap
    // a new one is not recorded until the sweep has dropped idle ones.
    if (flows_.size() >= kMaxFlows && !flows_.contains(key)) return {};
    Flow& f = Locate(key);
    f.ts = Clock::now();
    // Runs ahead of the early returns below, so that the numbers follow segments that deliver
    // nothing as well.
    const bool push = Track(f.n, *seg);
    if (!f.captured) {
      f.captured = true;
      // Empty when listening on the wildcard address; the flow then has no local address until
      // AddFlow takes it from the accepted connection.
      if (!f.local) f.local = raw_local_;
    }
    // Payload from a peer without a real connection is counted in its flow but not delivered.
    if (!push || !f.conn) return {};
    // As with a datagram socket, what does not fit is lost: a 1400-byte payload read into 1200
    // bytes returns 1200 and drops the other 200.
    const size_t k = std::min(p.size(), seg->payload.size());
    if (k > 0) std::memcpy(p.data(), seg->payload.data(), k);
    return {.delivered = ReadResult{k, netio::Addr::FromIP("tcp", *from, seg->src_port)}};
  }

  Result<void> SetOption(int level, int name, int value) {
    if (::setsockopt(raw_.native_handle(), level, name, &value, sizeof value) != 0)
      return Fail(SysError("setsockopt", errno));
    return {};
  }

  void SweepOnce() {
    // Connections are gathered under the lock and given back after it, which keeps their system
    // calls out of the locked section.
    std::vector<netio::ConnPtr> gone;
    {
      std::lock_guard lock(mu_);
      const auto limit = Clock::now() - kFlowIdleLimit;
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (it->second.ts < limit) {
          if (it->second.conn) gone.push_back(it->second.conn);
          it = flows_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : gone) GiveBack(c);
  }

  static netio::Task<void> Sweeper(std::weak_ptr<Impl> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      timer->expires_after(kSweepPeriod);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      // Locked for this round only: self is released before the next wait, so the sweeper does not
      // keep an abandoned connection alive. The timer is shared because it has to outlive the
      // object while being waited on.
      auto self = weak.lock();
      if (ec || !self || self->closed_) co_return;
      self->SweepOnce();
    }
  }

  // Reads the real connection away (what the kernel took of the peer's segments) until it
  // ends; a server's flow ends with its connection.
  static netio::Task<void> Drain(netio::ConnPtr c, std::weak_ptr<Impl> server) {
    std::vector<std::byte> scratch(2048);
    while (co_await c->Read(scratch)) {
    }
    // The flow goes first, so that no writer finds it once its connection is being closed. The
    // pointer is empty for a client.
    if (auto s = server.lock()) s->RemoveFlow(c);
    GiveBack(c);
  }

  static netio::Task<void> AcceptLoop(std::weak_ptr<Impl> weak, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      auto self = weak.lock();
      if (!self || self->closed_) {
        (void)a->conn->Close();
        co_return;
      }
      // Done before AddFlow, so a connection whose hop limit cannot be set gets no flow and is
      // simply closed. The loop carries on with the next one.
      if (!SetTTL(*a->conn, kLiveTTL)) {
        (void)a->conn->Close();
        continue;
      }
      self->AddFlow(a->conn);
      // Drain runs on the accepted connection's own executor, so its RemoveFlow may race with
      // reads and writes; the lock in RemoveFlow covers that.
      asio::co_spawn(a->executor, Drain(a->conn, weak), asio::detached);
    }
  }

  // On the strand (or in the destructor, when nothing is pending any more).
  void Shutdown() {
    if (shut_) return;
    shut_ = true;
    closed_ = true;
    boost::system::error_code ec;
    // Ends the waits of pending reads and writes. closed_ is already set by then, so they return
    // EOF.
    raw_.close(ec);
    sweep_->cancel();
    if (listener_) (void)listener_->Close();
    if (tcp_) {
      (void)SetTTL(*tcp_, kGivenBackTTL);
      (void)tcp_->Close();
    }
    std::vector<netio::ConnPtr> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, f] : flows_) {
        // tcp_ also sits in the client's flow table and has just been closed above, so it is left
        // out here.
        if (f.conn && f.conn != tcp_) conns.push_back(f.conn);
      }
      flows_.clear();
    }
    for (auto& c : conns) GiveBack(c);
    std::shared_ptr<RuleHold> rule;
    {
      std::lock_guard lock(mu_);
      rule = std::move(rule_);
    }
    // With release_here_ set, Close() has normally taken the rule already. If the object is
    // destroyed without Close(), returning drops it in this thread.
    if (!rule || release_here_) return;
    // Self() cannot be used because this may be running in the destructor, so the coroutine gets
    // the rule alone. It is a parameter and not a capture, since parameters are moved into the
    // coroutine's frame while the lambda object is gone after this statement.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<RuleHold> r) -> netio::Task<void> {
          co_await RunBlocking([r = std::move(r)]() mutable { r.reset(); });
        }(std::move(rule)),
        asio::detached);
  }

  asio::any_io_executor ex_;
  asio::ip::udp::socket raw_;
  const bool v4_;
  const std::optional<netio::IPAddr> raw_local_;
  const uint16_t local_port_;
  std::shared_ptr<asio::steady_timer> sweep_;
  std::vector<uint8_t> capture_;  // the reader's
  int fd_ = -1;

  // Guards flows_, windows_ and the handing over of rule_.
  std::mutex mu_;
  std::map<FlowKey, Flow> flows_;
  WindowSource windows_;  // under mu_

  std::atomic<bool> closed_{false};
  bool shut_ = false;
  std::atomic<TimePoint> read_deadline_{kNoDeadline}, write_deadline_{kNoDeadline};
  netio::Addr local_addr_;
  netio::ConnPtr tcp_;
  std::shared_ptr<netio::TcpListener> listener_;
  std::shared_ptr<RuleHold> rule_;
  bool release_here_ = false;
};

// The caller owns the returned descriptor; on failure it is closed here. Connecting limits what
// the socket receives to segments from that peer and makes the kernel choose a source address,
// which LocalOf reads back.
Result<int> OpenRaw(bool v4, const std::optional<netio::IPAddr>& bind_ip, const std::optional<netio::IPAddr>& peer) {
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(SysError(peer ? "dial ip:tcp" : "listen ip:tcp", errno));
  sockaddr_storage ss;
  if (bind_ip && !bind_ip->is_unspecified()) {
    const socklen_t sl = ToSockaddr(*bind_ip, 0, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(SysError("bind ip:tcp", err));
    }
  }
  if (peer) {
    const socklen_t sl = ToSockaddr(*peer, 0, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("dial ip:tcp", err));
    }
  }
  return fd;
}

// Lets only TCP segments to `port` reach the socket, so that the host's other TCP traffic
// (every segment of which a raw socket gets a copy) costs no wake-up here. An IPv4 raw socket
// sees the IP header first, an IPv6 one the segment.
Result<void> FilterToPort(int fd, bool v4, uint16_t port) {
  std::vector<sock_filter> code;
  if (v4) {
    // Takes the length from the low four bits of the first byte, in words of four bytes: 0x45
    // gives X = 20, so the next instruction loads the two bytes at offset 22, the destination
    // port.
    code.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));  // X = IP header length
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2));   // destination port
  } else {
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2));
  }
  // A match falls through to the return that keeps the whole packet; otherwise one instruction is
  // skipped and the packet is dropped.
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return Fail(SysError("setsockopt", errno));
  return {};
}

std::optional<netio::IPAddr> LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::nullopt;
  auto ip = FromSockaddr(ss);
  // A socket without a fixed address reports the wildcard, which is no use as a checksum source,
  // so it counts as unknown.
  if (ip && ip->is_unspecified()) return std::nullopt;
  return ip;
}

// "ip:port", or a host name looked up for TCP on the blocking pool.
netio::Task<Result<netio::Addr>> ResolveTCP(std::string network, std::string address) {
  auto hp = netio::SplitHostPort(address);
  if (!hp) co_return Failf("address {}: missing port in address", address);
  uint16_t port = 0;
  auto [ptr, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The second test rejects trailing characters, as in "443x". A number above 65535 does not fit
  // port and fails the first.
  if (perr != std::errc() || ptr != hp->second.data() + hp->second.size())
    co_return Failf("address {}: invalid port", address);
  if (auto ip = netio::ParseIP(hp->first)) co_return netio::Addr::FromIP("tcp", api::Unmap(*ip), port);
  const int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  auto found = co_await RunBlocking([host = hp->first, family]() -> std::optional<netio::IPAddr> {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    sockaddr_storage ss{};
    // Takes the first address found and copies it out before the list is freed.
    std::memcpy(&ss, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof ss));
    ::freeaddrinfo(res);
    return FromSockaddr(ss);
  });
  if (!found) co_return Failf("lookup {}: no such host", hp->first);
  co_return netio::Addr::FromIP("tcp", *found, port);
}

}  // namespace

// The raw socket is opened before the TCP connect so that it catches the handshake, whose numbers
// the first datagram needs. The filter has to wait until after the connect, when the local port is
// known.
netio::Task<Result<std::shared_ptr<TCPConn>>> Dial(std::string network, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto to = co_await ResolveTCP(network, address);
  if (!to) co_return Fail(to.error());
  const netio::IPAddr server = *to->ip;
  const bool v4 = server.is_v4();

  std::optional<netio::IPAddr> bind_ip;
  std::string iface = dialer::GlobalInterfaceName.Load();
  if (iface.empty()) {
    if (auto finder = dialer::GlobalInterfaceFinder.Load()) iface = finder->FindInterfaceName(server);
  }
  if (!iface.empty()) {
    auto local = co_await dialer::LookupLocalAddrFromIfaceName(iface, network, server, 0);
    if (!local) co_return Fail(local.error());
    bind_ip = local->ip;
  }

  auto fd = OpenRaw(v4, bind_ip, server);
  if (!fd) co_return Fail(fd.error());
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  // Bound to the same address as the raw socket, so that the hand-built segments and the real
  // connection share one source.
  if (!ec && bind_ip) s.bind({*bind_ip, 0}, ec);
  const asio::ip::tcp::endpoint peer(server, to->port);
  if (!ec) std::tie(ec) = co_await s.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ::close(*fd);
    co_return Failf("dial tcp {}: {}", to->String(), ec.message());
  }
  const uint16_t local_port = s.local_endpoint(ec).port();
  auto tcp = netio::NewTcpConn(std::move(s), peer);

  // Segments queued before the filter (the SYN-ACK) stay queued.
  if (auto f = FilterToPort(*fd, v4, local_port); !f) {
    ::close(*fd);
    co_return Fail(f.error());
  }
  // The connection now owns the descriptor. Failures above this line close it by hand; those below
  // go through Close().
  auto c = std::make_shared<Impl>(ex, *fd, v4, LocalOf(*fd), local_port);
  c->AddFlow(tcp);
  c->CaptureWaiting();
  c->Start(tcp, nullptr);
  if (auto r = SetTTL(*tcp, kLiveTTL); !r) {
    (void)c->Close();
    co_return Fail(r.error());
  }
  // Taking the rule may block, so it is done on the blocking pool; passing false below has it
  // released there as well.
  auto rule = co_await RunBlocking([r = ClientDropRule(server, to->port)] { return HoldDropRule(r); });
  c->HoldRule(std::move(rule), false);
  co_return std::shared_ptr<TCPConn>(c);
}

Result<std::shared_ptr<TCPConn>> Listen(const asio::any_io_executor& ex, const netio::Addr& at) {
  if (!at.ip) return Failf("faketcp: listen address {} is not an IP address", at.String());
  const netio::IPAddr ip = api::Unmap(*at.ip);
  const bool v4 = ip.is_v4();
  auto l = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", ip, at.port));
  if (!l) return Fail(l.error());
  // Read back from the listener, because a requested port of 0 is replaced by one the system
  // picks, and the filter, the flows and the rule need the real one.
  const uint16_t port = (*l)->LocalAddr().port;
  auto fd = OpenRaw(v4, ip, std::nullopt);
  if (!fd) {
    (void)(*l)->Close();
    return Fail(fd.error());
  }
  if (auto f = FilterToPort(*fd, v4, port); !f) {
    ::close(*fd);
    (void)(*l)->Close();
    return Fail(f.error());
  }
  auto c = std::make_shared<Impl>(ex, *fd, v4, ip.is_unspecified() ? std::nullopt : std::optional(ip), port);
  c->Start(nullptr, *l);
  // Taken directly in the calling thread and not on the pool, so that the rule lands in this
  // thread's network namespace; true makes Close() release it in its own caller's thread.
  c->HoldRule(HoldDropRule(ServerDropRule(ip, port)), true);
  return std::shared_ptr<TCPConn>(c);
}

}  // namespace zelk::hysteria::faketcp
