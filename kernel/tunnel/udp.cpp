// UDP handling: datagrams are spread over a fixed set of worker queues by source, each source
// gets a NAT entry with one outbound packet connection, and replies flow back to the client
// until the entry has been idle for 60 s.

#include <map>
#include <shared_mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/api/sniffer/sniffer.h"
#include "kernel/common/log/log.h"
#include "kernel/common/utils/text.h"
#include "kernel/common/xsync/map.h"
#include "kernel/component/nat/table.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

namespace {

netio::Addr UDPAddrOf(const netio::IPAddr& ip, uint16_t port) {
  return netio::Addr::FromIP("udp", api::Unmap(ip), port);
}

bool IsUDPNetwork(const netio::Addr& a) { return a.network.rfind("udp", 0) == 0; }

std::string AddrKind(const netio::Addr& a) {
  if (a.network.empty() && !a.IsValid()) return "none";
  if (a.IsFqdn()) return a.network + " domain address";
  return a.network + " address";
}

// What a datagram's destination is known by for the mapping: its host name, else its address
// (built per datagram, so without text).
struct OriginKey {
  std::string host;
  std::optional<netio::IPAddr> ip;
  bool operator<(const OriginKey& o) const { return std::tie(host, ip) < std::tie(o.host, o.ip); }
};

OriginKey OriginOf(const api::Metadata& m) {
  if (!m.Host.empty()) return {m.Host, std::nullopt};
  return {std::string(), m.DstIP};
}

}  // namespace

// The sender of one NAT entry: its queue of datagrams waiting for the outbound, and the
// mapping between the destinations as the client addressed them and the addresses the
// datagrams were really sent to (so replies seem to come from where the client sent).
class Tunnel::packetSender final : public api::PacketSender, public std::enable_shared_from_this<packetSender> {
 public:
  explicit packetSender(Tunnel* tunnel) : tunnel_(tunnel), ch_(kSenderQueueSize) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  void Send(api::PacketAdapterPtr packet) override {
    if (!packet) return;
    if (ctx_.Done() || !ch_.TrySend(packet)) packet->Drop();
  }

  netio::Task<void> Process(api::PacketConnPtr conn, api::WriteBackProxyPtr writeBack) override {
    std::vector<api::PacketAdapterPtr> burst;
    burst.reserve(kSendBurst);
    for (;;) {
      auto packet = co_await ch_.Receive();
      if (!packet) co_return;
      burst.push_back(std::move(*packet));
      ch_.TakeWaiting(burst, kSendBurst - 1);
      if (writeBack) writeBack->UpdateWriteBack(burst.back());
      co_await processBurst(*conn, burst);
    }
  }

  void AddMapping(const api::Metadata& origin, const api::Metadata& target) override {
    if (!target.DstIP) return;
    std::unique_lock lock(mapping_mutex_);
    origin_to_target_.try_emplace(OriginOf(origin), *target.DstIP);
    if (origin.DstIP) target_to_origin_.try_emplace(api::Unmap(*target.DstIP), *origin.DstIP);
  }

  netio::Addr RestoreReadFrom(const netio::Addr& from) override {
    if (!from.ip) return from;
    std::shared_lock lock(mapping_mutex_);
    auto it = target_to_origin_.find(api::Unmap(*from.ip));
    if (it == target_to_origin_.end()) return from;
    netio::Addr out = from;
    out.ip = it->second;
    return out;
  }

  void Close() override {
    cancel_();
    for (auto& p : ch_.Close()) p->Drop();
  }

  Result<void> DoSniff(api::Metadata&) override { return {}; }

 private:
  std::optional<netio::IPAddr> targetFor(const OriginKey& origin) {
    std::shared_lock lock(mapping_mutex_);
    auto it = origin_to_target_.find(origin);
    if (it == origin_to_target_.end()) return std::nullopt;
    return it->second;
  }

  // Sends the datagrams that waited together, in order: each run to one destination in one
  // batch write, and the read deadline moved once; drops them all.
  netio::Task<void> processBurst(api::PacketConn& conn, std::vector<api::PacketAdapterPtr>& burst) {
    struct DropOnExit {
      std::vector<api::PacketAdapterPtr>& burst;
      ~DropOnExit() {
        for (auto& p : burst) p->Drop();
        burst.clear();
      }
    } drop{burst};
    std::optional<netio::Addr> runTo;
    bool sent = false;
    for (auto& packet : burst) {
      auto to = co_await destinationOf(conn, *packet);
      if (!to) continue;
      if (runTo && *runTo != *to) sent |= co_await sendRun(conn, *runTo);
      runTo = std::move(to);
      run_.push_back(packet->Data());
    }
    if (runTo) sent |= co_await sendRun(conn, *runTo);
    if (sent) (void)conn.SetReadDeadline(Clock::now() + kUDPTimeout);
  }

  netio::Task<bool> sendRun(api::PacketConn& conn, const netio::Addr& to) {
    auto n = co_await conn.WriteBatchTo(run_, to);
    run_.clear();
    co_return n.has_value() && *n > 0;
  }

  // Where the datagram goes: the address its destination was first sent to, else the
  // destination checked and resolved now; nothing when it is to be dropped.
  netio::Task<std::optional<netio::Addr>> destinationOf(api::PacketConn& conn, const api::PacketAdapter& packet) {
    auto metadata = packet.Metadata();
    if (auto target = targetFor(OriginOf(*metadata))) co_return UDPAddrOf(*target, metadata->DstPort);
    // Each new destination of the flow is checked here once (a known flow's datagrams skip
    // the check at the tunnel's entrance): a fake address whose record is gone is dropped.
    auto md = metadata->Clone();
    if (auto r = tunnel_->preHandleMetadata(*md); !r) {
      log::Debugln("[Metadata PreHandle] error: {}", r.error().Message());
      co_return std::nullopt;
    }
    md = md->Pure();
    if (!md->Host.empty()) {
      if (auto r = co_await conn.ResolveUDP(ctx_, md); !r) {
        log::Warnln("[UDP] Resolve Ip error: {}", r.error().Message());
        co_return std::nullopt;
      }
    }
    if (!md->DstIP) {
      log::Warnln("[UDP] Destination ip not valid: {}", MetadataRecord(*md));
      co_return std::nullopt;
    }
    AddMapping(*metadata, *md);
    co_return UDPAddrOf(*md->DstIP, md->DstPort);
  }

  // At most this many queued datagrams leave in one turn of the sender.
  static constexpr size_t kSendBurst = 64;

  Tunnel* tunnel_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<api::PacketAdapterPtr> ch_;
  std::shared_mutex mapping_mutex_;
  std::map<OriginKey, netio::IPAddr> origin_to_target_;
  std::map<netio::IPAddr, netio::IPAddr> target_to_origin_;
  std::vector<std::span<const std::byte>> run_;  // the run being gathered, owned by Process
};

void Tunnel::initUDP() {
  auto ex = executor();
  if (!ex) {
    log::Warnln("[UDP] no executor installed, datagrams are dropped");
    return;
  }
  const size_t n = udpWorkerCount(xsync::Parallelism());
  udp_queues_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto q = std::make_shared<UDPQueue>(kUDPQueueSize);
    udp_queues_.push_back(q);
    boost::asio::co_spawn(boost::asio::make_strand(*ex), udpWorker(q), boost::asio::detached);
  }
}

void Tunnel::HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr metadata) {
  if (!packet) return;
  std::call_once(udp_once_, [this] { initUDP(); });
  if (!metadata) metadata = std::make_shared<api::Metadata>();
  auto adapter = api::NewPacketAdapter(std::move(packet), std::move(metadata));
  if (udp_queues_.empty()) {
    adapter->Drop();
    return;
  }
  auto& q = udp_queues_[utils::MapHash(adapter->Key()) % udp_queues_.size()];
  // A datagram of a known flow goes to the flow's sender from here, without the worker's
  // hop, unless older datagrams of its source still wait in the worker's queue or in its hands.
  if (q->pending.load(std::memory_order_acquire) == 0 && sendToKnownFlow(adapter, true)) return;
  q->pending.fetch_add(1, std::memory_order_acq_rel);
  if (!q->items.TrySend(adapter)) {
    q->pending.fetch_sub(1, std::memory_order_acq_rel);
    adapter->Drop();
  }
}

bool Tunnel::admitUDP(api::PacketAdapterPtr& packet) {
  const auto& metadata = *packet->Metadata();
  if (!isHandle(metadata.Type)) return false;
  if (!metadata.Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataRecord(metadata));
    return false;
  }
  // The inbound's record may be shared by the flow's other datagrams (and read on other
  // threads): a datagram whose record needs fixing gets a fixed copy instead.
  if (auto fixed = fixedCopy(metadata)) packet = api::NewPacketAdapter(packet, std::move(fixed));
  return true;
}

bool Tunnel::sendToKnownFlow(api::PacketAdapterPtr& packet, bool plainOnly) {
  auto sender = nat_table_->Get(packet->Key());
  if (!sender) return false;
  // A sniffing sender reads each datagram it is given: that work stays off the reading thread.
  if (plainOnly && !dynamic_cast<packetSender*>(sender.get())) return false;
  if (admitUDP(packet)) {
    sender->Send(std::move(packet));
  } else {
    packet->Drop();
  }
  return true;
}

netio::Task<void> Tunnel::udpWorker(std::shared_ptr<UDPQueue> queue) {
  for (;;) {
    auto packet = co_await queue->items.Receive();
    if (!packet) co_return;
    if (udp_worker_hook_) udp_worker_hook_(**packet);
    handleUDPConn(std::move(*packet));
    queue->pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void Tunnel::handleUDPConn(api::PacketAdapterPtr packet) {
  // The flow was routed by its first datagram.
  if (sendToKnownFlow(packet, false)) return;
  if (!admitUDP(packet)) {
    packet->Drop();
    return;
  }
  auto metadata = packet->Metadata();
  {
    auto copy = metadata->Clone();
    if (auto r = preHandleMetadata(*copy); !r) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: {}", r.error().Message());
      return;
    }
  }

  const std::string key = packet->Key();
  auto sniffer = sniffing_.load() ? sniffer_.Load() : nullptr;
  bool sniffing = false;
  auto [sender, loaded] = nat_table_->GetOrCreate(key, [&]() -> api::PacketSenderPtr {
    api::PacketSenderPtr s = std::make_shared<packetSender>(this);
    if (sniffer && sniffer->Enable()) {
      // The sniffer writes the host it finds into the first datagram's record: its own copy.
      packet = api::NewPacketAdapter(packet, packet->Metadata()->Clone());
      if (auto wrapped = sniffer->UDPSniff(packet, s)) {
        s = std::move(wrapped);
        sniffing = true;
      }
    }
    // A plain sender gets the first datagram before the flow is in the table: the flow's next
    // may reach it from the reading thread as soon as it is, and must not pass the first. A
    // sniffing one reads what it is sent, which stays out of the table's lock: only this
    // worker hands it datagrams, so the first is still first.
    if (!sniffing) s->Send(packet);
    return s;
  });
  if (!sender) {
    packet->Drop();
    return;
  }
  if (loaded) {
    sender->Send(std::move(packet));
    return;
  }
  if (sniffing) sender->Send(packet);
  auto ex = executor();
  if (!ex) {
    sender->Close();  // drops the first datagram with the queue
    nat_table_->Delete(key);
    return;
  }
  boost::asio::co_spawn(boost::asio::make_strand(*ex), udpEntry(std::move(packet), sender, key), boost::asio::detached);
}

netio::Task<void> Tunnel::udpEntry(api::PacketAdapterPtr first, api::PacketSenderPtr sender, std::string key) {
  auto self = weak_from_this().lock();  // kept alive for the entry's life when shared
  bool ok = false;
  struct FailOnExit {
    bool& ok;
    api::PacketSenderPtr& sender;
    std::string& key;
    api::NatTablePtr table;
    ~FailOnExit() {
      if (ok) return;
      sender->Close();
      table->Delete(key);
    }
  } failOnExit{ok, sender, key, nat_table_};

  auto metadata = first->Metadata()->Clone();
  if (auto* waiter = dynamic_cast<api::sniffer::SniffWaiter*>(sender.get())) {
    co_await waiter->WaitSniff();
  }
  if (auto r = sender->DoSniff(*metadata); !r) {
    log::Warnln("[UDP] DoSniff error: {}", r.error().Message());
    co_return;
  }
  (void)preHandleMetadata(*metadata);
  auto selected = co_await resolveMetadata(metadata);
  if (!selected) {
    log::Warnln("[UDP] Parse metadata failed: {}", selected.error().Message());
    co_return;
  }
  const api::ProxyPtr proxy = selected->Proxy;
  const api::RulePtr rule = selected->Rule;
  api::MetadataPtr dialMetadata = metadata->Pure();

  auto timeout = WithTimeout(Context::Background(), kDialTimeout);
  const Context ctx = timeout.first;
  const CancelFunc cancel = std::move(timeout.second);
  auto attempt = [proxy, dialMetadata](Context c) { return proxy->ListenPacketContext(std::move(c), dialMetadata); };
  auto onFailure = [this, metadata, rule, proxy](const Error& err) { logMetadataErr(*metadata, rule, *proxy, err); };
  auto pc = co_await retry<api::PacketConnPtr>(ctx, attempt, onFailure, GetRetryPolicy());
  if (!pc || !*pc) {
    cancel();
    co_return;
  }
  logMetadata(*metadata, rule, **pc);
  api::PacketConnPtr tracker = statistic::NewUDPTracker(*pc, Manager(), metadata, rule, 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dialMetadata);
  auto writeBack = nat::NewWriteBackProxy(first);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex,
                        handleUDPToLocal(writeBack, tracker, sender, key, first->LocalAddr().String(),
                                         dialMetadata->DstIP, dialMetadata->DstPort),
                        boost::asio::detached);
  ok = true;
  cancel();
  co_await sender->Process(tracker, writeBack);
}

netio::Task<void> Tunnel::handleUDPToLocal(api::WriteBackProxyPtr writeBack, api::PacketConnPtr conn,
                                           api::PacketSenderPtr sender, std::string key, std::string client,
                                           api::IP fallbackIP, uint16_t fallbackPort) {
  auto self = weak_from_this().lock();
  std::optional<netio::Addr> fallback;
  if (fallbackIP) fallback = UDPAddrOf(*fallbackIP, fallbackPort);
  const std::string fallbackText = fallback ? fallback->String() : std::string("<nil>");
  for (;;) {
    (void)conn->SetReadDeadline(Clock::now() + kUDPTimeout);
    auto r = co_await conn->WaitReadFrom();
    if (!r) break;
    netio::Addr from = r->From;
    if (!(IsUDPNetwork(from) && from.ip)) {
      if (IsUDPNetwork(from) && !from.IsValid()) {
        log::Warnln(
            "server return a nil *net.UDPAddr, force replace to ({}), this may be caused by a "
            "wrongly implemented server",
            fallbackText);
      } else {
        log::Warnln(
            "server return a [{}]({}) which isn't a *net.UDPAddr, force replace to ({}), this "
            "may be caused by a wrongly implemented server",
            AddrKind(from), from.String(), fallbackText);
      }
      if (!fallback) continue;  // nowhere to say the reply came from: drop it
      from = *fallback;
    }
    netio::Addr restored = sender->RestoreReadFrom(UDPAddrOf(*from.ip, from.port));
    netio::Addr source = UDPAddrOf(restored.ip ? *restored.ip : *from.ip, from.port);
    auto written = co_await writeBack->WriteBack(r->Data.Bytes(), source);
    r->Data = buf::Buffer();  // released before the next wait
    if (!written) break;
  }

  sender->Close();
  (void)conn->Close();
  nat_table_->RangeForLocalConn(key, [&](const std::string& lkey, const netio::PacketConnPtr& local) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", client, lkey);
    if (local) (void)local->Close();
    return true;
  });
  nat_table_->Delete(key);
}

}  // namespace zelk::tunnel
