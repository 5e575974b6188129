// What the tunnel uses of the subsystems around it: the DNS side (the main resolver, the
// host mapper of fake-IP and redir-host mode, the hosts table), the sniffing dispatcher, the
// kernel's direct dialer and the owner-process lookup. Each is a small interface that its
// own subsystem implements and installs into the tunnel as a whole; the tunnel only calls
// them. Any of them may be absent, and the tunnel then behaves as with that feature off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/metadata.h"
#include "kernel/api/sniffer/dispatcher.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/process/process.h"

namespace zelk::tunnel {

// ---- DNS -------------------------------------------------------------------------------

// One entry of the hosts table: addresses, or an alias naming another domain.
struct HostValue {
  bool IsDomain = false;
  std::string Domain;
  std::vector<netio::IPAddr> IPs;

  // One of the addresses, chosen at random; none for an alias or an empty entry.
  std::optional<netio::IPAddr> RandIP() const;
};

class Hosts {
 public:
  virtual ~Hosts() = default;
  // wantDomain false: aliases are followed to the end of their chain and ok means an address
  // entry was reached (a failed search may still give the last alias entry). wantDomain true:
  // ok means the first entry found is an alias. Falls back to the system hosts file where
  // that is allowed.
  virtual std::pair<std::optional<HostValue>, bool> Search(const std::string& host, bool wantDomain) const = 0;
};
using HostsPtr = std::shared_ptr<const Hosts>;

// The installed DNS enhancer.
class HostMapper {
 public:
  virtual ~HostMapper() = default;
  // True in fake-ip and redir-host mode.
  virtual bool MappingEnabled() const = 0;
  // True in fake-ip mode for an address inside a fake-IP range.
  virtual bool IsFakeIP(const netio::IPAddr& ip) const = 0;
  // The host a fake or mapped address stands for.
  virtual std::optional<std::string> FindHostByIP(const netio::IPAddr& ip) const = 0;
};
using HostMapperPtr = std::shared_ptr<const HostMapper>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // One address of the host: at random among the IPv4 answers, else among the IPv6 ones.
  // Fails with (or wrapping) ErrIPNotFound, ErrIPVersion or ErrIPv6Disabled, among others.
  virtual netio::Task<Result<netio::IPAddr>> ResolveIP(Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The DNS side as the tunnel reads it, installed whole by the configuration apply.
struct DNS {
  // The resolver in the main slot; absent while the document's DNS section is off.
  ResolverPtr MainResolver;
  HostMapperPtr Mapper;
  HostsPtr HostsTable;
  // The operating system's resolver, used where no main resolver is installed.
  ResolverPtr SystemResolver;

  // The main resolver, else the system's; nullptr when neither is installed.
  const ResolverPtr& Default() const { return MainResolver ? MainResolver : SystemResolver; }
};

// The errors after which a dial is not tried again (the resolver's three, and the loopback
// guard of the outbounds). They are told apart by their text, anywhere in the cause chain.
Error ErrIPNotFound();      // "couldn't find ip"
Error ErrIPVersion();       // "ip version error"
Error ErrIPv6Disabled();    // "ipv6 disabled"
Error ErrRejectLoopback();  // "reject loopback connection"

// ---- Sniffing --------------------------------------------------------------------------

// The dispatcher's interface lives with the sniffer interfaces, below the sniffers that
// implement it.
using SnifferDispatcher = api::sniffer::Dispatcher;
using SnifferDispatcherPtr = api::sniffer::DispatcherPtr;

// ---- The kernel's direct dialer --------------------------------------------------------

struct DialOptions {
  // Bind to this network interface; empty keeps the dialer's default binding.
  std::string Interface;
  // Resolve host names with this resolver instead of the kernel's default one.
  ResolverPtr Resolver;
};

class KernelDialer {
 public:
  virtual ~KernelDialer() = default;
  // network "tcp"/"udp" (optionally with "4" or "6"); address "host:port", resolved and
  // dialled directly with address families raced.
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                          DialOptions options) = 0;
  // An unconnected packet socket for talking to `remote`; `address` is the local address
  // (empty: any).
  virtual netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                                 api::AddrPort remote, DialOptions options) = 0;
};
using KernelDialerPtr = std::shared_ptr<KernelDialer>;

// ---- Owner-process lookup --------------------------------------------------------------

// network is "tcp", "udp", "all" or "invalid"; the source address and port as the inbound
// saw them, and the far ends the owner's socket may have, most likely first.
using ProcessFinder = std::function<netio::Task<Result<process::ProcessOwner>>(
    std::string network, api::IP srcIP, uint16_t srcPort, std::vector<process::PeerAddr> peers)>;

// The lookup through the system's socket diagnostics, run on the blocking pool.
ProcessFinder SystemProcessFinder();

}  // namespace zelk::tunnel
