// Finds the local program that owns a connection (Linux): a socket-diagnostics netlink query
// gives the socket's owner uid and inode, then a scan of /proc finds the process holding a
// descriptor for that inode. Stateless: every call opens its own netlink socket and reads
// /proc afresh, so any number of tasks may look up at once. Calls block (netlink round trip,
// directory scan): from a task, use FindProcessNameAsync, which runs on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::api {
struct Metadata;
}

namespace zelk::process {

// When the tunnel runs the lookup.
struct FindProcessMode {
  int32_t value = 0;

  // Lower-cases the text first; "invalid find process mode" for an unknown one.
  Result<void> Set(std::string_view text);
  Result<void> UnmarshalText(std::string_view text) { return Set(text); }
  std::string MarshalText() const { return String(); }
  // 1 "always", 2 "off", anything else "strict".
  std::string String() const;

  friend bool operator==(const FindProcessMode&, const FindProcessMode&) = default;
};

inline constexpr FindProcessMode FindProcessStrict{0};  // only when a rule asks
inline constexpr FindProcessMode FindProcessAlways{1};  // before rule matching, every connection
inline constexpr FindProcessMode FindProcessOff{2};     // never

Error ErrInvalidNetwork();      // "invalid network"
Error ErrNotFound();            // "process not found"
Error ErrPlatformNotSupport();  // "not support on this platform"

struct ProcessOwner {
  uint32_t uid = 0;
  std::string path;  // the executable of the owning process
};

// A far end the connection may have as its owner's socket sees it: the address the inbound
// accepted it on, or for a transparent inbound the connection's destination. On loopback
// Linux hands connect() sockets the same ephemeral port for different destinations, so the
// source alone can name the socket of another connection.
struct PeerAddr {
  netio::IPAddr ip;
  uint16_t port = 0;
};

// network "tcp..." or "udp..."; the source address and port of the connection as the
// inbound saw it (nullopt: no address, queried as all-zero IPv6); peers, the far ends it may
// have, most likely first, pick the connection among sockets that share that source.
Result<ProcessOwner> FindProcessName(std::string_view network, const std::optional<netio::IPAddr>& src_ip,
                                     uint16_t src_port, std::span<const PeerAddr> peers = {});
// The same on the blocking pool, for callers on an I/O thread.
boost::asio::awaitable<Result<ProcessOwner>> FindProcessNameAsync(std::string network,
                                                                  std::optional<netio::IPAddr> src_ip,
                                                                  uint16_t src_port, std::vector<PeerAddr> peers = {});

// The platform hook that names a program by its package; Linux installs none, so
// FindPackageName fails with "not support on this platform". Set it, if ever, before
// connections are served.
using PackageNameResolver = std::function<Result<std::string>(const api::Metadata&)>;
void SetPackageNameResolver(PackageNameResolver resolver);
Result<std::string> FindPackageName(const api::Metadata& metadata);

// The steps of the lookup, exposed for tests.

struct SocketOwner {
  uint32_t uid = 0;
  uint32_t inode = 0;
};

inline constexpr size_t kInetDiagRequestSize = 56;
inline constexpr size_t kInetDiagMsgSize = 72;

// The inet_diag_req_v2 payload for the socket; "invalid network" for other networks.
Result<std::array<std::byte, kInetDiagRequestSize>> inetDiagRequest(std::string_view network,
                                                                    const std::optional<netio::IPAddr>& src_ip,
                                                                    uint16_t src_port);

// Picks the socket record from the payloads of a dump reply, among the usable ones (a socket
// holds them: an exact match of the address whose far end is the earliest of the peers wins,
// then the first exact match of the address, else the last one bound to the wildcard address
// (any one without an address to match); "process not found" without such a record.
Result<SocketOwner> pickSocketRecord(const std::vector<std::vector<std::byte>>& payloads,
                                     const std::optional<netio::IPAddr>& src_ip, uint16_t src_port,
                                     std::span<const PeerAddr> peers = {});

// Sends one socket-diagnostics dump and returns the payloads of every reply message.
Result<std::vector<std::vector<std::byte>>> netlinkDump(std::span<const std::byte, kInetDiagRequestSize> request);

Result<SocketOwner> resolveSocketByNetlink(std::string_view network, const std::optional<netio::IPAddr>& src_ip,
                                           uint16_t src_port, std::span<const PeerAddr> peers = {});

// Scans proc_root ("/proc") for the process whose directory the uid owns and that holds a
// descriptor for the socket inode; returns its executable path.
Result<std::string> resolveProcessNameByProcSearch(uint32_t inode, uint32_t uid,
                                                   const std::string& proc_root = "/proc");

// Whether a directory name is decimal digits only.
bool isPid(std::string_view name);

}  // namespace zelk::process
