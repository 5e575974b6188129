/*
 * Carries IP packets over Ethernet frames in both directions and keeps the table of next-hop MACs
 * this needs. WritePacket validates a destination, derives the MAC at once for multicast and
 * broadcast, and otherwise looks in neighbours_ or parks the packet in pending_ and asks.
 * HandleFrame learns senders from incoming traffic, which releases parked packets, and passes on
 * what the stack should see. Run repeats unanswered questions and expires old entries. These three
 * collect frames in a local vector under mu_ and call Send after unlocking. Apply has to succeed
 * before packets or frames are accepted.
 */
#include "kernel/adapter/outbound/zerotiernode/ip_link.h"

#include <cstring>

#include "kernel/api/metadata.h"
#include "kernel/common/net/notify/notify.h"

namespace zelk::outbound::zerotier {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800, kEtherARP = 0x0806, kEtherIPv6 = 0x86dd;
constexpr MAC kBroadcastMAC = 0xffffffffffffULL;
constexpr uint8_t kProtoIGMP = 2, kProtoICMPv6 = 58, kHopByHop = 0;
// ICMPv6 types (RFC 4443, 4861, 2710, 3810).
constexpr uint8_t kMLDQuery = 130, kMLDReport = 131, kMLDDone = 132, kMLDv2Report = 143;
constexpr uint8_t kRouterSolicit = 133, kRouterAdvert = 134, kNeighbourSolicit = 135, kNeighbourAdvert = 136,
                  kRedirect = 137;
constexpr uint8_t kOptSourceLL = 1, kOptTargetLL = 2;
constexpr size_t kIPv4Header = 20, kIPv6Header = 40, kARPLength = 28;
// Bounds the memory one silent hop can hold: the 33rd packet waiting for it is refused.
constexpr size_t kPendingPerHop = 32;
// The first question counts too, so a hop is dropped on the first tick at least one interval after
// its third.
constexpr int kMaxAsks = 3;
constexpr auto kAskInterval = std::chrono::seconds(1);
constexpr auto kNeighbourLifetime = std::chrono::minutes(5);

uint8_t U8(std::span<const std::byte> p, size_t at) { return static_cast<uint8_t>(p[at]); }
// Network byte order: bytes 08 06 read as 0x0806. Indexing a span is unchecked, so callers compare
// sizes before using these readers.
uint16_t U16(std::span<const std::byte> p, size_t at) { return static_cast<uint16_t>(U8(p, at) << 8 | U8(p, at + 1)); }
void Put16(std::vector<std::byte>& v, uint16_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}
void PutMAC(std::vector<std::byte>& v, MAC m) {
  // A MAC sits in the low 48 bits of the integer, first octet highest, so the shifts run from 40
  // down to 0.
  for (int i = 5; i >= 0; --i) v.push_back(std::byte((m >> (8 * i)) & 0xff));
}
MAC ReadMAC(std::span<const std::byte> p, size_t at) {
  MAC m = 0;
  for (size_t i = 0; i < 6; ++i) m = m << 8 | U8(p, at + i);
  return m;
}
void PutIP(std::vector<std::byte>& v, const netio::IPAddr& ip) {
  if (ip.is_v4()) {
    for (auto b : ip.to_v4().to_bytes()) v.push_back(std::byte(b));
  } else {
    for (auto b : ip.to_v6().to_bytes()) v.push_back(std::byte(b));
  }
}
netio::IPAddr ReadIPv4(std::span<const std::byte> p, size_t at) {
  boost::asio::ip::address_v4::bytes_type b;
  for (size_t i = 0; i < 4; ++i) b[i] = U8(p, at + i);
  return boost::asio::ip::address_v4(b);
}
netio::IPAddr ReadIPv6(std::span<const std::byte> p, size_t at) {
  boost::asio::ip::address_v6::bytes_type b;
  for (size_t i = 0; i < 16; ++i) b[i] = U8(p, at + i);
  return boost::asio::ip::address_v6(b);
}
bool IsMulticast(const netio::IPAddr& ip) { return ip.is_multicast(); }

// RFC 1112 and RFC 2464: the group's low bits under a fixed prefix.
MAC MulticastMAC(const netio::IPAddr& ip) {
  if (ip.is_v4()) return 0x01005e000000ULL | (ip.to_v4().to_uint() & 0x7fffff);
  const auto b = ip.to_v6().to_bytes();
  // Each byte is widened before the shift, because 0x80 or more shifted left by 24 would reach the
  // sign bit of an int.
  return 0x333300000000ULL | (MAC(b[12]) << 24) | (MAC(b[13]) << 16) | (MAC(b[14]) << 8) | MAC(b[15]);
}

// ff02::1:ffXX:XXXX (RFC 4291).
netio::IPAddr SolicitedNode(const netio::IPAddr& ip) {
  auto b = ip.to_v6().to_bytes();
  // Keeps the last 24 bits of the address: fd00:1::1 gives ff02::1:ff00:1, which MulticastMAC
  // turns into 33:33:ff:00:00:01.
  boost::asio::ip::address_v6::bytes_type s{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, b[13], b[14], b[15]};
  return boost::asio::ip::address_v6(s);
}

// The ICMPv6 checksum over the pseudo header and the message (RFC 4443 section 2.3).
uint16_t ICMPv6Checksum(const netio::IPAddr& src, const netio::IPAddr& dst, std::span<const std::byte> msg) {
  uint32_t sum = 0;
  auto add = [&](std::span<const std::byte> b) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += U16(b, i);
    // An odd last byte counts as the high half of a word padded with zero.
    if (b.size() % 2) sum += static_cast<uint32_t>(U8(b, b.size() - 1)) << 8;
  };
  std::vector<std::byte> pseudo;
  PutIP(pseudo, src);
  PutIP(pseudo, dst);
  const uint32_t len = static_cast<uint32_t>(msg.size());
  // The pseudo header holds the length as 32 bits, then three zero bytes and the next header, here
  // written as 16-bit words.
  Put16(pseudo, static_cast<uint16_t>(len >> 16));
  Put16(pseudo, static_cast<uint16_t>(len));
  Put16(pseudo, 0);
  Put16(pseudo, kProtoICMPv6);
  add(pseudo);
  add(msg);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv6 packet carrying one ICMPv6 message whose checksum is filled in here.
std::vector<std::byte> ICMPv6Packet(const netio::IPAddr& src, const netio::IPAddr& dst, std::vector<std::byte> msg) {
  // The checksum field, bytes 2 and 3, must still be zero here, or its old value would enter the
  // sum. NeighbourMessage leaves it so.
  const uint16_t sum = ICMPv6Checksum(src, dst, msg);
  msg[2] = std::byte(sum >> 8);
  msg[3] = std::byte(sum & 0xff);
  std::vector<std::byte> p;
  p.reserve(kIPv6Header + msg.size());
  Put16(p, 0x6000);
  Put16(p, 0);
  // The payload length leaves out the fixed 40-byte header.
  Put16(p, static_cast<uint16_t>(msg.size()));
  p.push_back(std::byte(kProtoICMPv6));
  p.push_back(std::byte(255));  // neighbour discovery requires the hop limit 255
  PutIP(p, src);
  PutIP(p, dst);
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

// A neighbour message: type, flags word, target, and one link-layer address option.
std::vector<std::byte> NeighbourMessage(uint8_t type, uint32_t flags, const netio::IPAddr& target, uint8_t option,
                                        MAC mac) {
  std::vector<std::byte> m{std::byte(type), std::byte(0), std::byte(0), std::byte(0)};
  // With an IPv6 target the message is 4 + 4 + 16 + 8 = 32 bytes, so the finished packet has 72.
  for (int i = 3; i >= 0; --i) m.push_back(std::byte((flags >> (8 * i)) & 0xff));
  PutIP(m, target);
  m.push_back(std::byte(option));
  m.push_back(std::byte(1));  // length in units of 8 bytes
  PutMAC(m, mac);
  return m;
}

// Both protocol addresses must be IPv4, since PutIP would write 16 bytes for IPv6 and break the
// fixed 28-byte layout. Operation 1 asks, with a zero target MAC, and 2 answers.
std::vector<std::byte> ARPMessage(uint16_t op, MAC sha, const netio::IPAddr& spa, MAC tha, const netio::IPAddr& tpa) {
  std::vector<std::byte> a;
  a.reserve(kARPLength);
  Put16(a, 1);  // Ethernet
  Put16(a, kEtherIPv4);
  a.push_back(std::byte(6));
  a.push_back(std::byte(4));
  Put16(a, op);
  PutMAC(a, sha);
  PutIP(a, spa);
  PutMAC(a, tha);
  PutIP(a, tpa);
  return a;
}

}  // namespace

// The MAC is computed from the member sender_, because the parameter has been moved from by then.
// This relies on sender_ being declared before mac_ in the class, and on a non-null sender.
IPLink::IPLink(uint64_t networkID, std::shared_ptr<FrameSender> sender, std::function<TimePoint()> now)
    : network_id_(networkID),
      sender_(std::move(sender)),
      now_(std::move(now)),
      mac_(MACFor(networkID, sender_->Address())) {}

// Both checks come before the assignment, so a refused configuration leaves the previous one in
// force. A new one replaces it whole, while neighbours_ and pending_ carry over.
Result<void> IPLink::Apply(const NetworkConfig& config) {
  if (config.networkID != network_id_)
    return Failf("ZeroTier network configuration is for {:016x}, want {:016x}", config.networkID, network_id_);
  if (config.addresses.empty()) return Fail(Error("ZeroTier controller assigned no managed addresses"));
  std::lock_guard lock(mu_);
  config_ = config;
  return {};
}

size_t IPLink::Neighbours() const {
  std::lock_guard lock(mu_);
  return neighbours_.size();
}

// Dereferences config_, so the caller holds mu_ and has made sure a configuration is set. The same
// goes for OwnAddressFor, IsBroadcastLocked and NextHopLocked.
bool IPLink::IsOwnAddress(const netio::IPAddr& ip) const {
  for (const auto& p : config_->addresses)
    if (p.addr == ip) return true;
  return false;
}

std::optional<netio::IPAddr> IPLink::OwnAddressFor(const netio::IPAddr& peer) const {
  std::optional<netio::IPAddr> any;
  for (const auto& p : config_->addresses) {
    if (p.addr.is_v4() != peer.is_v4()) continue;
    if (p.Contains(peer)) return p.addr;
    if (!any) any = p.addr;
  }
  return any;
}

bool IPLink::IsBroadcastLocked(const netio::IPAddr& ip) const {
  if (!ip.is_v4()) return false;
  const uint32_t v = ip.to_v4().to_uint();
  if (v == 0xffffffffU) return true;
  for (const auto& p : config_->addresses) {
    // Prefixes of 31 and 32 bits have no broadcast address of their own.
    if (!p.addr.is_v4() || p.bits >= 31) continue;
    const uint32_t host = p.bits == 0 ? 0xffffffffU : (0xffffffffU >> p.bits);
    if ((p.addr.to_v4().to_uint() | host) == v) return true;
  }
  return false;
}

Result<void> IPLink::ValidateDestination(const netio::IPAddr& raw) const {
  std::lock_guard lock(mu_);
  return ValidateLocked(raw);
}

Result<void> IPLink::ValidateLocked(const netio::IPAddr& raw) const {
  const netio::IPAddr ip = api::Unmap(raw);
  if (!config_) return Fail(Error("ZeroTier IP link has no network configuration"));
  if (ip.is_unspecified()) return Failf("invalid ZeroTier destination {}", ip.to_string());
  const bool multicast = IsMulticast(ip), broadcast = IsBroadcastLocked(ip);
  if (multicast && config_->multicastLimit == 0)
    return Failf("ZeroTier network {:016x} does not allow multicast to {}", network_id_, ip.to_string());
  if (broadcast && !config_->broadcast)
    return Failf("ZeroTier network {:016x} does not allow broadcast to {}", network_id_, ip.to_string());
  // Multicast and broadcast skip the route check but still need a managed address of their family
  // below.
  if (!multicast && !broadcast) {
    bool routed = false;
    for (const auto& r : config_->routes) routed = routed || r.target.Contains(ip);
    if (!routed) return Failf("destination {} is outside ZeroTier managed routes", ip.to_string());
  }
  if (!OwnAddressFor(ip))
    return Failf("ZeroTier network has no managed {} address for {}", ip.is_v4() ? "IPv4" : "IPv6", ip.to_string());
  return {};
}

// The longest matching prefix wins, and the earlier route wins a tie. A route without a usable via
// is on-link, so the destination is its own next hop.
netio::IPAddr IPLink::NextHopLocked(const netio::IPAddr& dst) const {
  const Route* best = nullptr;
  for (const auto& r : config_->routes)
    if (r.target.Contains(dst) && (!best || r.target.bits > best->target.bits)) best = &r;
  if (best && best->via && !best->via->is_unspecified()) return api::Unmap(*best->via);
  return dst;
}

std::optional<IPLink::OutFrame> IPLink::AskLocked(const netio::IPAddr& hop) {
  auto own = OwnAddressFor(hop);
  if (!own) return std::nullopt;
  // Creates the entry if there is none. Run passes a key that already exists, so nothing is
  // inserted while it iterates.
  auto& pending = pending_[hop];
  pending.lastAsk = now_();
  ++pending.asks;
  if (hop.is_v4()) return OutFrame{kBroadcastMAC, kEtherARP, ARPMessage(1, mac_, *own, 0, hop)};
  // A solicitation goes to the target's solicited-node group, so it reaches the hosts that joined
  // that group instead of a broadcast address.
  const auto group = SolicitedNode(hop);
  return OutFrame{MulticastMAC(group), kEtherIPv6,
                  ICMPv6Packet(*own, group, NeighbourMessage(kNeighbourSolicit, 0, hop, kOptSourceLL, mac_))};
}

Result<void> IPLink::WritePacket(std::span<const std::byte> packet) {
  std::vector<OutFrame> out;
  {
    std::lock_guard lock(mu_);
    if (!config_) return Fail(Error("ZeroTier IP link has no network configuration"));
    const size_t mtu = config_->mtu;
    // An MTU of 0 in the configuration means no limit.
    if (mtu != 0 && packet.size() > mtu)
      return Failf("IP packet of {} bytes exceeds the ZeroTier MTU {}", packet.size(), mtu);
    if (packet.empty()) return Fail(Error("invalid IP packet"));
    const int version = U8(packet, 0) >> 4;
    netio::IPAddr dst;
    uint16_t type = 0;
    // The length is checked against the fixed header first, because the destination is read at
    // offset 16 for IPv4 and 24 for IPv6.
    if (version == 4 && packet.size() >= kIPv4Header) {
      dst = ReadIPv4(packet, 16);
      type = kEtherIPv4;
    } else if (version == 6 && packet.size() >= kIPv6Header) {
      dst = ReadIPv6(packet, 24);
      type = kEtherIPv6;
    } else {
      return Fail(Error("invalid IP packet"));
    }
    if (auto v = ValidateLocked(dst); !v) return v;
    // The caller's span may not outlive this call, while a held packet has to, so the bytes are
    // copied.
    std::vector<std::byte> bytes(packet.begin(), packet.end());
    if (IsMulticast(dst)) {
      out.push_back({MulticastMAC(dst), type, std::move(bytes)});
    } else if (IsBroadcastLocked(dst)) {
      out.push_back({kBroadcastMAC, type, std::move(bytes)});
    } else {
      const netio::IPAddr hop = NextHopLocked(dst);
      auto n = neighbours_.find(hop);
      // An expired entry counts as unknown even if Run has not yet removed it.
      if (n != neighbours_.end() && n->second.expires > now_()) {
        out.push_back({n->second.mac, type, std::move(bytes)});
      } else {
        auto& pending = pending_[hop];
        if (pending.packets.size() >= kPendingPerHop)
          return Failf("ZeroTier neighbour queue for {} is full", hop.to_string());
        pending.packets.push_back(std::move(bytes));
        // The first packet for a hop asks at once. Later ones ask again only when a full interval
        // has passed, so a burst causes one question.
        if (pending.asks == 0 || now_() - pending.lastAsk >= kAskInterval) {
          if (auto ask = AskLocked(hop)) out.push_back(std::move(*ask));
        }
      }
    }
  }
  Send(out);
  return {};
}

void IPLink::LearnLocked(const netio::IPAddr& ip, MAC mac, std::vector<OutFrame>& out) {
  // Bit 40 is the group bit of the first octet. A group MAC such as 33:33:ff:00:00:01 cannot
  // belong to one neighbour, so it is not stored.
  if (ip.is_unspecified() || IsMulticast(ip) || mac == 0 || (mac >> 40) & 1) return;
  // Each sighting overwrites the MAC and restarts the five minutes, so a peer that keeps talking
  // does not expire.
  neighbours_[ip] = {mac, now_() + kNeighbourLifetime};
  auto p = pending_.find(ip);
  if (p == pending_.end()) return;
  // Held packets leave in the order they were written. The queue stores bare bytes, so the
  // EtherType is recovered from the version nibble.
  for (auto& bytes : p->second.packets) {
    const uint16_t type = (U8(bytes, 0) >> 4) == 4 ? kEtherIPv4 : kEtherIPv6;
    out.push_back({mac, type, std::move(bytes)});
  }
  pending_.erase(p);
}

void IPLink::HandleARPLocked(std::span<const std::byte> p, std::vector<OutFrame>& out) {
  // Fixed offsets: operation 6, sender MAC 8, sender IP 14, target IP 24. HandleFrame has already
  // checked the 28 bytes and the address sizes.
  const uint16_t op = U16(p, 6);
  const MAC sha = ReadMAC(p, 8);
  const netio::IPAddr spa = ReadIPv4(p, 14), tpa = ReadIPv4(p, 24);
  LearnLocked(spa, sha, out);
  // Requests and replies both teach the sender's MAC, but only a request for a managed address is
  // answered.
  if (op == 1 && IsOwnAddress(tpa)) out.push_back({sha, kEtherARP, ARPMessage(2, mac_, tpa, sha, spa)});
}

bool IPLink::HandleICMPv6Locked(std::span<const std::byte> packet, size_t at, MAC from, std::vector<OutFrame>& out) {
  // The offset may come from an extension header's own length field and point past the end, so
  // this check precedes reads of the message.
  if (packet.size() < at + 4) return true;  // too short to carry anything for the stack
  const uint8_t type = U8(packet, at);
  const netio::IPAddr src = ReadIPv6(packet, 8);
  switch (type) {
    case kMLDQuery:
    case kMLDReport:
    case kMLDDone:
    case kMLDv2Report:
    case kRouterSolicit:
    case kRouterAdvert:
    case kRedirect:
      return true;
    case kNeighbourSolicit: {
      // Type, code and checksum, the flags word and the 16-byte target make 24 bytes.
      if (packet.size() < at + 24) return true;
      const netio::IPAddr target = ReadIPv6(packet, at + 8);
      if (src.is_unspecified()) return true;  // duplicate address detection: not ours to answer
      LearnLocked(src, from, out);
      if (IsOwnAddress(target)) {
        // 0x40000000 marks an answer to a solicitation and 0x20000000 lets it replace a cached
        // MAC.
        constexpr uint32_t kSolicitedOverride = 0x60000000;
        out.push_back(
            {from, kEtherIPv6,
             ICMPv6Packet(target, src,
                          NeighbourMessage(kNeighbourAdvert, kSolicitedOverride, target, kOptTargetLL, mac_))});
      }
      return true;
    }
    case kNeighbourAdvert: {
      if (packet.size() < at + 24) return true;
      const netio::IPAddr target = ReadIPv6(packet, at + 8);
      MAC mac = from;
      // Option lengths are in units of 8 bytes, and a zero length ends the walk, which would
      // otherwise never advance. Requiring 8 bytes keeps the MAC at o + 2 in range. Without a
      // target option the Ethernet source is used.
      for (size_t o = at + 24; o + 8 <= packet.size() && U8(packet, o + 1) != 0; o += 8u * U8(packet, o + 1))
        if (U8(packet, o) == kOptTargetLL) mac = ReadMAC(packet, o + 2);
      LearnLocked(target, mac, out);
      return true;
    }
    default:
      return false;
  }
}

Result<std::optional<buf::Buffer>> IPLink::HandleFrame(Frame frame) {
  if (frame.networkID != network_id_) return std::optional<buf::Buffer>{};
  // This views frame.payload, so the cases below finish reading through it before they move the
  // payload into the result.
  const auto p = std::as_const(frame.payload).Bytes();
  std::vector<OutFrame> out;
  std::optional<buf::Buffer> packet;
  {
    std::lock_guard lock(mu_);
    if (!config_) return Fail(Error("ZeroTier IP link has no network configuration"));
    switch (frame.etherType) {
      case kEtherIPv4:
        if (p.size() < kIPv4Header || (U8(p, 0) >> 4) != 4) return Failf("malformed IPv4 frame of {} bytes", p.size());
        if (U8(p, 9) == kProtoIGMP) return std::optional<buf::Buffer>{};
        LearnLocked(ReadIPv4(p, 12), frame.src, out);
        packet = std::move(frame.payload);
        break;
      case kEtherARP:
        if (p.size() < kARPLength || U16(p, 0) != 1 || U16(p, 2) != kEtherIPv4 || U8(p, 4) != 6 || U8(p, 5) != 4)
          return Failf("malformed ARP frame of {} bytes", p.size());
        HandleARPLocked(p, out);
        break;
      case kEtherIPv6: {
        if (p.size() < kIPv6Header || (U8(p, 0) >> 4) != 6) return Failf("malformed IPv6 frame of {} bytes", p.size());
        uint8_t next = U8(p, 6);
        size_t at = kIPv6Header;
        if (next == kHopByHop && p.size() >= at + 8) {  // MLD arrives behind a router alert
          next = U8(p, at);
          // The length byte counts 8-byte units after the first: 0 means 8 bytes, which moves the
          // offset from 40 to 48.
          at += 8u * (U8(p, at + 1) + 1u);
        }
        // A consumed message leaves the switch here with no packet set, so the stack receives
        // nothing.
        if (next == kProtoICMPv6 && HandleICMPv6Locked(p, at, frame.src, out)) break;
        LearnLocked(ReadIPv6(p, 8), frame.src, out);
        packet = std::move(frame.payload);
        break;
      }
      default:
        break;
    }
  }
  Send(out);
  return packet;
}

void IPLink::Send(std::vector<OutFrame>& frames) {
  // Send results are dropped, so success from WritePacket means the packet was accepted or held,
  // not delivered.
  for (auto& f : frames) (void)sender_->SendFrame(network_id_, mac_, f.dst, f.etherType, f.payload);
}

netio::Task<void> IPLink::Run(Context ctx) {
  while (!ctx.Done()) {
    // A new waker each round receives 0 from the timer or 1 from the end of the scope. Both
    // callbacks are stopped before the result is used.
    auto w = notify::Waker::Make();
    auto timer = AfterFunc(kAskInterval, [w] { w->Wake(0); });
    auto stop = ctx.AfterFunc([w] { w->Wake(1); });
    const int woke = co_await w->Wait();
    timer.Stop();
    stop();
    if (woke != 0) co_return;
    std::vector<OutFrame> out;
    {
      std::lock_guard lock(mu_);
      const auto now = now_();
      std::erase_if(neighbours_, [&](const auto& n) { return n.second.expires <= now; });
      for (auto it = pending_.begin(); it != pending_.end();) {
        // WritePacket may have asked between two ticks, so a recent question gets its full
        // interval.
        if (now - it->second.lastAsk < kAskInterval) {
          ++it;
        } else if (it->second.asks >= kMaxAsks || !config_) {
          it = pending_.erase(it);  // no answer: the held packets are lost, as on a link
        } else {
          if (auto ask = AskLocked(it->first)) out.push_back(std::move(*ask));
          ++it;
        }
      }
    }
    Send(out);
  }
}

}  // namespace zelk::outbound::zerotier
