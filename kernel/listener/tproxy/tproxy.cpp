/*
 * Accepts diverted TCP connections and UDP datagrams and hands them to the tunnel with the
 * destination the client really addressed. For UDP, a read task on the listener's strand turns a
 * datagram into a packet object, and the tunnel answers through that object's WriteBack. WriteBack
 * finds or creates a socket bound to the answering address, keeps it in the tunnel's NAT table and
 * starts a read loop on it. Later datagrams arriving on that connected socket re-enter
 * handlePacketConn, so both sources share one path. Creation is guarded by a per-pair condition
 * taken from the NAT table, because several replies may ask for the same socket at once.
 */
#include "kernel/listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/keepalive/keepalive.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/inbound/socket.h"
#include "kernel/transport/socks5/addr.h"

#ifndef IP_TRANSPARENT
#define IP_TRANSPARENT 19
#endif
#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#define IP_ORIGDSTADDR 20
#endif
#ifndef IPV6_TRANSPARENT
#define IPV6_TRANSPARENT 75
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#define IPV6_ORIGDSTADDR 74
#endif

namespace zelk::listener::tproxy {
namespace asio = boost::asio;
namespace {

// The name is used just for the error text, so a caller can tell which of several options the
// kernel refused.
Result<void> SetOne(int fd, int level, int opt, const char* name) {
  const int one = 1;
  if (::setsockopt(fd, level, opt, &one, sizeof one) != 0)
    return Failf("setsockopt {}: {}", name, std::strerror(errno));
  return {};
}

// Any family other than AF_INET is read as IPv6, so the caller must pass one of the two. The
// address bytes are already in network order and are copied as they are; only the port needs
// ntohs.
netio::Addr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return netio::Addr::FromIP("udp", asio::ip::address_v4(b), ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return netio::Addr::FromIP("udp", asio::ip::address_v6(b), ntohs(sin6->sin6_port));
}

// The real destination of a datagram from its control messages.
Result<netio::Addr> getOrigDst(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    sockaddr_storage ss{};
    // The length check comes before the copy, so a control message too short for a full sockaddr
    // is passed over instead of being read beyond its end.
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
      std::memcpy(&ss, CMSG_DATA(c), sizeof(sockaddr_in));
    } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
               c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6))) {
      std::memcpy(&ss, CMSG_DATA(c), sizeof(sockaddr_in6));
    } else {
      // Other control messages, such as the TOS byte, share the buffer with the destination and
      // are skipped.
      continue;
    }
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return Failf("unsupported address type: {}", ss.ss_family);
    return FromSockaddr(ss);
  }
  return Fail(Error("retrieve destination: missing original destination"));
}

// The DSCP is the upper six bits of the TOS or traffic class byte, and the shift drops the two ECN
// bits: 0xB8 (184) gives 46. Zero is returned when the first control message is not one of these
// two, which is also the value of unmarked traffic.
uint8_t getDSCP(msghdr& msg) {
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_len <= CMSG_LEN(0)) return 0;
  if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_TOS) || (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_TCLASS))
    return static_cast<uint8_t>(*CMSG_DATA(c) >> 2);
  return 0;
}

// The TProxy UDP socket: datagrams are read with their control messages (the original
// destination, the TOS byte). Lives on one strand; Close may come from anywhere.
class TProxySocket final : public netio::PacketConn {
 public:
  explicit TProxySocket(asio::ip::udp::socket s) : socket_(std::move(s)) {
    // If the local endpoint can't be read, local_ stays a default address and construction still
    // succeeds.
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (!ec) local_ = netio::ToAddr(ep);
  }

  struct Msg {
    netio::Addr from;
    // The destination has its own Result, so a datagram without one is told apart from a failed
    // read: ReadMsg still succeeds and the read task decides to drop it.
    Result<netio::Addr> dst;
    uint8_t dscp = 0;
  };
  // One datagram into b's free room; `control` is the read task's control buffer.
  netio::Task<Result<Msg>> ReadMsg(buf::Buffer& b, std::span<std::byte> control) {
    for (;;) {
      // The whole header is rebuilt on each pass, because recvmsg overwrites the name and control
      // lengths with what it received; reusing them would shrink the room for the next attempt.
      sockaddr_storage ss{};
      iovec iov{b.FreeBytes().data(), b.FreeLen()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      // Close may have run on the strand while this task was suspended in the wait below, so the
      // socket is checked again before its descriptor is used.
      if (!socket_.is_open()) co_return Fail(ErrNetClosing());
      // MSG_DONTWAIT keeps the call from blocking the strand whatever mode the descriptor is in.
      // An empty queue shows up as EAGAIN, and the task then suspends until the socket is readable
      // and tries again.
      ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
          // A wait cancelled by Close is reported as the closed-connection error, while other
          // failures keep their own message.
          if (ec) co_return Fail(closed_ ? ErrNetClosing() : Error(ec.message()));
          continue;
        }
        co_return Fail(Error(std::strerror(errno)));
      }
      (void)b.Extend(static_cast<size_t>(n));
      Msg m;
      m.from = FromSockaddr(ss);
      // Source, destination and DSCP are all copied out here, so nothing in the result points into
      // ss or the control buffer, and the caller may reuse that buffer for the next datagram.
      m.dst = getOrigDst(msg);
      m.dscp = getDSCP(msg);
      co_return m;
    }
  }

  // The plain read has no access to control messages, so it yields the sender but not the original
  // destination; the listener's read task uses ReadMsg instead.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(p.data(), p.size()), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error(ec.message()));
    co_return ReadResult{n, netio::ToAddr(from)};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (!to.ip) co_return Fail(Error("address is not an IP"));
    auto [ec, n] =
        co_await socket_.async_send_to(asio::buffer(p.data(), p.size()), asio::ip::udp::endpoint(*to.ip, to.port),
                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error(ec.message()));
    co_return n;
  }
  Result<void> Close() override {
    // The exchange lets one caller through; repeated or concurrent calls return success without
    // scheduling a second close. The flag is set before the socket closes, so a reader woken by
    // the close already sees it.
    if (closed_.exchange(true)) return {};
    // An asio socket must not be used from two threads at once, so the close is moved to the
    // socket's own strand. The captured self keeps the object alive until the handler has run.
    // When the caller is already on the strand, dispatch may run it at once.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      socket_.close(ec);
    });
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  // Deadlines are accepted and have no effect; a pending read ends through data, an error or
  // Close.
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  asio::ip::udp::socket socket_;
  netio::Addr local_;
  std::atomic<bool> closed_{false};
};

constexpr size_t kControlBufferSize = 1024;

// A reply socket with the strand that owns it (the NAT table holds only the socket).
class ReplySocket final : public netio::PacketConn {
 public:
  // The wrapper forwards its operations to the inner connection and adds just the executor.
  // WriteBack needs both parts, to send on the strand the socket belongs to, and Stored recovers
  // this type from the table's base pointer.
  ReplySocket(netio::PacketConnPtr inner, asio::any_io_executor ex) : inner_(std::move(inner)), ex_(std::move(ex)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return inner_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  netio::PacketConnPtr Upstream() const override { return inner_; }
  netio::HandleLease NativeHandle() const override { return inner_->NativeHandle(); }
  const netio::PacketConnPtr& Inner() const { return inner_; }
  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  netio::PacketConnPtr inner_;
  asio::any_io_executor ex_;
};

// Declared ahead because the two depend on each other: this function creates a packet, and the
// read loop a packet starts calls this function again.
void handlePacketConn(const api::TunnelPtr& tunnel, netio::PacketConnPtr pc, asio::any_io_executor ex,
                      netio::Addr lAddr, netio::Addr rAddr, buf::Buffer data,
                      std::shared_ptr<const inbound::Additions> additions);

// A reply socket: bound to the server address (IP_TRANSPARENT), connected to the client, on a
// strand of its own.
Result<std::shared_ptr<ReplySocket>> listenLocalConn(const asio::any_io_executor& base, const netio::Addr& rAddr,
                                                     const netio::Addr& lAddr) {
  const bool v4 = api::Unmap(*rAddr.ip).is_v4() && api::Unmap(*lAddr.ip).is_v4();
  const int family = v4 ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  auto fail = [&]() -> Result<std::shared_ptr<ReplySocket>> {
    // close may overwrite errno, so the cause of the failure is saved first.
    const int err = errno;
    ::close(fd);
    return Fail(Error(std::strerror(err)));
  };
  const int one = 1;
  // Several clients may talk to one server, and each pair needs its own socket bound to the same
  // server address. Without SO_REUSEADDR the second bind would fail with the address in use.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  // This must come before bind: the server address does not belong to this host, and the kernel
  // refuses to bind a foreign address without the option.
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return fail();
  sockaddr_storage ss;
  socklen_t len = listener::common::ToSockaddr(rAddr, family, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  len = listener::common::ToSockaddr(lAddr, family, ss);
  // Connecting ties the socket to this one client, so the kernel delivers to it just the datagrams
  // coming from that client's address and port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  auto strand = NewStrandOf(base);
  asio::ip::udp::socket s(strand);
  boost::system::error_code ec;
  // A successful assign passes ownership of the descriptor to the asio socket. On failure it still
  // belongs to this function and has to be closed by hand.
  s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error(ec.message()));
  }
  return std::make_shared<ReplySocket>(netio::NewUdpConn(std::move(s)), strand);
}

// One diverted datagram. Its replies leave from the reply socket of (client, server).
class packet final : public api::UDPPacketInAddr {
 public:
  packet(netio::PacketConnPtr pc, asio::any_io_executor ex, netio::Addr lAddr, buf::Buffer buf, api::TunnelPtr tunnel,
         std::shared_ptr<const inbound::Additions> additions)
      : pc_(std::move(pc)),
        ex_(std::move(ex)),
        l_addr_(std::move(lAddr)),
        buf_(std::move(buf)),
        tunnel_(std::move(tunnel)),
        additions_(std::move(additions)) {}

  std::span<const std::byte> Data() const override { return buf_.Bytes(); }
  // Replacing the buffer releases the payload early, so a span obtained from Data must not be used
  // after this. The addresses stay, and WriteBack keeps working.
  void Drop() override { buf_ = buf::Buffer(); }
  netio::Addr LocalAddr() const override { return l_addr_; }
  // This is the address of the socket the datagram arrived on: the listener's for the first one of
  // a pair, the reply socket's for those that follow.
  netio::Addr InAddr() const override { return pc_->LocalAddr(); }

  // The address argument is the server the reply claims to come from, not where it goes. It
  // selects the socket, and the payload is sent to the client in l_addr_.
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    if (!addr.ip) co_return Fail(Errorf("unexpected reply source {}", addr.String()));
    auto local = createOrGetLocalConn(addr);
    if (!local) co_return Fail(std::move(local.error()));
    co_return co_await listener::common::SendTo((*local)->Inner(), (*local)->Executor(), b, l_addr_);
  }

 private:
  Result<std::shared_ptr<ReplySocket>> createOrGetLocalConn(const netio::Addr& rAddr) {
    auto nat = tunnel_->NatTable();
    const std::string key = api::FlowKey(l_addr_);
    const std::string lkey = rAddr.String();
    // The usual case once a pair has been answered: the socket exists and no lock is needed.
    if (auto c = nat->GetForLocalConn(key, lkey)) return Stored(c);
    auto [cond, loaded] = nat->GetOrCreateLockForLocalConn(key, lkey);
    if (loaded) {
      {
        // The creator only runs a few system calls and never suspends in between.
        std::unique_lock l(cond->mu);
        cond->cond.wait(l, [&] { return cond->done; });
      }
      // Waking means the creator has finished, not that it succeeded. A failed creation leaves no
      // entry, and the waiter then reports an error instead of trying itself.
      if (auto c = nat->GetForLocalConn(key, lkey)) return Stored(c);
      return Fail(Error("localConn is nil, nat entry not exist"));
    }
    // Without a condition there is no NAT entry for this client to hold the socket, so none is
    // opened.
    if (!cond) return Fail(Error("cond is nil, nat entry not exist"));
    auto created = listenLocalConn(ex_, rAddr, l_addr_);
    if (!created) {
      log::Errorln("listenLocalConn failed with error: {}, packet loss (rAddr[{}]={} lAddr[{}]={})",
                   created.error().Message(), "*net.UDPAddr", lkey, "*net.UDPAddr", l_addr_.String());
    } else {
      // The socket is stored before the creation lock is removed. In the opposite order, another
      // caller could find neither socket nor lock and open a second socket for the pair.
      nat->AddForLocalConn(key, lkey, *created);
      startLocalRead(*created, l_addr_, rAddr);
    }
    // The lock goes away after a failure too, so a later reply for the same pair can try again.
    nat->DeleteLockForLocalConn(key, lkey);
    {
      std::lock_guard l(cond->mu);
      // The flag changes under the mutex, so a waiter can't test it, miss the notification and
      // then sleep for good.
      cond->done = true;
    }
    cond->cond.notify_all();
    if (!created) return Fail(std::move(created.error()));
    return *created;
  }

  static Result<std::shared_ptr<ReplySocket>> Stored(const netio::PacketConnPtr& c) {
    // The table hands out the base type; an entry of another type is reported as an error and not
    // used.
    auto r = std::dynamic_pointer_cast<ReplySocket>(c);
    if (!r) return Fail(Error("localConn is nil, nat entry not exist"));
    return r;
  }

  void startLocalRead(const std::shared_ptr<ReplySocket>& conn, netio::Addr lAddr, netio::Addr rAddr) {
    log::Debugln("TProxy listenLocalConn rAddr={} lAddr={}", rAddr.String(), lAddr.String());
    // The callback holds the wrapper weakly, so the read loop does not prolong its life, and data
    // arriving after it is gone is dropped. Later datagrams of the pair carry the additions of the
    // packet that opened the socket.
    listener::common::StartReadLoop(
        conn->Inner(), conn->Executor(), nullptr,
        [weak = std::weak_ptr<ReplySocket>(conn), lAddr, rAddr, tunnel = tunnel_, additions = additions_](
            buf::Buffer data, netio::Addr) {
          auto c = weak.lock();
          if (!c) return;
          // A further datagram of the pair, now arriving on the connected socket.
          handlePacketConn(tunnel, c->Inner(), c->Executor(), lAddr, rAddr, std::move(data), additions);
        },
        [lAddr, rAddr] {
          log::Debugln("TProxy local conn listener exit.. rAddr={} lAddr={}", rAddr.String(), lAddr.String());
        });
  }

  netio::PacketConnPtr pc_;
  asio::any_io_executor ex_;
  netio::Addr l_addr_;
  buf::Buffer buf_;
  api::TunnelPtr tunnel_;
  std::shared_ptr<const inbound::Additions> additions_;
};

void handlePacketConn(const api::TunnelPtr& tunnel, netio::PacketConnPtr pc, asio::any_io_executor ex,
                      netio::Addr lAddr, netio::Addr rAddr, buf::Buffer data,
                      std::shared_ptr<const inbound::Additions> additions) {
  // A destination that can't be expressed as a SOCKS address makes the datagram disappear here
  // without an error, since there is nobody to report it to.
  auto target = socks5::ParseAddrToSocksAddr(rAddr);
  if (!target) return;
  // The client's address and the payload move into the packet, while the server address travels as
  // the target in the metadata. The packet keeps the tunnel and the executor it needs to answer
  // later.
  auto p = std::make_shared<packet>(std::move(pc), std::move(ex), std::move(lAddr), std::move(data), tunnel, additions);
  auto [pkt, metadata] = inbound::NewPacket(*target, std::move(p), api::Type::TProxy, *additions);
  tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
}

netio::Task<void> handleTProxy(api::TunnelPtr tunnel, std::shared_ptr<const inbound::Additions> additions,
                               netio::ConnPtr conn) {
  // With TPROXY the kernel gives the accepted socket the destination the client dialled as its
  // local address, so no lookup is needed.
  auto target = socks5::ParseAddrToSocksAddr(conn->LocalAddr());
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  // This has to come before NewSocket, which takes the connection over.
  keepalive::TCPKeepAlive(conn);
  auto [c, metadata] = inbound::NewSocket(*target, std::move(conn), api::Type::TProxy, *additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

inbound::Additions OrDefault(inbound::Additions a) { return a.empty() ? inbound::DefaultAdditions("TPROXY") : a; }

}  // namespace

Result<void> setsockopt(int fd, const std::string& addr) {
  auto split = netio::SplitHostPort(addr);
  if (!split) return Failf("address {}: missing port in address", addr);
  auto ip = netio::ParseIP(split->first);
  const bool v6 = !(ip && ip->is_v4());
  if (auto r = SetOne(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"); !r) return r;
  if (auto r = SetOne(fd, SOL_IP, IP_TRANSPARENT, "IP_TRANSPARENT"); !r) return r;
  if (v6) {
    if (auto r = SetOne(fd, SOL_IPV6, IPV6_TRANSPARENT, "IPV6_TRANSPARENT"); !r) return r;
  }
  // The IPv4 option is set on IPv6 sockets as well, because a dual-stack socket also receives IPv4
  // datagrams, and those carry their destination at the IPv4 level.
  if (auto r = SetOne(fd, SOL_IP, IP_RECVORIGDSTADDR, "IP_RECVORIGDSTADDR"); !r) return r;
  if (v6) {
    if (auto r = SetOne(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, "IPV6_RECVORIGDSTADDR"); !r) return r;
  }
  // Without these options datagrams still arrive but bring no TOS byte, and getDSCP then gives 0.
  // The IPv6 one is tried after the IPv4 one has succeeded.
  if (SetOne(fd, SOL_IP, IP_RECVTOS, "IP_RECVTOS") && v6)
    (void)SetOne(fd, SOL_IPV6, IPV6_RECVTCLASS, "IPV6_RECVTCLASS");
  return {};
}

Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                                      inbound::Additions additions) {
  inbound::SocketOptions o;
  o.control = [addr](int fd) { return setsockopt(fd, addr); };
  auto l = inbound::ListenTCPSocket(ex, "tcp", addr, o);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, addr);
  // The accepted socket's local address is the diverted destination: the inbound address is
  // the listener's own.
  inbound::Additions all{inbound::WithInAddr((*l)->LocalAddr())};
  for (auto& a : OrDefault(std::move(additions))) all.push_back(std::move(a));
  // One immutable list serves all connections of the listener, so connection tasks can read it
  // without a lock.
  auto shared = std::make_shared<const inbound::Additions>(std::move(all));
  listener::common::StartAcceptLoop(ex, *l, out->Closed(), [tunnel, shared](netio::ConnPtr conn) {
    return handleTProxy(tunnel, shared, std::move(conn));
  });
  return out;
}

Result<std::shared_ptr<UDPListener>> NewUDP(const asio::any_io_executor& strand, const std::string& addr,
                                            api::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::SocketOptions o;
  o.control = [addr](int fd) { return setsockopt(fd, addr); };
  auto raw = inbound::ListenUDPSocket(strand, "udp", addr, o);
  if (!raw) return Fail(raw.error());
  // Re-own the descriptor as a socket that reads control messages.
  auto lease = (*raw)->NativeHandle();
  // The duplicate refers to the same kernel socket, so the binding and the options set by the
  // control hook survive when the first wrapper closes its own descriptor.
  int fd = ::dup(lease.Get());
  lease = {};
  (void)(*raw)->Close();
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  asio::ip::udp::socket s(strand);
  boost::system::error_code ec;
  const bool v6 = (*raw)->LocalAddr().ip && (*raw)->LocalAddr().ip->is_v6();
  s.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error(ec.message()));
  }
  auto sock = std::make_shared<TProxySocket>(std::move(s));
  auto out = std::make_shared<UDPListener>(sock, addr);
  auto shared = std::make_shared<const inbound::Additions>(OrDefault(std::move(additions)));
  asio::co_spawn(
      strand,
      [sock, strand, closed = out->Closed(), tunnel, shared]() -> netio::Task<void> {
        // One control buffer serves the whole task, since datagrams are read one after another and
        // ReadMsg copies out what it needs before it returns.
        std::vector<std::byte> control(kControlBufferSize);
        for (;;) {
          // The payload buffer is new on each pass, because it is moved into the packet, which may
          // outlive this iteration.
          buf::Buffer b = buf::Buffer::New(buf::kUDPBufferSize);
          auto m = co_await sock->ReadMsg(b, control);
          if (!m) {
            // A read error ends the task once the listener is marked closed; until then the loop
            // goes on to the next read.
            if (closed->load()) co_return;
            continue;
          }
          if (!m->dst) continue;  // no readable destination: dropped
          netio::Addr lAddr = m->from;
          if (m->dst->ip->is_v4() && lAddr.ip && api::Is4In6(*lAddr.ip)) lAddr.ip = api::Unmap(*lAddr.ip);
          // DSCP belongs to the single datagram, so it is added to a copy and the shared list
          // stays unchanged.
          inbound::Additions adds = *shared;
          adds.push_back(inbound::WithDSCP(m->dscp));
          handlePacketConn(tunnel, sock, strand, std::move(lAddr), std::move(*m->dst), std::move(b),
                           std::make_shared<const inbound::Additions>(std::move(adds)));
        }
      },
      asio::detached);
  return out;
}

}  // namespace zelk::listener::tproxy
