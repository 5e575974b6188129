/*
 * Takes the TUN inbound's TCP connections and UDP datagrams and passes them with metadata to the
 * tunnel, except DNS traffic to hijacked addresses, which goes to the DNS relay. A connection is
 * served by a coroutine that holds the handler; datagrams are handed over one by one, and
 * successive ones of a flow share a metadata record. For pings it only decides whether the echo is
 * faked.
 */
#include "kernel/listener/sing_tun/handler.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/dns/relay/relay.h"

namespace zelk::listener::sing_tun {
namespace asio = boost::asio;
namespace {

constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
constexpr auto kDnsAnswerTimeout = std::chrono::seconds(5);
constexpr size_t kDnsAnswerRoom = 2048;

bool Unspecified(const netio::IPAddr& a) { return a.is_unspecified(); }

// Starts at 1 because 0 marks an empty LastFlow, so a handler cannot match a cache not yet filled.
std::atomic<uint64_t> g_next_handler{1};

// One datagram from the device, as the tunnel takes it; replies go back through the device.
class TunPacket final : public api::UDPPacket {
 public:
  explicit TunPacket(tun::Datagram&& d) : d_(std::move(d)) {}
  std::span<const std::byte> Data() const override { return d_.buffer.Bytes(); }
  void Drop() override { d_.buffer.Release(); }
  netio::Addr LocalAddr() const override { return d_.source; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    auto r = d_.writer->WritePacket(b, addr);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

 private:
  tun::Datagram d_;
};

// Answers one hijacked query, in the query's own buffer when it has the room.
netio::Task<void> relayDnsPacket(tun::Datagram d) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDnsAnswerTimeout);
  buf::Buffer answer;
  std::span<std::byte> room;
  // With 3000 bytes free the answer goes into the query's own buffer without an allocation; with
  // 500 free it gets a new one.
  if (d.buffer.FreeLen() >= kDnsAnswerRoom) {
    room = d.buffer.FreeBytes().first(kDnsAnswerRoom);
  } else {
    answer = buf::Buffer::New(kDnsAnswerRoom);
    room = answer.FreeBytes().first(kDnsAnswerRoom);
  }
  // The query is read from `d`, which the coroutine owns, so its buffer and writer last across the
  // wait. The reply is written with the address the query was sent to.
  auto a = co_await dns::relay::relayDnsPacket(ctx, d.buffer.Bytes(), room, dns::relay::kMaxPacketReply);
  if (!a) co_return;  // not a DNS message: no answer
  (void)d.writer->WritePacket(a->bytes, d.destination);
}

netio::Task<void> relayDnsConn(netio::ConnPtr conn) {
  (void)co_await dns::relay::RelayDnsConn(Context::Background(), std::move(conn), kDnsReadTimeout);
}

}  // namespace

ListenerHandler::ListenerHandler(Options o) : o_(std::move(o)), id_(g_next_handler.fetch_add(1)) {}

// An entry matches by exact address and port; an unspecified one also matches every address at
// port 53, whatever port it names itself.
bool ListenerHandler::ShouldHijackDns(const netio::IPAddr& address, uint16_t port) const {
  for (const auto& e : o_.dnsAddrPorts) {
    if (e.Addr == address && e.Port == port) return true;
    if (Unspecified(e.Addr) && port == 53) return true;
  }
  return false;
}

// The copy goes through the constructor and so gets its own id, which keeps its cached flow
// records, with their other type, apart from this handler's.
std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(api::Type type) const {
  Options o = o_;
  o.type = type;
  return std::make_shared<ListenerHandler>(std::move(o));
}

api::MetadataPtr ListenerHandler::MetadataOf(api::NetWork network, const netio::Addr& source,
                                             const netio::Addr& destination, const netio::Addr& in) const {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = network;
  m->Type = o_.type;
  m->RawSrcAddr = source;
  m->RawDstAddr = destination;
  inbound::WithSrcAddr(source)(*m);
  inbound::WithDstAddr(destination)(*m);
  // flowMetadata passes an empty address for datagrams, so this step is skipped for them.
  if (in.ip) inbound::WithInAddr(in)(*m);
  inbound::ApplyAdditions(*m, o_.additions);
  return m;
}

// Not a coroutine itself: shared_from_this runs at the call, and the reference given to Serve
// keeps the handler alive until the connection has been served.
netio::Task<void> ListenerHandler::NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination) {
  return Serve(shared_from_this(), std::move(conn), std::move(source), std::move(destination));
}

netio::Task<void> ListenerHandler::Serve(std::shared_ptr<ListenerHandler> self, netio::ConnPtr conn, netio::Addr source,
                                         netio::Addr destination) {
  if (destination.ip && self->ShouldHijackDns(*destination.ip, destination.port)) {
    log::Debugln("[DNS] hijack tcp:{}", destination.String());
    co_await relayDnsConn(std::move(conn));
    co_return;
  }
  auto m = self->MetadataOf(api::NetWork::TCP, source, destination, conn->LocalAddr());
  co_await self->o_.tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

void ListenerHandler::NewPacket(tun::Datagram d) {
  if (d.destination.ip && ShouldHijackDns(*d.destination.ip, d.destination.port)) {
    log::Debugln("[DNS] hijack udp:{} from {}", d.destination.String(), d.source.String());
    // The query is answered on a strand of its own, so the thread delivering datagrams does not
    // wait for the answer.
    asio::co_spawn(NewStrandOf(o_.executor), relayDnsPacket(std::move(d)), asio::detached);
    return;
  }
  auto m = flowMetadata(d.source, d.destination);
  o_.tunnel->HandleUDPPacket(std::make_shared<TunPacket>(std::move(d)), std::move(m));
}

api::MetadataPtr ListenerHandler::flowMetadata(const netio::Addr& source, const netio::Addr& destination) const {
  // A flow's datagrams come one after another from one reading thread, and the tunnel only
  // reads their record: they share the one built for the flow's first, instead of a record
  // built (and freed on the sending thread) per datagram.
  struct LastFlow {
    uint64_t handler = 0;
    netio::Addr source, destination;
    api::MetadataPtr metadata;
  };
  thread_local LastFlow last;
  // Only a thread's last flow is remembered: datagrams from one source to B, B, C and B build
  // three records. The id is compared rather than the handler's address, which a later handler
  // could reuse.
  if (last.handler != id_ || last.source != source || last.destination != destination) {
    last.metadata = MetadataOf(api::NetWork::UDP, source, destination, {});
    last.handler = id_;
    last.source = source;
    last.destination = destination;
  }
  return last.metadata;
}

// True for addresses inside the TUN's own prefixes and for fake IPs, which stand for no real host
// that could be pinged.
bool ListenerHandler::skipPingForwardingByAddr(const netio::IPAddr& address) const {
  for (const auto* list : {&o_.inet4Address, &o_.inet6Address})
    for (const auto& p : *list)
      if (p.Contains(address)) return true;
  return resolver::IsFakeIP(address);
}

// True means a faked echo, false a dropped one.
bool ListenerHandler::AnswerPing(const netio::IPAddr& source, const netio::IPAddr& destination) {
  if (o_.disableICMPForwarding || skipPingForwardingByAddr(destination)) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", "icmp", source.to_string(), destination.to_string());
    return true;
  }
  // Direct ping forwarding is not built: the echo is dropped rather than faked.
  log::Warnln("[ICMP] failed to connect to {}", destination.to_string());
  return false;
}

}  // namespace zelk::listener::sing_tun
