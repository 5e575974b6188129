// A TUN device (layer 3, no packet information header): created by name or taken over from an
// open descriptor, non-blocking, with its addresses, MTU and (with automatic routes) the table
// and policy rules that send traffic into it. Close removes the routes and rules it added; a
// new device of the same settings first removes what a killed process may have left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/iface/iface.h"

struct iovec;

namespace zelk::tun {

using Prefix = iface::Prefix;

// An inclusive range of user ids or ports.
struct Range {
  uint32_t Start = 0;
  uint32_t End = 0;
};

struct DeviceOptions {
  std::string Name;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  uint32_t MTU = 9000;
  bool AutoRoute = false;
  int TableIndex = 2022;
  int RuleIndex = 9000;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  // Routing filters of the automatic routes. Excluded traffic follows the main table; with
  // include lists only the traffic they name enters the device. An interface is the one the
  // traffic comes in by: this machine's own traffic comes in by "lo".
  std::vector<Range> IncludeUID;
  std::vector<Range> ExcludeUID;
  std::vector<Range> ExcludeSrcPort;
  std::vector<Range> ExcludeDstPort;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Attached networks go through the device as well, and a family without device addresses
  // is refused instead of leaving past it.
  bool StrictRoute = false;
  // With the firewall redirect: packets that carry the output mark (the kernel's own sockets,
  // traffic the firewall lets pass) follow the main table, and a fallback rule after the main
  // table sends what the system cannot route into the device, where the redirect takes it. In
  // mark mode only packets the firewall marked with the input mark enter the device.
  bool AutoRedirect = false;
  bool AutoRedirectMarkMode = false;
  uint32_t AutoRedirectInputMark = 8227;
  uint32_t AutoRedirectOutputMark = 8228;
  int AutoRedirectFallbackRuleIndex = 32768;
  int FileDescriptor = 0;  // an open device to use instead of creating one
  // Packets carry a virtio-net header, so that the stack may take and give whole TCP
  // super-packets (segmentation and checksums left to the kernel) once it switches them on.
  bool GSO = false;
  // More than 1: a multi-queue device with this many queues, each a descriptor of its own
  // that one thread reads; the kernel keeps each flow on one queue. An open descriptor
  // (FileDescriptor) is always one queue.
  int Queues = 1;
};

// The virtio-net header of a GSO device: how a packet's transport checksum and segmentation
// are left to the receiver. A zero header is a plain, complete packet.
struct VnetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;  // the checksum field holds the pseudo-header sum
  uint8_t flags = 0;
  uint8_t gsoType = 0;  // 0 none, 1 TCP over IPv4, 4 TCP over IPv6
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
  bool Partial() const { return (flags & kNeedsChecksum) != 0; }
};
// Its size on the wire, and the segmentation kinds a TCP super-packet names.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
// The header as the device reads it (host byte order), into the first kVnetHeaderSize bytes.
void EncodeVnetHeader(const VnetHeader& h, std::span<std::byte> into);

// Offloads a stack can take from a GSO device (TUNSETOFFLOAD).
inline constexpr unsigned kOffloadChecksum = 0x01;
inline constexpr unsigned kOffloadTCPSegments = 0x02 | 0x04;  // TSO for IPv4 and IPv6
// The number of queues a stack that reads each queue on a thread of its own asks for: one
// per core, at most 8.
int QueuesPerCore();

// The name of the TUN device behind a descriptor (TUNGETIFF).
Result<std::string> TunnelName(int fd);

class Device {
 public:
  static Result<std::shared_ptr<Device>> Open(DeviceOptions options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The descriptor of queue 0 (the only one of a single-queue device).
  int Fd() const { return fd_; }
  int Fd(int queue) const {
    if (queue == 0) return fd_;
    return static_cast<size_t>(queue - 1) < queue_fds_.size() ? queue_fds_[static_cast<size_t>(queue - 1)] : -1;
  }
  int Queues() const { return 1 + static_cast<int>(queue_fds_.size()); }
  const std::string& Name() const { return options_.Name; }
  const DeviceOptions& Options() const { return options_; }
  int Index() const { return index_; }

  bool GSO() const { return options_.GSO; }
  // The largest packet a read can give: a super-packet with GSO, else one MTU.
  size_t MaxPacket() const { return options_.GSO ? 65536 : options_.MTU; }
  // Lets the kernel hand over packets with the given offloads (kOffload...); GSO devices only.
  Result<void> SetOffload(unsigned offloads);
  // What the kernel was last told (TUN_F_* flags); 0 before SetOffload.
  unsigned OffloadFlags() const { return offload_flags_; }

  // One packet of the queue into the buffer (its header into `header` on a GSO device); 0
  // when none is waiting, an error when the device is gone.
  Result<size_t> Read(std::span<std::byte> into, VnetHeader* header = nullptr, int queue = 0);
  // One packet out (by any queue); a full queue drops it (as a link would). Without a header
  // a GSO device gets a zero one.
  Result<void> Write(std::span<const std::byte> packet, const VnetHeader* header = nullptr, int queue = 0);
  // One packet out in one write, its header (EncodeVnetHeader) in front on a GSO device; on
  // any other the frame is the packet alone.
  Result<void> WriteFramed(std::span<const std::byte> frame, int queue = 0);
  // The same frame in pieces (at most kMaxPieces), joined by the one write.
  static constexpr size_t kMaxPieces = 4;
  Result<void> WriteFramed(std::span<const std::span<const std::byte>> pieces, int queue = 0);

  // Removes the routes and rules, then closes the device (which removes it). Idempotent.
  Result<void> Close();

  // Removes the table's routes and the rules that lead to it; run before routes are set up.
  static void CleanRoutes(const DeviceOptions& options);

 private:
  explicit Device(DeviceOptions options) : options_(std::move(options)) {}
  Result<void> Configure();
  Result<void> SetUpRoutes();
  Result<void> SetUpFamilyRules(bool v6);
  // One writev of the parts, retried on a signal; a full queue drops the packet.
  Result<void> WriteOut(const iovec* parts, int count, int queue);

  DeviceOptions options_;
  std::shared_mutex fd_mu_;  // writers from any thread against Close
  int fd_ = -1;
  std::vector<int> queue_fds_;  // queues 1.. of a multi-queue device
  bool own_fd_ = true;
  unsigned offload_flags_ = 0;
  int index_ = 0;
  bool routed_ = false;
};

}  // namespace zelk::tun
