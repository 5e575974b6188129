#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/tun/loop_listener.h"
#include "kernel/tun/packet.h"
#include "kernel/tun/stack.h"

namespace zelk::tun {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

// Up to this many packets are taken per wake-up before the loop looks at its stop signal.
constexpr int kBatch = 64;
// Translation ports: the listener side sees connections from these ports of the
// translation address.
constexpr uint32_t kFirstPort = 10000;

struct FlowKey {
  IP client;
  uint16_t clientPort = 0;
  IP server;
  uint16_t serverPort = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::span<const uint8_t> b) {
      for (auto c : b) h = (h ^ c) * 1099511628211ull;
    };
    mix(k.client.Bytes());
    mix(k.server.Bytes());
    h ^= (static_cast<uint64_t>(k.clientPort) << 16 | k.serverPort) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h);
  }
};

// The TCP translations of one family: original flow <-> translation port.
class TcpNat {
 public:
  // The port of the flow, made for a SYN; none when the flow is unknown and this is no SYN,
  // or every port is taken.
  std::optional<uint16_t> Outbound(const FlowKey& k, bool syn, Clock::time_point now) {
    std::lock_guard l(mu_);
    if (auto it = by_key_.find(k); it != by_key_.end()) {
      ports_[it->second]->seen = now;
      return it->second;
    }
    if (!syn) return std::nullopt;
    for (uint32_t tries = 0; tries < 65536 - kFirstPort; ++tries) {
      const uint16_t port = static_cast<uint16_t>(next_);
      next_ = next_ + 1 > 65535 ? kFirstPort : next_ + 1;
      if (ports_[port]) continue;
      ports_[port] = Entry{k, now};
      by_key_.emplace(k, port);
      return port;
    }
    return std::nullopt;
  }
  std::optional<FlowKey> Inbound(uint16_t port, Clock::time_point now) {
    std::lock_guard l(mu_);
    auto& e = ports_[port];
    if (!e) return std::nullopt;
    e->seen = now;
    return e->key;
  }
  std::optional<FlowKey> Peek(uint16_t port) {
    std::lock_guard l(mu_);
    if (!ports_[port]) return std::nullopt;
    return ports_[port]->key;
  }
  void Sweep(Clock::time_point now, Clock::duration idle) {
    std::lock_guard l(mu_);
    for (auto it = by_key_.begin(); it != by_key_.end();) {
      if (now - ports_[it->second]->seen > idle) {
        ports_[it->second].reset();
        it = by_key_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    FlowKey key;
    Clock::time_point seen;
  };
  std::mutex mu_;
  std::vector<std::optional<Entry>> ports_ = std::vector<std::optional<Entry>>(65536);
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> by_key_;
  uint32_t next_ = kFirstPort;
};

// The next address: the translation source of the device's prefix.
IP Next(IP ip) {
  for (int i = ip.v6 ? 15 : 3; i >= 0; --i)
    if (++ip.b[static_cast<size_t>(i)] != 0) break;
  return ip;
}

// Replies to one UDP client, built into a fresh pooled buffer and written to the device.
class UdpWriter final : public PacketWriter {
 public:
  UdpWriter(std::weak_ptr<Device> d, IP client, uint16_t port, size_t mtu)
      : device_(std::move(d)), client_(client), port_(port), mtu_(mtu) {}
  Result<void> WritePacket(std::span<const std::byte> payload, const netio::Addr& from) override {
    auto src = ReplySource(from, client_);
    if (!src) return Fail(src.error());
    const size_t head = UDPHeadroom(client_.v6);
    if (head + payload.size() > mtu_) return Fail(Error("datagram larger than the device MTU"));
    auto d = device_.lock();
    if (!d) return Fail(Error("device closed", ErrorKind::kClosed));
    auto b = buf::Buffer::New(head + payload.size());
    auto room = b.FreeBytes();
    std::memcpy(room.data() + head, payload.data(), payload.size());
    auto pkt = BuildUDP(room, payload.size(), *src, from.port, client_, port_);
    return d->Write(pkt);
  }

 private:
  std::weak_ptr<Device> device_;
  IP client_;
  uint16_t port_;
  size_t mtu_;
};

netio::Addr ToAddr(const char* network, const IP& ip, uint16_t port) {
  return netio::Addr::FromIP(network, ip.Addr(), port);
}

class SystemStack final : public Stack {
 public:
  SystemStack(StackOptions o, std::shared_ptr<UdpPath> udp) : o_(std::move(o)), udp_(std::move(udp)) {
    const auto& opts = o_.device->Options();
    if (!opts.Inet4Address.empty()) {
      v4_->self = IP::From(opts.Inet4Address.front().Addr);
      v4_->nat = Next(v4_->self);
      v4_->on = true;
    }
    if (!opts.Inet6Address.empty()) {
      v6_->self = IP::From(opts.Inet6Address.front().Addr);
      v6_->nat = Next(v6_->self);
      v6_->on = true;
    }
    mtu_ = opts.MTU ? opts.MTU : 9000;
  }
  ~SystemStack() override { (void)Close(); }

  Result<void> Start() override {
    // Replies of our listener then come as super-packets that go back in one write each.
    if (auto r = o_.device->SetOffload(kOffloadChecksum | kOffloadTCPSegments); !r) return r;
    for (const auto& f : {v4_, v6_}) {
      if (!f->on) continue;
      auto l = ListenOnDevice(o_.executor, f->self);
      if (!l) return Failf("listen on {}: {}", f->self.Addr().to_string(), l.error().Message());
      f->listener = *l;
      f->port = (*l)->LocalAddr().port;
      Accept(f);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Failf("eventfd: {}", std::strerror(errno));
    for (int q = 0; q < o_.device->Queues(); ++q) queues_.push_back(std::make_unique<Queue>(q, o_.device->Queues()));
    for (auto& q : queues_)
      q->reader = std::thread([this, q = q.get()] {
        RunOnProcessCpus();
        ReadLoop(*q);
      });
    return {};
  }

  Result<void> Close() override {
    if (closed_->exchange(true)) return {};
    for (const auto& f : {v4_, v6_})
      if (f->listener) (void)f->listener->Close();
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    for (auto& q : queues_)
      if (q->reader.joinable()) q->reader.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    return {};
  }

  StackCounters Counters() const override {
    StackCounters c;
    for (const auto& q : queues_) {
      c.packets += q->packets.load(std::memory_order_relaxed);
      c.dropped += q->dropped.load(std::memory_order_relaxed);
      c.wakeups += q->wakeups.load(std::memory_order_relaxed);
      c.packetsByQueue.push_back(q->packets.load(std::memory_order_relaxed));
    }
    return c;
  }

 private:
  // One queue of the device: its thread reads a packet, rewrites TCP in place and writes it
  // back at once (by its partner queue). A hand-over to a writing thread cost a wake-up per packet, which on a busy
  // machine is more than the overlap it bought. The counters are the thread's own (no shared
  // line).
  struct Queue {
    Queue(int i, int queues) : index(i), partner((i ^ 1) < queues ? i ^ 1 : i) {}
    int index;
    // The queue its rewritten packets go out by. The kernel sends a flow's packets to the
    // queue that last wrote the flow, so a connection's data then comes to one thread and
    // its acknowledgements (with the sends they clock) to the other, instead of one thread
    // carrying both directions of the connection.
    int partner;
    std::thread reader;
    buf::Buffer buffer;  // of the largest packet, reused for every read
    VnetHeader header;
    // The reply path of the last UDP client seen: a flow's datagrams share one.
    std::shared_ptr<UdpWriter> udpWriter;
    IP udpClient;
    uint16_t udpClientPort = 0;
    alignas(64) std::atomic<uint64_t> packets{0}, dropped{0}, wakeups{0};
    void Count(std::atomic<uint64_t>& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  };

  struct Family {
    bool on = false;
    IP self, nat;
    uint16_t port = 0;
    std::shared_ptr<netio::TcpListener> listener;
    TcpNat tcp;
  };

  void Accept(const std::shared_ptr<Family>& f) {
    asio::co_spawn(NewStrandOf(o_.executor), AcceptLoop(o_.handler, f->listener, f, closed_), asio::detached);
  }

  // Holds what it uses, so it may end after the stack is gone.
  static netio::Task<void> AcceptLoop(HandlerPtr handler, std::shared_ptr<netio::TcpListener> l,
                                      std::shared_ptr<Family> f, std::shared_ptr<std::atomic<bool>> closed) {
    const char* network = "tcp";
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) {
        if (closed->load()) co_return;
        continue;
      }
      const netio::Addr peer = a->conn->RemoteAddr();
      auto key = f->tcp.Peek(peer.port);
      if (!key) {
        (void)a->conn->Close();
        continue;
      }
      asio::co_spawn(a->executor,
                     handler->NewConnection(a->conn, ToAddr(network, key->client, key->clientPort),
                                            ToAddr(network, key->server, key->serverPort)),
                     asio::detached);
    }
  }

  void ReadLoop(Queue& q) {
    auto& dev = *o_.device;
    pollfd fds[2] = {{dev.Fd(q.index), POLLIN, 0}, {wake_, POLLIN, 0}};
    q.buffer = buf::Buffer::New(dev.MaxPacket());
    auto lastSweep = Clock::now();
    while (!closed_->load()) {
      int n = ::poll(fds, 2, 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      const auto now = Clock::now();
      if (q.index == 0 && now - lastSweep > std::chrono::seconds(30)) {
        v4_->tcp.Sweep(now, o_.tcpTimeout);
        v6_->tcp.Sweep(now, o_.tcpTimeout);
        lastSweep = now;
      }
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        continue;
      }
      q.Count(q.wakeups);
      for (int i = 0; i < kBatch; ++i) {
        q.buffer.Reset();
        q.header = {};
        auto r = dev.Read(q.buffer.FreeBytes(), &q.header, q.index);
        if (!r) {
          log::Errorln("[TUN] read failed: {}", r.error().Message());
          return;
        }
        if (*r == 0) break;
        (void)q.buffer.Extend(*r);
        q.Count(q.packets);
        std::span<const std::byte> rewritten;
        if (Handle(q, now, rewritten)) (void)dev.Write(rewritten, &q.header, q.partner);
      }
    }
  }

  // The packet in the queue's buffer; true when it is rewritten there (`out`), to be written
  // back. The buffer stays with the queue.
  bool Handle(Queue& q, Clock::time_point now, std::span<const std::byte>& out) {
    buf::Buffer& b = q.buffer;
    const VnetHeader& h = q.header;
    Packet p;
    if (Parse(b.Bytes(), p, h.Partial()) != Drop::None) return Dropped(q);
    Family& f = p.V6() ? *v6_ : *v4_;
    if (!f.on) return Dropped(q);
    switch (p.proto) {
      case kProtoTCP:
        if (!HandleTCP(f, p, h, now)) return Dropped(q);
        out = p.bytes;
        return true;
      case kProtoUDP:
        if (h.gsoType != 0) return Dropped(q);
        if (udp_) return PassUDP(q, p, h);
        HandleUDP(q, b, p);
        return false;
      default:
        if (!HandleICMP(p)) return Dropped(q);
        return false;
    }
  }

  bool Dropped(Queue& q) {
    q.Count(q.dropped);
    return false;
  }

  bool PassUDP(Queue& q, const Packet& p, const VnetHeader& h) {
    if (h.Partial() && !CompleteChecksum(p.bytes, h.csumStart, h.csumOffset)) return Dropped(q);
    udp_->Input(p.bytes);
    return false;
  }

  // Rewrites the packet for its way back into the device; false when it belongs to no flow.
  bool HandleTCP(Family& f, Packet& p, const VnetHeader& h, Clock::time_point now) {
    if (p.src == f.self && p.srcPort == f.port) {
      // Our listener answering: back to the client, from the server it addressed.
      if (p.dst != f.nat) return false;
      auto key = f.tcp.Inbound(p.dstPort, now);
      if (!key) return false;
      Rewrite(p, key->server, key->serverPort, key->client, key->clientPort, h.Partial());
    } else {
      const bool syn = (p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn;
      auto port = f.tcp.Outbound({p.src, p.srcPort, p.dst, p.dstPort}, syn, now);
      if (!port) return false;
      Rewrite(p, f.nat, *port, f.self, f.port, h.Partial());
    }
    return true;
  }

  void HandleUDP(Queue& q, const buf::Buffer& b, const Packet& p) {
    Datagram d;
    d.source = ToAddr("udp", p.src, p.srcPort);
    d.destination = ToAddr("udp", p.dst, p.dstPort);
    if (!q.udpWriter || !(q.udpClient == p.src) || q.udpClientPort != p.srcPort) {
      q.udpWriter = std::make_shared<UdpWriter>(o_.device, p.src, p.srcPort, mtu_);
      q.udpClient = p.src;
      q.udpClientPort = p.srcPort;
    }
    d.writer = q.udpWriter;
    // The payload moves into a buffer of its own size, with the headers' length as headroom.
    // The read buffer holds a super-packet (64 KiB): a datagram that took it along held that
    // much in every queue it waited in, and the pool, which keeps two blocks of that size
    // per thread, went to the system for a new one at nearly every datagram.
    const size_t off = static_cast<size_t>(p.Payload().data() - b.Bytes().data());
    d.buffer = buf::Buffer::New(off + p.Payload().size());
    (void)d.buffer.Reserve(off);
    d.buffer.Write(p.Payload());
    o_.handler->NewPacket(std::move(d));
  }

  bool HandleICMP(Packet& p) {
    if (!IsEchoRequest(p)) return false;
    if (!o_.handler->AnswerPing(p.src.Addr(), p.dst.Addr())) return false;
    EchoReply(p);
    (void)o_.device->Write(p.bytes);
    return true;
  }

  StackOptions o_;
  std::shared_ptr<UdpPath> udp_;
  std::shared_ptr<Family> v4_ = std::make_shared<Family>(), v6_ = std::make_shared<Family>();
  size_t mtu_ = 9000;
  int wake_ = -1;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Result<std::unique_ptr<Stack>> NewSystemStack(StackOptions options, std::shared_ptr<UdpPath> udp) {
  if (!options.device || !options.handler) return Fail(Error("stack needs a device and a handler"));
  if (options.device->Options().Inet4Address.empty() && options.device->Options().Inet6Address.empty())
    return Fail(Error("system stack needs an address on the device"));
  return std::unique_ptr<Stack>(new SystemStack(std::move(options), std::move(udp)));
}

}  // namespace zelk::tun
