/*
 * Carries the program's own traffic into the tunnel as if a listener had accepted it. For TCP, one
 * end of an in-memory pipe goes to the tunnel and the other to the caller. For UDP, WriteTo wraps
 * each datagram in a packet for the tunnel, and replies return through the packet's WriteBack to
 * pushReply, which queues them for ReadFrom. One mutex guards the queue, the closed flag and the
 * waiting readers, and it is not held while the tunnel is called or a reader is suspended.
 */
#include "kernel/listener/inner/inner.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::inner {
namespace {

constexpr const char* kProcess = "pardus";
std::atomic<uint64_t> udpCounter{0};

// The copy lets the data outlive the caller's span, which need only be valid during the call.
buf::Buffer PooledCopy(std::span<const std::byte> b) {
  buf::Buffer out = buf::Buffer::FromRegion(pool::Get(b.size()));
  out.Truncate(0);
  out.Write(b);
  return out;
}

// Keeps a host name as a name and does not resolve it. HandleUdp has already checked the address,
// so the port text is converted without a check here.
netio::Addr TargetAddr(const std::string& network, const std::string& address) {
  auto split = netio::SplitHostPort(address);
  if (!split) return {};
  uint16_t port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
  if (auto ip = netio::ParseIP(split->first)) return netio::Addr::FromIP(network, *ip, port);
  return netio::Addr::FromFqdn(network, split->first, port);
}

class innerUDPPacketConn final : public deadline::WithPipeDeadlines<netio::PacketConn> {
 public:
  innerUDPPacketConn(api::TunnelPtr tunnel, std::string network, std::string proxy, uint64_t n)
      : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)) {
    local_addr_.network = std::move(network);
    local_addr_.fqdn = fmt::format("inner-udp-{}", n);
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      auto w = notify::Waker::Make();
      auto deadline = read_deadline_.Wait();
      {
        std::lock_guard lock(mu_);
        // The order decides what a reader sees: a closed connection first, then a queued datagram,
        // and only then the deadline. A datagram already queued is thus delivered even after the
        // deadline has passed.
        if (closed_) co_return Fail(ErrNetClosing());
        if (!queue_.empty()) {
          Datagram d = std::move(queue_.front());
          queue_.pop_front();
          // A longer datagram is cut to the caller's buffer, as a socket would.
          const size_t n = d.data.Read(p);
          co_return ReadResult{n, std::move(d.addr)};
        }
        if (deadline->Closed()) co_return Fail(ErrTimeout());
        // Registered under the same lock as the empty-queue check, so a reply pushed in between
        // cannot be missed.
        waiters_.Add(w, 0);
      }
      deadline->Subscribe(w, 1);
      const int index = co_await w->Wait();
      // Whichever source woke the reader, both registrations are removed, as the next round makes
      // a new waker.
      deadline->Unsubscribe(w.get());
      {
        std::lock_guard lock(mu_);
        waiters_.Remove(w.get());
      }
      // Any other wake just repeats the checks: WakeAll wakes all readers, and another one may
      // have taken the datagram.
      if (index == notify::kCanceled) co_return Fail(ErrCanceled());
    }
  }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (!to.IsValid()) co_return Fail(Error("missing target address"));
    {
      // The lock ends with this block. A reply delivered during HandleUDPPacket would lock the
      // mutex again in pushReply and deadlock if it were still held.
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
    }
    if (write_deadline_.Wait()->Closed()) co_return Fail(ErrTimeout());
    auto target = socks5::ParseAddr(to.String());
    if (!target) co_return Fail(Errorf("invalid target address {}", to.String()));
    // Needs the object to be owned by a shared_ptr, as HandleUdp makes it.
    auto self = std::static_pointer_cast<innerUDPPacketConn>(shared_from_this());
    api::UDPPacketPtr packet = std::make_shared<innerUDPPacket>(self, PooledCopy(p));
    auto [pkt, metadata] = listener::inbound::NewPacket(*target, packet, api::Type::Inner, {});
    metadata->DNSMode = api::DNSMode::Normal;
    metadata->Process = kProcess;
    metadata->SpecialProxy = proxy_;
    tunnel_->HandleUDPPacket(std::move(pkt), std::move(metadata));
    // Means that the tunnel was given the datagram, not that it was delivered.
    co_return p.size();
  }

  Result<void> Close() override {
    // Declared outside the lock's block so that the queued buffers are freed after the mutex is
    // released.
    std::deque<Datagram> drop;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      drop.swap(queue_);
      // Woken readers go round their loop, see the closed flag and return the closing error.
      waiters_.WakeAll();
    }
    return {};
  }

  netio::Addr LocalAddr() const override { return local_addr_; }

  // A reply from the tunnel: queued without waiting, dropped when the queue is full.
  Result<size_t> pushReply(std::span<const std::byte> b, netio::Addr from) {
    // Copied before locking, to keep the allocation and copy out of the locked section.
    buf::Buffer copy = PooledCopy(b);
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrNetClosing());
    if (queue_.size() < kReplyQueueSize) {
      queue_.push_back(Datagram{std::move(copy), std::move(from)});
      waiters_.WakeAll();
    }
    // The full size is reported even for a dropped reply, as UDP gives no sign of loss.
    return b.size();
  }

 private:
  struct Datagram {
    buf::Buffer data;
    netio::Addr addr;
  };

  // Provides InAddr too, so NewPacket records the connection's local address as both source and
  // inbound address.
  class innerUDPPacket final : public api::UDPPacketInAddr {
   public:
    innerUDPPacket(const std::shared_ptr<innerUDPPacketConn>& conn, buf::Buffer data)
        : conn_(conn), local_addr_(conn->local_addr_), data_(std::move(data)) {}
    std::span<const std::byte> Data() const override { return data_.Bytes(); }
    void Drop() override { data_ = buf::Buffer(); }
    netio::Addr LocalAddr() const override { return local_addr_; }
    netio::Addr InAddr() const override { return local_addr_; }
    netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
      auto conn = conn_.lock();
      if (!conn) co_return Fail(ErrNetClosing());
      co_return conn->pushReply(b, std::move(addr));
    }

   private:
    // A datagram in the tunnel does not keep its connection open.
    std::weak_ptr<innerUDPPacketConn> conn_;
    // A copy, so the address can still be read after the connection is gone.
    netio::Addr local_addr_;
    buf::Buffer data_;
  };

  api::TunnelPtr tunnel_;
  std::string proxy_;
  netio::Addr local_addr_;
  // Guards closed_, queue_ and waiters_; the members above are set in the constructor and only
  // read later.
  std::mutex mu_;
  bool closed_ = false;
  std::deque<Datagram> queue_;
  notify::WaitList waiters_;
};

}  // namespace

Result<netio::ConnPtr> HandleTcp(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel,
                                 const std::string& address, const std::string& proxy) {
  if (!tunnel) return Fail(Error("tunnel uninitialized"));
  auto metadata = std::make_shared<api::Metadata>();
  metadata->NetWork = api::NetWork::TCP;
  metadata->Type = api::Type::Inner;
  metadata->DNSMode = api::DNSMode::Normal;
  metadata->Process = kProcess;
  if (!proxy.empty()) metadata->SpecialProxy = proxy;
  // Checked before the pipe exists, so a bad address fails here and starts no coroutine.
  if (auto r = metadata->SetRemoteAddress(address); !r) return Fail(r.error());
  auto [left, right] = deadline::Pipe();
  // Runs detached on a strand of its own: the caller gets its end at once, and a later failure in
  // the tunnel does not show in this function's result.
  boost::asio::co_spawn(NewStrandOf(ex), tunnel->HandleTCPConn(right, metadata), boost::asio::detached);
  return left;
}

Result<std::pair<netio::PacketConnPtr, netio::Addr>> HandleUdp(api::TunnelPtr tunnel, const std::string& network,
                                                               const std::string& address, const std::string& proxy) {
  if (!tunnel) return Fail(Error("tunnel uninitialized"));
  if (network != "udp" && network != "udp4" && network != "udp6") return Failf("unsupported network {}", network);
  // Only a check, so that a bad target fails now instead of at the first WriteTo.
  if (!socks5::ParseAddr(address)) return Failf("invalid target address {}", address);
  // Numbers start at 1, so the first connection's local address is "inner-udp-1".
  const uint64_t n = udpCounter.fetch_add(1) + 1;
  netio::PacketConnPtr pc = std::make_shared<innerUDPPacketConn>(tunnel, network, proxy, n);
  return std::pair{pc, TargetAddr(network, address)};
}

// Dials by HandleTcp on the executor of the coroutine that awaits it. A null tunnel is reported at
// each dial, not when the dialer is made.
DialFunc TunnelDialer(api::TunnelPtr tunnel, std::string proxy) {
  return [tunnel = std::move(tunnel), proxy = std::move(proxy)](
             Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return HandleTcp(ex, tunnel, address, proxy);
  };
}

}  // namespace zelk::inner
