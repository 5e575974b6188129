/*
 * Opens or adopts a Linux TUN device, moves packets through it and steers the host's traffic into
 * it by policy routing. Open obtains the descriptors, then Configure sets addresses, link state
 * and, if asked, routes and rules; an adopted device is only looked up. With GSO on, every packet
 * on the descriptor is preceded by a virtio-net header, which Read strips and Write adds, while
 * WriteFramed expects it in the caller's bytes. Close undoes the routing and then releases the
 * descriptors; the destructor calls it too.
 */
#include "kernel/tun/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kernel/tun/netlink.h"

namespace zelk::tun {
namespace {

// Rules per family: excluded destinations to the main table, the main table without its
// default route, then the TUN's table.
constexpr int kRuleSpan = 10;
constexpr uint32_t kMainTable = 254;
constexpr int kMaxQueues = 8;

// Linux's struct virtio_net_hdr (its header does not compile as C++).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
// EncodeVnetHeader fills buffers that callers size by kVnetHeaderSize, so the two must agree.
static_assert(sizeof(virtio_net_hdr) == kVnetHeaderSize);

// No header gives all zeros, which in virtio-net terms is a plain packet: no checksum left to fill
// in and no segmentation.
virtio_net_hdr ToVirtio(const VnetHeader* h) {
  virtio_net_hdr v{};
  if (!h) return v;
  v.flags = h->flags;
  v.gso_type = h->gsoType;
  v.hdr_len = h->hdrLen;
  v.gso_size = h->gsoSize;
  v.csum_start = h->csumStart;
  v.csum_offset = h->csumOffset;
  return v;
}

void SetUsers(netlink::Rule& r, const Range& users) {
  r.hasUid = true;
  r.uidStart = users.Start;
  r.uidEnd = users.End;
}

// A prefix length of 0 matches every address of the family.
Prefix DefaultPrefix(bool v6) {
  return {v6 ? netio::IPAddr(boost::asio::ip::address_v6()) : netio::IPAddr(boost::asio::ip::address_v4()), 0};
}

}  // namespace

// The caller must provide at least kVnetHeaderSize bytes; the size of the span isn't checked. The
// fields are copied in host byte order.
void EncodeVnetHeader(const VnetHeader& h, std::span<std::byte> into) {
  const virtio_net_hdr v = ToVirtio(&h);
  std::memcpy(into.data(), &v, sizeof v);
}

// hardware_concurrency may return 0 when the count is unknown, which the clamp lifts to 1; 16
// cores give 8.
int QueuesPerCore() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxQueues); }

Result<std::string> TunnelName(int fd) {
  // The request buffer is the kernel's struct ifreq (40 bytes; 80 leaves room for any layout).
  alignas(ifreq) char buf[80] = {};
  if (::ioctl(fd, TUNGETIFF, buf) != 0) return Failf("failed to get name of TUN device: {}", std::strerror(errno));
  // The interface name is the first member of ifreq, so it starts at the buffer's first byte. The
  // length is bounded in case no terminator lies within IFNAMSIZ.
  return std::string(buf, ::strnlen(buf, IFNAMSIZ));
}

Result<std::shared_ptr<Device>> Device::Open(DeviceOptions options) {
  // The kernel would cut a longer name short and so create another device than asked for.
  if (options.FileDescriptor <= 0 && options.Name.size() >= IFNAMSIZ)
    return Failf("tun device name {} is longer than {} characters", options.Name, IFNAMSIZ - 1);
  // From here on the object holds the descriptors, so an early return releases those it owns
  // through the destructor.
  std::shared_ptr<Device> d(new Device(std::move(options)));
  if (d->options_.FileDescriptor > 0) {
    d->fd_ = d->options_.FileDescriptor;
    // The descriptor stays the caller's: Close forgets it without closing it.
    d->own_fd_ = false;
    d->options_.Queues = 1;
    // Read relies on non-blocking mode to report an empty queue as 0 instead of stalling its
    // thread.
    const int flags = ::fcntl(d->fd_, F_GETFL);
    if (flags < 0 || ::fcntl(d->fd_, F_SETFL, flags | O_NONBLOCK) != 0)
      return Failf("file descriptor {}: {}", d->fd_, std::strerror(errno));
    // A descriptor opened elsewhere carries the header only when its opener asked for it.
    ifreq ifr{};
    d->options_.GSO = ::ioctl(d->fd_, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  } else {
    d->options_.Queues = std::clamp(d->options_.Queues, 1, kMaxQueues);
    // Every queue is a descriptor attached to the same device by name; the first names it.
    for (int q = 0; q < d->options_.Queues; ++q) {
      const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return Failf("open /dev/net/tun: {}", std::strerror(errno));
      (q == 0 ? d->fd_ : d->queue_fds_.emplace_back()) = fd;
      ifreq ifr{};
      // IFF_NO_PI leaves out the packet information prefix, so the data starts at the IP header,
      // or at the virtio-net header with GSO.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      if (d->options_.GSO) ifr.ifr_flags |= IFF_VNET_HDR;
      if (d->options_.Queues > 1) ifr.ifr_flags |= IFF_MULTI_QUEUE;
      // The length check at the top keeps the name to IFNAMSIZ - 1 bytes, so the zeroed struct
      // still ends it with a terminator.
      std::memcpy(ifr.ifr_name, d->options_.Name.data(), d->options_.Name.size());
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // Saved first, because Close makes system calls that may overwrite errno.
        const int err = errno;
        (void)d->Close();
        return Failf("create {}: {}", d->options_.Name, std::strerror(err));
      }
      // The kernel writes back the name it chose, for example "tun0" for the pattern "tun%d".
      // Later queues must attach by that exact name, or they would create further devices.
      d->options_.Name = ifr.ifr_name;
      if (d->options_.GSO) {
        int size = sizeof(virtio_net_hdr);
        // Tells the kernel how many header bytes come before each packet: 10 here, two single
        // bytes and four 16-bit fields.
        if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
          const int err = errno;
          (void)d->Close();
          return Failf("set virtio-net header size: {}", std::strerror(err));
        }
      }
    }
  }
  if (auto r = d->Configure(); !r) {
    (void)d->Close();
    return Fail(r.error());
  }
  return d;
}

Device::~Device() { (void)Close(); }

Result<void> Device::Configure() {
  auto idx = netlink::LinkIndex(options_.Name);
  if (!idx) return Fail(idx.error());
  index_ = *idx;
  // Addresses, MTU and routes of an adopted device are left to whoever opened it; only the index
  // is needed.
  if (options_.FileDescriptor > 0) return {};
  for (const auto* list : {&options_.Inet4Address, &options_.Inet6Address})
    for (const auto& p : *list)
      if (auto r = netlink::AddAddress(index_, p); !r)
        return Failf("add address {}: {}", p.String(), r.error().Message());
  if (auto r = netlink::LinkUp(index_, options_.MTU); !r) return Failf("set link up: {}", r.error().Message());
  if (options_.AutoRoute) return SetUpRoutes();
  return {};
}

// Removes both families' rules with priorities RuleIndex to RuleIndex + 9 and empties the device's
// table. Everything in that range and table is taken as this device's own, so other software must
// not use them. Errors are ignored, as there may be nothing to delete.
void Device::CleanRoutes(const DeviceOptions& o) {
  for (bool v6 : {false, true}) {
    (void)netlink::DeleteRules(v6, static_cast<uint32_t>(o.TableIndex), static_cast<uint32_t>(o.RuleIndex),
                               static_cast<uint32_t>(o.RuleIndex + kRuleSpan - 1));
    (void)netlink::FlushTable(o.TableIndex, v6);
  }
}

Result<void> Device::SetUpRoutes() {
  CleanRoutes(options_);
  // Set before the first rule is added, so that Close also cleans up after a setup that failed
  // halfway.
  routed_ = true;
  for (bool v6 : {false, true})
    if (auto r = SetUpFamilyRules(v6); !r) return r;
  return {};
}

// Per family, from the rule index on: what stays off the device (to the main table), the main
// table without its default route, then the device's table; with the redirect also the
// fallback rule after the main table.
Result<void> Device::SetUpFamilyRules(bool v6) {
  const auto& o = options_;
  const auto table = static_cast<uint32_t>(o.TableIndex);
  const auto prio = static_cast<uint32_t>(o.RuleIndex);
  auto add = [](netlink::Rule r) { return netlink::AddRule(r); };
  const auto& addrs = v6 ? o.Inet6Address : o.Inet4Address;
  if (addrs.empty()) {
    // Strict: a family the device does not carry must not leave by another interface.
    if (o.StrictRoute) return add({.v6 = v6, .priority = prio + 3, .unreachable = true});
    return {};
  }
  const auto& routes = v6 ? o.Inet6RouteAddress : o.Inet4RouteAddress;
  const auto& excludes = v6 ? o.Inet6RouteExcludeAddress : o.Inet4RouteExcludeAddress;
  // Without explicit routes the device's table gets a single default route, which takes the whole
  // family.
  std::vector<Prefix> into = routes.empty() ? std::vector<Prefix>{DefaultPrefix(v6)} : routes;
  for (const auto& p : into)
    if (auto r = netlink::AddRoute(o.TableIndex, p, index_); !r)
      return Failf("add route {}: {}", p.String(), r.error().Message());

  // Lower priorities are tried first. With a RuleIndex of 9000, exclusions sit at 9000, the main
  // table without its default route at 9001 and the device's table at 9002; 9003 is the
  // unreachable rule of a family without addresses. Exclusions share one priority because matching
  // any of them is enough.
  const netlink::Rule toMain{.v6 = v6, .priority = prio, .table = kMainTable};
  std::vector<netlink::Rule> off;
  auto each = [&](const auto& list, auto set) {
    for (const auto& v : list) {
      auto r = toMain;
      set(r, v);
      off.push_back(r);
    }
  };
  each(excludes, [](netlink::Rule& r, const Prefix& p) {
    r.hasDst = true;
    r.dst = p;
  });
  each(o.ExcludeUID, SetUsers);
  each(o.ExcludeSrcPort, [](netlink::Rule& r, const Range& p) {
    r.hasSport = true;
    r.sportStart = static_cast<uint16_t>(p.Start);
    r.sportEnd = static_cast<uint16_t>(p.End);
  });
  each(o.ExcludeDstPort, [](netlink::Rule& r, const Range& p) {
    r.hasDport = true;
    r.dportStart = static_cast<uint16_t>(p.Start);
    r.dportEnd = static_cast<uint16_t>(p.End);
  });
  each(o.ExcludeInterface, [](netlink::Rule& r, const std::string& name) { r.iifName = name; });
  // Packets carrying the output mark take the main table like the other exclusions and so stay off
  // the device.
  if (o.AutoRedirect) {
    auto r = toMain;
    r.fwmark = o.AutoRedirectOutputMark;
    off.push_back(r);
  }
  for (const auto& r : off)
    if (auto e = add(r); !e) return e;

  // Specific routes of the main table (attached networks) stay, its default route does not.
  if (!o.StrictRoute) {
    // A suppressed prefix length of 0 makes the kernel discard a default route found by this
    // lookup and go on to the next rule. In strict mode the rule is absent, so traffic to attached
    // networks goes on to the device's rules as well.
    if (auto e = add({.v6 = v6, .priority = prio + 1, .table = kMainTable, .suppressPrefixLength = 0}); !e) return e;
  }

  // Into the device: every included user for every included interface.
  const netlink::Rule toTun{
      .v6 = v6, .priority = prio + 2, .table = table, .fwmark = o.AutoRedirectMarkMode ? o.AutoRedirectInputMark : 0};
  // One rule has to match user and interface together, so the lists are multiplied: 2 user ranges
  // and 3 interfaces give 6 rules. With both lists empty the single unrestricted rule remains.
  std::vector<netlink::Rule> in{toTun};
  if (!o.IncludeUID.empty()) {
    in.clear();
    for (const auto& u : o.IncludeUID) {
      auto r = toTun;
      SetUsers(r, u);
      in.push_back(r);
    }
  }
  if (!o.IncludeInterface.empty()) {
    std::vector<netlink::Rule> byIf;
    for (const auto& r : in)
      for (const auto& name : o.IncludeInterface) {
        auto x = r;
        x.iifName = name;
        byIf.push_back(x);
      }
    in = std::move(byIf);
  }
  for (const auto& r : in)
    if (auto e = add(r); !e) return e;

  if (o.AutoRedirect) {
    const netlink::Rule fallback{
        .v6 = v6, .priority = static_cast<uint32_t>(o.AutoRedirectFallbackRuleIndex), .table = table};
    // This rule has no mark, user or interface condition, so it also takes packets that the rules
    // above passed over for lacking one.
    if (auto e = add(fallback); !e) return e;
  }
  return {};
}

Result<void> Device::SetOffload(unsigned offloads) {
  // Without the virtio-net header there is no way to describe an unfinished checksum or a large
  // segment, so the request is quietly skipped.
  if (!options_.GSO) return {};
  unsigned flags = 0;
  if (offloads & kOffloadChecksum) flags |= TUN_F_CSUM;
  // The kernel accepts segmentation offload only together with checksum offload, so the checksum
  // flag is set even if the caller didn't ask for it.
  if (offloads & kOffloadTCPSegments) flags |= TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // The flags belong to the device: any queue sets them for all.
  if (::ioctl(fd_, TUNSETOFFLOAD, flags) != 0)
    return Failf("set offload of {}: {}", options_.Name, std::strerror(errno));
  offload_flags_ = flags;
  return {};
}

// Returns the packet length without the header, or 0 when nothing is waiting, so the caller should
// wait for readiness before trying again. With GSO, 1510 bytes read are reported as 1500. The
// header argument is filled only with GSO on and may be null.
Result<size_t> Device::Read(std::span<std::byte> into, VnetHeader* header, int queue) {
  const int fd = Fd(queue);
  for (;;) {
    ssize_t n;
    if (options_.GSO) {
      virtio_net_hdr v{};
      iovec iov[2] = {{&v, sizeof v}, {into.data(), into.size()}};
      n = ::readv(fd, iov, 2);
      if (n >= static_cast<ssize_t>(sizeof v)) {
        if (header) *header = {v.flags, v.gso_type, v.hdr_len, v.gso_size, v.csum_start, v.csum_offset};
        return static_cast<size_t>(n) - sizeof v;
      }
      if (n >= 0) continue;  // shorter than its header: nothing to take
    } else {
      n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Failf("read {}: {}", options_.Name, std::strerror(errno));
  }
}

Result<void> Device::Write(std::span<const std::byte> packet, const VnetHeader* header, int queue) {
  virtio_net_hdr v = ToVirtio(header);
  iovec iov[2] = {{&v, sizeof v}, {const_cast<std::byte*>(packet.data()), packet.size()}};
  // Without GSO the first element is skipped, and with it any header the caller passed.
  return options_.GSO ? WriteOut(iov, 2, queue) : WriteOut(iov + 1, 1, queue);
}

// With GSO on, the frame must already begin with an encoded virtio-net header, as nothing is added
// here.
Result<void> Device::WriteFramed(std::span<const std::byte> frame, int queue) {
  const iovec iov{const_cast<std::byte*>(frame.data()), frame.size()};
  return WriteOut(&iov, 1, queue);
}

Result<void> Device::WriteFramed(std::span<const std::span<const std::byte>> pieces, int queue) {
  // Keeps the fixed array below from overflowing. Empty pieces count towards the limit although
  // they are left out afterwards.
  if (pieces.size() > kMaxPieces) return Failf("write {}: {} pieces of one packet", options_.Name, pieces.size());
  iovec iov[kMaxPieces];
  int n = 0;
  for (auto p : pieces)
    if (!p.empty()) iov[n++] = {const_cast<std::byte*>(p.data()), p.size()};
  // All pieces go out in one call, because the device takes each write as one whole packet.
  return WriteOut(iov, n, queue);
}

Result<void> Device::WriteOut(const iovec* parts, int count, int queue) {
  // Writers share the lock and Close takes it exclusively, so a descriptor can't be closed, and
  // its number reused, in the middle of a write.
  std::shared_lock l(fd_mu_);
  if (fd_ < 0) return Fail(Error("device closed", ErrorKind::kClosed));
  const int fd = Fd(queue);
  for (;;) {
    if (::writev(fd, parts, count) >= 0) return {};
    if (errno == EINTR) continue;
    // When the device can't take the packet it is dropped and reported as success, as a congested
    // link would do; recovery is left to the protocols above.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    return Failf("write {}: {}", options_.Name, std::strerror(errno));
  }
}

// May be called repeatedly: each part is marked as done, so a second call finds nothing left. The
// rules go first, while the device still exists.
Result<void> Device::Close() {
  if (routed_) {
    routed_ = false;
    CleanRoutes(options_);
  }
  std::unique_lock l(fd_mu_);
  if (fd_ >= 0) {
    if (own_fd_) ::close(fd_);
    fd_ = -1;
  }
  // These are closed regardless of own_fd_, since only descriptors opened by Open get into this
  // list.
  for (int fd : queue_fds_) ::close(fd);
  queue_fds_.clear();
  return {};
}

}  // namespace zelk::tun
