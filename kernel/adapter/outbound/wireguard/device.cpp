#include "kernel/adapter/outbound/wireguard/device.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/runtime/post_from_outside.h"
#include "kernel/transport/wireguard/session.h"

namespace zelk::outbound::wireguard {

bool Prefix::Contains(const netio::IPAddr& ip) const {
  if (ip.is_v4() != addr.is_v4()) return false;
  std::array<uint8_t, 16> a{}, b{};
  size_t n = 4;
  if (ip.is_v4()) {
    const auto x = ip.to_v4().to_bytes(), y = addr.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
  } else {
    const auto x = ip.to_v6().to_bytes(), y = addr.to_v6().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    n = 16;
  }
  int left = bits;
  for (size_t i = 0; i < n && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using netio::Task;
constexpr size_t kQueueLimit = 256;
constexpr size_t kReadSize = 65536;
constexpr size_t kBatch = 16;  // datagrams taken from the socket at once after a read

std::optional<netio::IPAddr> PacketAddress(std::span<const std::byte> p, bool source) {
  if (p.empty()) return std::nullopt;
  const int version = static_cast<int>(p[0]) >> 4;
  if (version == 4 && p.size() >= 20) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p.data() + (source ? 12 : 16), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (version == 6 && p.size() >= 40) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p.data() + (source ? 8 : 24), 16);
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

struct Peer {
  DevicePeer config;
  std::unique_ptr<wg::CookieJar> jar;
  wg::Initiator initiator;
  bool handshaking = false;
  Clock::time_point handshakeStarted, lastInitiation;
  std::shared_ptr<wg::Session> current, previous;
  // A session we answered a peer's initiation with: it sends only once the peer has used it.
  std::shared_ptr<wg::Session> next;
  std::optional<wg::Timestamp> lastInitiationTimestamp;  // replayed initiations are ignored
  std::deque<buf::Buffer> queue;                         // packets waiting for a session
  Clock::time_point lastSent, lastReceived, lastDataReceived;
};

class DeviceImpl;

// What holders outside the device's loop reach of it (the outbound, on any thread): never the
// device itself, whose tasks own it. A device must not outlive its loop (its strand, timer and
// socket would go after the loop's services), so its last owner must be one of its tasks and
// never a thread that closes it while the loop is destroyed.
class DeviceControl final : public Device {
 public:
  void Close() override;
  bool Closed() const override { return closed.load(); }
  int Handshakes() const override { return handshakes.load(); }

  std::atomic<bool> closed{false};
  std::atomic<int> handshakes{0};
  // The device while it exists and its loop is not ending, under mu. A Close holds mu until its
  // post into the loop is done, and the loop's end takes the device out under mu: a Close then
  // either posted before the loop went on to shut down, or reaches nothing of it.
  std::mutex mu;
  DeviceImpl* device = nullptr;
};

class DeviceImpl final : public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(DeviceConfig c, std::shared_ptr<tun::netstack::Stack> stack, netio::PacketConnPtr socket,
             boost::asio::any_io_executor ex)
      : control_(std::make_shared<DeviceControl>()),
        closed_(control_->closed),
        handshakes_(control_->handshakes),
        config_(std::move(c)),
        self_(wg::Identity::FromPrivate(config_.privateKey)),
        stack_(std::move(stack)),
        socket_(std::move(socket)),
        ex_(std::move(ex)),
        ticker_(ex_),
        rng_(std::random_device{}()) {
    for (const auto& pc : config_.peers) {
      auto p = std::make_unique<Peer>();
      p->config = pc;
      p->jar = std::make_unique<wg::CookieJar>(pc.publicKey);
      peers_.push_back(std::move(p));
    }
  }

  ~DeviceImpl() {
    std::lock_guard lock(control_->mu);
    control_->device = nullptr;
  }

  const std::shared_ptr<DeviceControl>& Control() const { return control_; }

  void Run() {
    auto self = shared_from_this();
    {
      std::lock_guard lock(control_->mu);
      control_->device = this;
    }
    // The loop runs nothing of this device any more: no Close reaches it from now on (one that
    // has begun is waited for).
    loop_end_ = LoopEndAction(ex_, [weak = weak_from_this(), control = control_] {
      {
        std::lock_guard lock(control->mu);
        control->device = nullptr;
      }
      control->closed.store(true);
      if (auto d = weak.lock()) d->EndWithLoop();
    });
    boost::asio::co_spawn(
        ex_, [self]() { return self->Outgoing(); }, boost::asio::detached);
    boost::asio::co_spawn(
        ex_, [self]() { return self->Incoming(); }, boost::asio::detached);
    boost::asio::co_spawn(
        ex_, [self]() { return self->Tick(); }, boost::asio::detached);
  }

  // Ends the loops: the stack's reader at once, the socket and the ticker on the strand. From
  // the strand, or from any thread under the control's lock while the device is listed there
  // (its destruction has then not gone past taking that lock).
  void Close() {
    if (closed_.exchange(true)) return;
    read_abort_->Close();
    auto self = weak_from_this().lock();
    if (!self) return;  // being destroyed: the socket and the timer go with it
    // Through the loop's own queue, which shuts down after the loop-end actions: a strand of
    // the loop may shut down before them.
    PostReleasingWork(ex_, [self = std::move(self)] {
      (void)self->socket_->Close();
      self->ticker_.cancel();
    });
  }

 private:
  // On the thread that destroys the loop, which runs nothing else of it: the waits the loop
  // does not own end, so that their tasks go with the loop (the stack's reader, and a dialer
  // proxy's socket, whose waits are its own; a socket of the loop closes on its strand or goes
  // with it), and what the tasks held goes back to the stack.
  void EndWithLoop() {
    closed_.store(true);
    read_abort_->Close();
    (void)socket_->Close();
    GiveBackUnsent();
  }

  // Stack -> tunnel. The transport messages of what the stack handed over at once leave
  // together, a run to one peer in one system call. The read ends with the device, so that
  // the stack's next packets go to the device that follows it.
  Task<void> Outgoing() {
    while (!closed_) {
      taken_.clear();
      auto n = co_await stack_->ReadPackets(taken_, 64, read_abort_);
      if (!n) break;
      for (auto& packet : taken_) {
        if (closed_) break;
        auto dst = PacketAddress(packet.Bytes(), false);
        if (!dst) {
          packet = {};
          continue;
        }
        Peer* p = Route(*dst);
        if (!p) {
          packet = {};
          continue;
        }
        co_await SendData(*p, std::move(packet));
      }
      if (closed_) break;
      co_await Flush();
    }
    GiveBackUnsent();
  }

  // What this device took from the stack and has not sealed goes back to it, for the device
  // that follows: the packets that wait for a handshake, then the rest of the batch in hand.
  // By the writer as it ends, or as the loop ends, which runs nothing of the device any more.
  // Sealed ones are the session's and cannot go back.
  void GiveBackUnsent() {
    std::vector<buf::Buffer> back;
    for (auto& p : peers_) {
      for (auto& b : p->queue) back.push_back(std::move(b));
      p->queue.clear();
    }
    for (auto& b : taken_)
      if (b.Len() > 0) back.push_back(std::move(b));
    taken_.clear();
    if (!back.empty()) stack_->Unread(back);
  }

  // Sends the sealed messages in order; what the socket would not take at once goes the
  // ordinary way, which waits for room.
  Task<void> Flush() {
    auto fd = socket_->NativeHandle();
    for (size_t at = 0; at < sealed_.size();) {
      Peer* p = sealed_[at].peer;
      size_t end = at;
      views_.clear();
      for (; end < sealed_.size() && sealed_[end].peer == p; ++end) views_.push_back(sealed_[end].message.Bytes());
      size_t sent = 0;
      if (fd && !socket_->Upstream()) {
        // A failure is the single writes' to report.
        sent = netio::SendDatagrams(fd.Get(), views_, &p->config.endpoint).value_or(0);
      }
      for (size_t i = sent; i < views_.size(); ++i) {
        auto w = co_await socket_->WriteTo(views_[i], p->config.endpoint);
        if (!w)
          log::Debugln("[WG]({}) write to {}: {}", config_.name, p->config.endpoint.String(), w.error().Message());
      }
      at = end;
    }
    sealed_.clear();
  }

  // Longest-prefix match over every peer's allowed IPs.
  Peer* Route(const netio::IPAddr& dst) {
    Peer* best = nullptr;
    int bestBits = -1;
    for (auto& p : peers_)
      for (const auto& pre : p->config.allowedIPs)
        if (pre.bits > bestBits && pre.Contains(dst)) {
          best = p.get();
          bestBits = pre.bits;
        }
    return best;
  }

  bool Usable(const Peer& p, Clock::time_point now) const {
    return p.current && now - p.current->Created() < wg::kRejectAfterTime &&
           p.current->Sent() < wg::kRejectAfterMessages;
  }

  // The packet is queued or sealed before any wait, so that a device that ends meanwhile
  // holds it where GiveBackUnsent finds it, or has sealed it.
  Task<void> SendData(Peer& p, buf::Buffer b) {
    const auto now = Clock::now();
    if (!Usable(p, now)) {
      if (p.queue.size() >= kQueueLimit) p.queue.pop_front();
      p.queue.push_back(std::move(b));
      co_await BeginHandshake(p);
      co_return;
    }
    const bool rekey =
        p.current->Initiator() && !p.handshaking &&
        (now - p.current->Created() >= wg::kRekeyAfterTime || p.current->Sent() >= wg::kRekeyAfterMessages);
    if (auto m = SealFrame(*p.current, b); !m.empty()) {
      Dress(p, m, wg::kTypeTransport);
      p.lastSent = now;
      sealed_.push_back({&p, std::move(b)});
    }
    if (rekey) co_await BeginHandshake(p);
  }

  // The transport message of a packet, sealed where it lies; the buffer is emptied when it
  // cannot be.
  std::span<std::byte> SealFrame(wg::Session& s, buf::Buffer& b) {
    const size_t len = b.Len(), prefix = Prefix(wg::kTypeTransport);
    if (!b.ExtendHeader(wg::Session::kHeadroom + prefix)) {
      b.Truncate(0);
      return {};
    }
    std::span<uint8_t> frame(reinterpret_cast<uint8_t*>(b.Bytes().data()) + prefix, b.Len() - prefix + b.FreeLen());
    auto total = s.Seal(frame, len);
    b.Truncate(total ? prefix + *total : 0);
    return b.Bytes();
  }

  Task<void> Seal(Peer& p, wg::Session& s, buf::Buffer b) {
    if (SealFrame(s, b).empty()) co_return;
    co_await Send(p, b.Bytes(), wg::kTypeTransport);
  }

  size_t Prefix(uint32_t type) const { return config_.amnezia ? config_.amnezia->Prefix(type) : 0; }

  // AmneziaWG: a random prefix and a type of its own before the message's MACs are made.
  // The WireGuard message after the prefix.
  std::span<uint8_t> Frame(std::span<std::byte> m, uint32_t type) {
    auto u = std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.data()), m.size());
    if (!config_.amnezia) return u;
    const auto& a = *config_.amnezia;
    const size_t prefix = a.Prefix(type);
    wg::RandomBytes(u.first(prefix));
    wg::WriteLE32(u, prefix, a.Range(type).Pick(rng_()));
    return u.subspan(prefix);
  }

  // AmneziaWG's prefix and type, or the reserved bytes.
  void Dress(Peer& p, std::span<std::byte> m, uint32_t type) {
    auto u = std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.data()), m.size());
    if (config_.amnezia) {
      Frame(m, type);
    } else if (auto r = p.config.reserved ? p.config.reserved : config_.reserved; r && u.size() > 3) {
      std::memcpy(u.data() + 1, r->data(), 3);
    }
  }

  // Dresses the message and sends it; framed: the handshake messages, whose MACs cover
  // AmneziaWG's frame already.
  Task<void> Send(Peer& p, std::span<std::byte> m, uint32_t type, bool framed = false) {
    if (!framed || !config_.amnezia) Dress(p, m, type);
    p.lastSent = Clock::now();
    auto w = co_await socket_->WriteTo(m, p.config.endpoint);
    if (!w) log::Debugln("[WG]({}) write to {}: {}", config_.name, p.config.endpoint.String(), w.error().Message());
  }

  Task<void> BeginHandshake(Peer& p) {
    if (p.handshaking) co_return;
    p.handshaking = true;
    p.handshakeStarted = Clock::now();
    co_await SendInitiation(p);
  }

  Task<void> SendInitiation(Peer& p) {
    const auto now = Clock::now();
    p.lastInitiation = now;
    if (config_.amnezia) co_await SendDecoys(p);
    std::vector<std::byte> m(Prefix(wg::kTypeInitiation) + wg::kInitiationSize);
    std::uniform_int_distribution<uint32_t> index;
    const uint32_t localIndex = index(rng_);
    auto body = std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.data()), m.size()).last(wg::kInitiationSize);
    p.initiator.Create(self_, p.config.publicKey, p.config.presharedKey, localIndex,
                       wg::Tai64n(std::chrono::system_clock::now()), body);
    Frame(m, wg::kTypeInitiation);
    p.jar->Stamp(body, now);
    pending_index_[localIndex] = &p;
    log::Debugln("[WG]({}) sending handshake initiation to {}", config_.name, p.config.endpoint.String());
    co_await Send(p, m, wg::kTypeInitiation, true);
  }

  // AmneziaWG: the special packets in order, then the junk datagrams, before an initiation.
  Task<void> SendDecoys(Peer& p) {
    const auto& a = *config_.amnezia;
    const auto unix = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (const auto& special : a.special) {
      auto packet = special.Render(special_sent_++, unix, wg::RandomBytes);
      (void)co_await socket_->WriteTo(std::as_writable_bytes(std::span(packet)), p.config.endpoint);
    }
    std::uniform_int_distribution<int> size(a.jmin, std::max(a.jmin, a.jmax));
    for (int i = 0; i < a.jc; ++i) {
      std::vector<std::byte> junk(static_cast<size_t>(size(rng_)));
      wg::RandomBytes({reinterpret_cast<uint8_t*>(junk.data()), junk.size()});
      (void)co_await socket_->WriteTo(junk, p.config.endpoint);
    }
  }

  // Tunnel -> stack. After each read, what a burst left in the socket comes in one system call,
  // and the packets of all of it go into the stack together, which acknowledges them once.
  Task<void> Incoming() {
    auto buffer = buf::Buffer::New(kReadSize);
    std::vector<std::span<std::byte>> batch;
    while (!closed_) {
      buffer.Reset();
      auto r = co_await socket_->ReadFrom(buffer.FreeBytes());
      if (!r) {
        if (closed_) break;
        // Nothing comes in any more: the whole device ends, so that the next dial starts another
        // rather than sending into a tunnel that no answer reaches.
        log::Errorln("[WG]({}) read packet: {}; the device stops", config_.name, r.error().Message());
        Close();
        break;
      }
      (void)buffer.Extend(r->n);
      batch.clear();
      co_await Dispatch(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.Bytes().data()), r->n), r->from, batch);
      if (auto fd = socket_->NativeHandle(); fd && !socket_->Upstream())
        for (const auto& d : waiting_.Take(fd.Get(), kBatch, true))
          co_await Dispatch({reinterpret_cast<uint8_t*>(d.bytes.data()), d.bytes.size()}, d.from, batch);
      if (!batch.empty()) stack_->WriteBatch(batch);
    }
  }

  // The message's kind and its WireGuard bytes (AmneziaWG's prefix stripped, its type still
  // in place for the MAC check), or 0.
  uint32_t Classify(std::span<uint8_t>& m) {
    if (config_.amnezia) return wg::Deobfuscate(*config_.amnezia, m);
    if (m.size() < 4) return 0;
    m[1] = m[2] = m[3] = 0;  // reserved bytes, which some servers fill
    return m[0];
  }

  // A transport message's packet joins the batch, which must outlive it.
  Task<void> Dispatch(std::span<uint8_t> m, const netio::Addr& from, std::vector<std::span<std::byte>>& batch) {
    const auto now = Clock::now();
    switch (Classify(m)) {
      case wg::kTypeResponse: {
        if (m.size() != wg::kResponseSize || !wg::CheckMac1(self_.publicKey, m)) co_return;
        wg::WriteLE32(m, 0, wg::kTypeResponse);
        auto it = pending_index_.find(wg::ReadLE32(m, 8));
        if (it == pending_index_.end()) co_return;
        Peer& p = *it->second;
        auto keys = p.initiator.Consume(self_, m);
        if (!keys) co_return;
        pending_index_.erase(it);
        Install(p, std::make_shared<wg::Session>(*keys, true, now));
        p.handshaking = false;
        p.lastReceived = now;
        p.config.endpoint = from;
        log::Debugln("[WG]({}) received handshake response from {}", config_.name, from.String());
        // Packets that waited go first; with none, a keepalive confirms the session.
        if (p.queue.empty()) co_await Keepalive(p);
        co_await SendQueued(p);
        co_return;
      }
      case wg::kTypeCookieReply: {
        if (m.size() != wg::kCookieReplySize) co_return;
        wg::WriteLE32(m, 0, wg::kTypeCookieReply);
        auto it = pending_index_.find(wg::ReadLE32(m, 4));
        if (it != pending_index_.end()) (void)it->second->jar->ConsumeReply(m, now);
        co_return;
      }
      case wg::kTypeTransport: {
        if (m.size() < wg::kMinTransportSize) co_return;
        auto it = sessions_.find(wg::ReadLE32(m, 4));
        if (it == sessions_.end()) co_return;
        auto [peer, weak] = it->second;
        auto session = weak.lock();
        if (!session) {
          sessions_.erase(it);
          co_return;
        }
        auto plain = session->Open(m, now);
        if (!plain) co_return;
        if (session == peer->next) co_await Promote(*peer);
        peer->lastReceived = now;
        peer->config.endpoint = from;
        if (plain->empty()) co_return;  // keepalive
        peer->lastDataReceived = now;
        auto bytes = std::as_writable_bytes(*plain);
        // Cryptokey routing: a peer may only send from addresses it is allowed.
        auto src = PacketAddress(bytes, true);
        if (!src || Route(*src) != peer) co_return;
        batch.push_back(bytes);
        co_return;
      }
      case wg::kTypeInitiation:
        co_await Answer(m, from, now);
        co_return;
      default:
        co_return;
    }
  }

  // A handshake the peer started (its session expired, or it has data for us first).
  Task<void> Answer(std::span<uint8_t> m, const netio::Addr& from, Clock::time_point now) {
    if (m.size() != wg::kInitiationSize || !wg::CheckMac1(self_.publicKey, m)) co_return;
    wg::WriteLE32(m, 0, wg::kTypeInitiation);
    auto in = wg::OpenInitiation(self_, m);
    if (!in) co_return;
    Peer* found = nullptr;
    for (auto& pp : peers_)
      if (pp->config.publicKey == in->peerPublic) found = pp.get();
    if (!found) co_return;
    Peer& p = *found;
    // TAI64N compares as bytes: an initiation no newer than the last one is a replay.
    if (p.lastInitiationTimestamp && in->timestamp <= *p.lastInitiationTimestamp) co_return;
    p.lastInitiationTimestamp = in->timestamp;

    std::vector<std::byte> out(Prefix(wg::kTypeResponse) + wg::kResponseSize);
    auto body = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()).last(wg::kResponseSize);
    std::uniform_int_distribution<uint32_t> index;
    uint32_t localIndex = index(rng_);
    while (sessions_.contains(localIndex) || pending_index_.contains(localIndex)) localIndex = index(rng_);
    const auto keys = wg::Respond(*in, p.config.presharedKey, localIndex, body);
    Frame(out, wg::kTypeResponse);
    p.jar->Stamp(body, now);

    if (p.next) sessions_.erase(p.next->Keys().localIndex);
    p.next = std::make_shared<wg::Session>(keys, false, now);
    sessions_[localIndex] = {&p, p.next};
    p.config.endpoint = from;
    p.lastReceived = now;
    log::Debugln("[WG]({}) answering the handshake initiation of {}", config_.name, from.String());
    co_await Send(p, out, wg::kTypeResponse, true);
  }

  // The peer's first message on the session we answered with: it becomes the one we send on.
  // The new session becomes the current one and the current one the previous; the session
  // before that leaves.
  void Rotate(Peer& p, std::shared_ptr<wg::Session> s) {
    if (p.previous) sessions_.erase(p.previous->Keys().localIndex);
    p.previous = std::move(p.current);
    p.current = std::move(s);
    std::erase_if(pending_index_, [&](const auto& e) { return e.second == &p; });
    ++handshakes_;
  }

  Task<void> Promote(Peer& p) {
    Rotate(p, std::move(p.next));
    p.next.reset();
    p.handshaking = false;
    co_await SendQueued(p);
  }

  // One at a time, so that those still waiting as the device ends stay in the queue.
  Task<void> SendQueued(Peer& p) {
    while (!p.queue.empty() && !closed_) {
      auto b = std::move(p.queue.front());
      p.queue.pop_front();
      co_await Seal(p, *p.current, std::move(b));
    }
  }

  void Install(Peer& p, std::shared_ptr<wg::Session> s) {
    Rotate(p, std::move(s));
    sessions_[p.current->Keys().localIndex] = {&p, p.current};
  }

  Task<void> Keepalive(Peer& p) {
    if (!Usable(p, Clock::now())) co_return;
    const size_t head = wg::Session::kHeadroom + Prefix(wg::kTypeTransport);
    auto b = buf::Buffer::New(head + wg::Session::kTailroom);
    if (!b.Reserve(head)) co_return;
    co_await Seal(p, *p.current, std::move(b));
  }

  Task<void> Tick() {
    while (!closed_) {
      ticker_.expires_after(std::chrono::milliseconds(500));
      boost::system::error_code ec;
      co_await ticker_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (closed_) break;
      const auto now = Clock::now();
      for (auto& pp : peers_) {
        Peer& p = *pp;
        if (p.handshaking) {
          if (now - p.handshakeStarted >= wg::kRekeyAttemptTime) {
            p.handshaking = false;
            p.queue.clear();
            log::Debugln("[WG]({}) handshake to {} did not complete after {} s", config_.name,
                         p.config.endpoint.String(), wg::kRekeyAttemptTime.count());
          } else if (now - p.lastInitiation >= wg::kRekeyTimeout) {
            co_await SendInitiation(p);
          }
        }
        if (p.config.persistentKeepalive > 0 && Usable(p, now) &&
            now - p.lastSent >= std::chrono::seconds(p.config.persistentKeepalive)) {
          co_await Keepalive(p);
        }
        // Data came and nothing went back for a while: tell the peer we are alive.
        if (Usable(p, now) && p.lastDataReceived > p.lastSent && now - p.lastDataReceived >= wg::kKeepaliveTimeout) {
          co_await Keepalive(p);
        }
        if (p.current && now - p.current->Created() >= 3 * wg::kRejectAfterTime) {
          sessions_.erase(p.current->Keys().localIndex);
          p.current.reset();
        }
      }
    }
  }

  const std::shared_ptr<DeviceControl> control_;
  std::atomic<bool>& closed_;
  std::atomic<int>& handshakes_;
  DeviceConfig config_;
  wg::Identity self_;
  std::shared_ptr<tun::netstack::Stack> stack_;
  netio::PacketConnPtr socket_;
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer ticker_;
  std::mt19937 rng_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::map<uint32_t, Peer*> pending_index_;
  std::map<uint32_t, std::pair<Peer*, std::weak_ptr<wg::Session>>> sessions_;
  std::shared_ptr<notify::Signal> read_abort_ = notify::Signal::Make();  // closed with the device
  LoopEndAction loop_end_;
  uint32_t special_sent_ = 0;                   // AmneziaWG's counter tag
  netio::WaitingDatagrams waiting_{kReadSize};  // the reader's
  struct Sealed {
    Peer* peer;
    buf::Buffer message;
  };
  std::vector<Sealed> sealed_;      // the writer's, until Flush
  std::vector<buf::Buffer> taken_;  // the writer's batch from the stack; emptied as each is handled
  std::vector<std::span<const std::byte>> views_;
};

void DeviceControl::Close() {
  std::lock_guard lock(mu);
  if (device) {
    device->Close();
  } else {
    closed.store(true);
  }
}

}  // namespace

std::shared_ptr<Device> Device::Start(DeviceConfig config, std::shared_ptr<tun::netstack::Stack> stack,
                                      netio::PacketConnPtr socket, boost::asio::any_io_executor ex) {
  auto d = std::make_shared<DeviceImpl>(std::move(config), std::move(stack), std::move(socket), std::move(ex));
  d->Run();
  return d->Control();
}

}  // namespace zelk::outbound::wireguard
