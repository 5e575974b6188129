#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/log/log.h"
#include "kernel/tun/packet.h"
#include "kernel/tun/userspace/lwip_conn.h"
#include "kernel/tun/userspace/loop.h"
#include "kernel/tun/userspace/stacks.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

namespace zelk::tun::userspace {
namespace asio = boost::asio;
namespace {

// Packets taken from the device per wake-up before timers and posted work get their turn.
constexpr int kReadBatch = 64;

// lwIP's globals: initialised once, used by one stack at a time.
std::once_flag gInit;
std::atomic<bool> gInUse{false};

void ToLwip(const IP& ip, ip_addr_t& out) {
  if (!ip.v6) {
    IP_ADDR4(&out, ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
    return;
  }
  u32_t w[4];
  std::memcpy(w, ip.b.data(), 16);
  IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
}

IP FromLwip(const ip_addr_t& a) {
  IP ip;
  if (IP_IS_V4_VAL(a)) {
    std::memcpy(ip.b.data(), &ip_2_ip4(&a)->addr, 4);
  } else {
    ip.v6 = true;
    std::memcpy(ip.b.data(), ip_2_ip6(&a)->addr, 16);
  }
  return ip;
}

bool Scoped(const IP& ip) {
  return ip.b[0] == 0xff || (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80);
}

netio::Addr ToAddr(const char* network, const ip_addr_t& a, uint16_t port) {
  return netio::Addr::FromIP(network, FromLwip(a).Addr(), port);
}

// A packet read from the device, lent to lwIP without a copy: the pbuf points into the
// pooled buffer, which goes back to the pool when lwIP frees the pbuf.
struct InPbuf {
  pbuf_custom pc;  // first: lwIP hands the pbuf back as this
  buf::Buffer b;
  static void Free(pbuf* p) { delete reinterpret_cast<InPbuf*>(p); }
};

// A datagram's payload as a buffer: the device's buffer itself when lwIP kept it whole.
buf::Buffer TakePayload(pbuf* p) {
  buf::Buffer out;
  if (p->next == nullptr && (p->flags & PBUF_FLAG_IS_CUSTOM) && p->ref == 1) {
    auto* in = reinterpret_cast<InPbuf*>(p);
    const auto off = static_cast<size_t>(static_cast<std::byte*>(p->payload) - in->b.Bytes().data());
    out = std::move(in->b);
    out.Truncate(off + p->len);
    (void)out.Advance(off);  // off lies within the packet that was read
  } else {
    out = buf::Buffer::New(p->tot_len);
    (void)out.Extend(pbuf_copy_partial(p, out.FreeBytes().data(), p->tot_len, 0));
  }
  pbuf_free(p);
  return out;
}

// The MSS option of a TCP SYN, or 0.
uint16_t SynMss(const Packet& p) {
  auto opts = p.bytes.subspan(p.l4 + 20, p.payload - p.l4 - 20);
  for (size_t i = 0; i < opts.size();) {
    const auto kind = std::to_integer<uint8_t>(opts[i]);
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) break;
    const size_t len = std::to_integer<size_t>(opts[i + 1]);
    if (len < 2 || i + len > opts.size()) break;
    if (kind == 2 && len == 4)
      return static_cast<uint16_t>(std::to_integer<uint16_t>(opts[i + 2]) << 8 | std::to_integer<uint16_t>(opts[i + 3]));
    i += len;
  }
  return 0;
}

class Engine;

// Replies to one UDP client through lwIP, from the address each answer came from.
class UdpWriter final : public PacketWriter {
 public:
  UdpWriter(Engine* e, std::shared_ptr<Loop> loop, IP client, uint16_t port, size_t mtu)
      : engine_(e), loop_(std::move(loop)), client_(client), port_(port), mtu_(mtu) {}
  Result<void> WritePacket(std::span<const std::byte> payload, const netio::Addr& from) override;

 private:
  Engine* engine_;  // only used on the loop, which runs while the engine lives
  std::shared_ptr<Loop> loop_;
  IP client_;
  uint16_t port_;
  size_t mtu_;
};

// lwIP on a thread of its own: reads the device (or takes the UDP packets of the mixed
// stack), feeds each packet to lwIP's TCP or UDP input as if it had been addressed to it,
// writes what lwIP sends to the device, runs lwIP's timers and the work other threads post.
class Engine final : public UdpPath {
 public:
  // With `readDevice` false the engine serves only the UDP packets given to Input.
  Engine(StackOptions o, bool readDevice) : o_(std::move(o)), readDevice_(readDevice) {
    mtu_ = o_.device->Options().MTU ? o_.device->Options().MTU : 9000;
  }
  ~Engine() override { Close(); }

  Result<void> Start() {
    if (gInUse.exchange(true))
      return Fail(Error("the user-space stack already runs in this process"));
    claimed_ = true;
    if (readDevice_) {
      // lwIP checks every checksum and takes segments of one MTU: no offloads.
      if (auto r = o_.device->SetOffload(0); !r) return r;
    }
    std::call_once(gInit, [] { lwip_init(); });
    // The timers stood still while no engine ran.
    sys_restart_timeouts();
    // No other thread touches lwIP until the engine's thread starts.
    if (!netif_add_noaddr(&netif_, this, &Engine::InitNetif, ip_input))
      return Fail(Error("add the user-space stack's interface"));
    added_ = true;
    // lwIP routes IPv4 only through an interface with an address, and loops back what is
    // sent to that address: a placeholder no client has. Input does not look at it.
    ip4_addr_t a, mask, gw;
    IP4_ADDR(&a, 0, 0, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    netif_set_addr(&netif_, &a, &mask, &gw);
    netif_set_default(&netif_);
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  void Close() {
    if (thread_.joinable()) {
      stop_.store(true);
      loop_->Wake();
      thread_.join();
    } else if (added_) {
      TearDown();
    }
    loop_->Close();
    if (claimed_) {
      claimed_ = false;
      gInUse.store(false);
    }
  }

  // The mixed stack's UDP packets, from its reading thread.
  void Input(buf::Buffer packet) override {
    bool first;
    {
      std::lock_guard l(inboxMu_);
      first = inbox_.empty();
      inbox_.push_back(std::move(packet));
    }
    if (first) loop_->Wake();
  }

  StackCounters Counters() const { return {packets_.load(), dropped_.load(), wakeups_.load()}; }

  // On the loop: sends one UDP reply.
  void SendUDP(pbuf* p, const IP& from, uint16_t fromPort, const IP& to, uint16_t toPort) {
    udp_pcb* pcb = UdpPcb(fromPort);
    if (!pcb) return;
    ip_addr_t src, dst;
    ToLwip(from, src);
    ToLwip(to, dst);
    (void)udp_sendto_if_src(pcb, p, &dst, toPort, &netif_, &src);
  }

 private:
  void Run() {
    pollfd fds[2] = {{loop_->Fd(), POLLIN, 0}, {readDevice_ ? o_.device->Fd() : -1, POLLIN, 0}};
    while (!stop_.load()) {
      const u32_t sleep = sys_timeouts_sleeptime();
      const int timeout = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : static_cast<int>(std::min<u32_t>(sleep, 1000));
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (stop_.load()) break;
      loop_->Run();
      DrainInbox();
      if (fds[1].revents & POLLIN) {
        if (!ReadBatch()) break;
      } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        break;
      }
      sys_check_timeouts();
    }
    TearDown();
  }

  // False when the device is gone.
  bool ReadBatch() {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    const size_t size = o_.device->MaxPacket();
    for (int i = 0; i < kReadBatch; ++i) {
      if (spare_.IsNull()) spare_ = buf::Buffer::New(size);
      spare_.Reset();
      VnetHeader h;
      auto r = o_.device->Read(spare_.FreeBytes(), &h);
      if (!r) {
        log::Errorln("[TUN] read failed: {}", r.error().Message());
        return false;
      }
      if (*r == 0) break;
      (void)spare_.Extend(*r);
      packets_.fetch_add(1, std::memory_order_relaxed);
      if (h.gsoType != 0 || (h.Partial() && !CompleteChecksum(spare_.Bytes(), h.csumStart, h.csumOffset))) {
        Dropped();
        continue;
      }
      Handle(spare_);
    }
    return true;
  }

  void DrainInbox() {
    std::vector<buf::Buffer> in;
    {
      std::lock_guard l(inboxMu_);
      in.swap(inbox_);
    }
    for (auto& b : in) Handle(b);
  }

  void Dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  // One packet; what lwIP takes, it takes with the buffer.
  void Handle(buf::Buffer& b) {
    Packet p;
    if (Parse(b.Bytes(), p) != Drop::None || p.bytes.size() > 0xffff) return Dropped();
    // lwIP wants a zone on scoped IPv6 addresses (and stops the process without one); no
    // flow of ours is link-local or multicast.
    if (p.V6() && (Scoped(p.src) || Scoped(p.dst))) return Dropped();
    switch (p.proto) {
      case kProtoTCP:
        if (!readDevice_) return Dropped();
        // lwIP accepts only on a listening port: listen on every port a client opens.
        if ((p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn && !Listener(p.dstPort)) return Dropped();
        return Deliver(b, p);
      case kProtoUDP:
        if (!UdpPcb(p.dstPort)) return Dropped();
        return Deliver(b, p);
      default:
        if (!IsEchoRequest(p) || !o_.handler->AnswerPing(p.src.Addr(), p.dst.Addr())) return Dropped();
        EchoReply(p);
        (void)o_.device->Write(p.bytes);
    }
  }

  // Hands a parsed packet to lwIP's transport input, with the IP state its IP input would
  // have left: lwIP then takes it whatever its destination.
  void Deliver(buf::Buffer& b, const Packet& p) {
    auto* in = new InPbuf;
    in->pc.custom_free_function = &InPbuf::Free;
    in->b = std::move(b);
    const auto len = static_cast<u16_t>(p.bytes.size());
    pbuf* q = pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, &in->pc, p.bytes.data(), len);
    if (!q) {
      b = std::move(in->b);
      delete in;
      return Dropped();
    }
    ip_data.current_netif = &netif_;
    ip_data.current_input_netif = &netif_;
    ip_data.current_ip4_header = p.V6() ? nullptr : reinterpret_cast<const ip_hdr*>(p.bytes.data());
    ip_data.current_ip6_header = p.V6() ? reinterpret_cast<ip6_hdr*>(p.bytes.data()) : nullptr;
    ip_data.current_ip_header_tot_len = static_cast<u16_t>(p.l4);
    ToLwip(p.src, ip_data.current_iphdr_src);
    ToLwip(p.dst, ip_data.current_iphdr_dest);
    (void)pbuf_remove_header(q, p.l4);
    if (p.proto == kProtoTCP) {
      tcp_input(q, &netif_);
      if ((p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn) RaiseMss(p);
    } else {
      udp_input(q, &netif_);
    }
    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip_addr_set_zero(&ip_data.current_iphdr_src);
    ip_addr_set_zero(&ip_data.current_iphdr_dest);
  }

  // lwIP was built to send segments of at most 1460 bytes; a client on this device takes
  // larger ones (its SYN says how large), and fewer segments move the same bytes for less.
  // The connection a SYN just made is the newest of lwIP's active ones.
  void RaiseMss(const Packet& p) {
    tcp_pcb* pcb = tcp_active_pcbs;
    if (!pcb || pcb->state != SYN_RCVD || pcb->remote_port != p.srcPort || pcb->local_port != p.dstPort) return;
    if (mtu_ <= 60) return;
    const size_t room = mtu_ - (p.V6() ? 60 : 40);
    const size_t mss = std::min<size_t>({SynMss(p), room, 0xffff});
    if (mss > pcb->mss) pcb->mss = static_cast<u16_t>(mss);
  }

  tcp_pcb* Listener(uint16_t port) {
    if (port == 0) return nullptr;
    if (auto it = listeners_.find(port); it != listeners_.end()) return it->second;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return nullptr;
    // Accepted connections keep the port as theirs; the listener shares it with them.
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      tcp_close(pcb);
      return nullptr;
    }
    err_t err = ERR_OK;
    tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (!l) {
      tcp_close(pcb);
      return nullptr;
    }
    tcp_arg(l, this);
    tcp_accept(l, &Engine::OnAccept);
    listeners_.emplace(port, l);
    return l;
  }

  udp_pcb* UdpPcb(uint16_t port) {
    if (port == 0) return nullptr;
    if (auto it = udp_.find(port); it != udp_.end()) return it->second;
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return nullptr;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      udp_remove(pcb);
      return nullptr;
    }
    udp_recv(pcb, &Engine::OnUDP, this);
    udp_.emplace(port, pcb);
    return pcb;
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto* e = static_cast<Engine*>(arg);
    auto local = ToAddr("tcp", pcb->local_ip, pcb->local_port);
    auto remote = ToAddr("tcp", pcb->remote_ip, pcb->remote_port);
    auto conn = AttachConn(pcb, e->loop_, local, remote);
    asio::co_spawn(NewStrandOf(e->o_.executor), e->o_.handler->NewConnection(conn, remote, local), asio::detached);
    return ERR_OK;
  }

  static void OnUDP(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* e = static_cast<Engine*>(arg);
    Datagram d;
    const IP client = FromLwip(*addr);
    d.source = netio::Addr::FromIP("udp", client.Addr(), port);
    d.destination = ToAddr("udp", *ip_current_dest_addr(), pcb->local_port);
    d.writer = std::make_shared<UdpWriter>(e, e->loop_, client, port, e->mtu_);
    d.buffer = TakePayload(p);
    e->o_.handler->NewPacket(std::move(d));
  }

  static err_t InitNetif(netif* n) {
    auto* e = static_cast<Engine*>(n->state);
    n->name[0] = 'z';
    n->name[1] = 'u';
    n->mtu = static_cast<u16_t>(std::min<size_t>(e->mtu_, 0xffff));
    n->mtu6 = n->mtu;
    n->output = [](netif* self, pbuf* p, const ip4_addr_t*) { return static_cast<Engine*>(self->state)->Out(p); };
    n->output_ip6 = [](netif* self, pbuf* p, const ip6_addr_t*) { return static_cast<Engine*>(self->state)->Out(p); };
    return ERR_OK;
  }

  err_t Out(pbuf* p) {
    if (!p->next) {
      (void)o_.device->Write({static_cast<const std::byte*>(p->payload), p->len});
      return ERR_OK;
    }
    scratch_.resize(p->tot_len);
    (void)o_.device->Write({scratch_.data(), pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0)});
    return ERR_OK;
  }

  // On the loop, at the end: every connection is aborted (their Conns fail as reset), every
  // port closed and the interface removed, so the next stack finds lwIP empty.
  void TearDown() {
    if (!added_) return;
    added_ = false;
    for (auto& [port, l] : listeners_) tcp_close(l);
    listeners_.clear();
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    for (auto& [port, u] : udp_) udp_remove(u);
    udp_.clear();
    netif_remove(&netif_);
    loop_->Close();
  }

  StackOptions o_;
  const bool readDevice_;
  size_t mtu_ = 9000;
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  netif netif_{};
  bool added_ = false;
  bool claimed_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::unordered_map<uint16_t, tcp_pcb*> listeners_;
  std::unordered_map<uint16_t, udp_pcb*> udp_;
  buf::Buffer spare_;
  std::vector<std::byte> scratch_;
  std::mutex inboxMu_;
  std::vector<buf::Buffer> inbox_;
  std::atomic<uint64_t> packets_{0}, dropped_{0}, wakeups_{0};
};

Result<void> UdpWriter::WritePacket(std::span<const std::byte> payload, const netio::Addr& from) {
  auto src = ReplySource(from, client_);
  if (!src) return Fail(src.error());
  if (UDPHeadroom(client_.v6) + payload.size() > mtu_) return Fail(Error("datagram larger than the device MTU"));
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (!p) return Fail(Error("out of memory for a datagram"));
  std::memcpy(p->payload, payload.data(), payload.size());
  // Freed with the work, also when the work is dropped at the stack's end.
  std::shared_ptr<pbuf> held(p, [](pbuf* q) { pbuf_free(q); });
  Engine* e = engine_;
  const IP to = client_;
  const uint16_t toPort = port_, fromPort = from.port;
  const IP s = *src;
  if (!loop_->Post([e, held, s, fromPort, to, toPort] { e->SendUDP(held.get(), s, fromPort, to, toPort); }))
    return Fail(Error("device closed", ErrorKind::kClosed));
  return {};
}

class GvisorStack final : public Stack {
 public:
  explicit GvisorStack(StackOptions o) : engine_(std::make_shared<Engine>(std::move(o), true)) {}
  ~GvisorStack() override { engine_->Close(); }
  Result<void> Start() override { return engine_->Start(); }
  Result<void> Close() override {
    engine_->Close();
    return {};
  }
  StackCounters Counters() const override { return engine_->Counters(); }

 private:
  std::shared_ptr<Engine> engine_;
};

class MixedStack final : public Stack {
 public:
  MixedStack(std::shared_ptr<Engine> udp, std::unique_ptr<Stack> tcp) : udp_(std::move(udp)), tcp_(std::move(tcp)) {}
  ~MixedStack() override { (void)Close(); }
  Result<void> Start() override {
    if (auto r = udp_->Start(); !r) return r;
    return tcp_->Start();
  }
  Result<void> Close() override {
    auto r = tcp_->Close();
    udp_->Close();
    return r;
  }
  StackCounters Counters() const override { return tcp_->Counters(); }

 private:
  std::shared_ptr<Engine> udp_;
  std::unique_ptr<Stack> tcp_;
};

Result<void> CheckOptions(const StackOptions& o) {
  if (!o.device || !o.handler) return Fail(Error("stack needs a device and a handler"));
  return {};
}

}  // namespace

Result<std::unique_ptr<Stack>> NewGvisorStack(StackOptions options) {
  if (auto r = CheckOptions(options); !r) return Fail(r.error());
  return std::unique_ptr<Stack>(new GvisorStack(std::move(options)));
}

Result<std::unique_ptr<Stack>> NewMixedStack(StackOptions options) {
  if (auto r = CheckOptions(options); !r) return Fail(r.error());
  auto udp = std::make_shared<Engine>(options, false);
  auto tcp = NewSystemStack(std::move(options), udp);
  if (!tcp) return Fail(tcp.error());
  return std::unique_ptr<Stack>(new MixedStack(std::move(udp), std::move(*tcp)));
}

}  // namespace zelk::tun::userspace
