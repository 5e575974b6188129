// The Tailscale node as the outbound uses it: what an embedded node library of the tailnet
// offers (start, preferences, status, state notifications, DNS, and dials and sockets from the
// node's tailnet addresses). This build has no such library: NewLibraryNode gives a node whose
// start fails with a clear error and leaves nothing on disk. Tests put a node of their own
// behind the same interface (SetNodeFactory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/cert_pool.h"

namespace zelk::outbound::tailscale {

// As the node library numbers them.
enum class State {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6
};
std::string_view StateName(State s);

struct Prefs {
  bool RouteAll = false;  // accept subnet routes
  std::string AutoExitNode;
  std::optional<netio::IPAddr> ExitNodeIP;
  bool ExitNodeAllowLANAccess = false;
};

// Only the marked preferences change.
struct MaskedPrefs {
  Prefs prefs;
  bool RouteAllSet = false, AutoExitNodeSet = false, ExitNodeIPSet = false, ExitNodeAllowLANAccessSet = false;
  bool Empty() const { return !RouteAllSet && !AutoExitNodeSet && !ExitNodeIPSet && !ExitNodeAllowLANAccessSet; }
};

struct PeerStatus {
  std::string HostName;
  std::vector<netio::IPAddr> TailscaleIPs;
  bool ExitNodeOption = false;  // offers itself as exit node
};

struct Status {
  State BackendState = State::NoState;
  std::vector<PeerStatus> Peers;
};

// One notification; not every one carries a state.
struct Notify {
  std::optional<State> State;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Fails once the watch's context ended, or the node closed.
  virtual netio::Task<Result<Notify>> Next() = 0;
  virtual void Stop() = 0;
};

struct NodeSettings {
  std::string Dir;  // state directory, resolved
  std::string Hostname, AuthKey, ControlURL;
  bool Ephemeral = false;
  // The node's own connections, sockets and name lookups.
  std::function<netio::Task<Result<netio::ConnPtr>>(Context, std::string network, std::string address)> Dial;
  std::function<netio::Task<Result<netio::PacketConnPtr>>(Context, std::string network, std::string address)>
      ListenPacket;
  std::function<netio::Task<Result<std::vector<netio::IPAddr>>>(Context, std::string host)> Lookup;
  std::shared_ptr<const ca::CertPool> RootCAs;
  std::function<void(const std::string&)> UserLogf, Logf;
};

class Node {
 public:
  virtual ~Node() = default;
  // Idempotent: the first call starts the node, every call returns that start's error.
  virtual netio::Task<Result<void>> Start() = 0;
  // The current state comes first.
  virtual netio::Task<Result<std::shared_ptr<Watcher>>> Watch(Context ctx) = 0;
  virtual netio::Task<Result<void>> EditPrefs(Context ctx, MaskedPrefs edit) = 0;
  virtual netio::Task<Result<Status>> GetStatus(Context ctx) = 0;
  // Waits while the node needs a login or is starting; fails in every state but Running.
  virtual netio::Task<Result<void>> WaitNetStack(Context ctx) = 0;
  // The tailnet addresses, IPv4 and IPv6; each may be absent.
  virtual std::pair<std::optional<netio::IPAddr>, std::optional<netio::IPAddr>> TailscaleIPs() = 0;
  virtual netio::Task<Result<netio::ConnPtr>> DialTCP(Context ctx, netio::IPAddr local, netio::IPAddr dst,
                                                      uint16_t port) = 0;
  // A UDP socket on "address:0"; fails when the address is not the node's.
  virtual Result<netio::PacketConnPtr> ListenUDP(std::string addressPort) = 0;
  // A DNS query by name and record type mnemonic; the raw answer.
  virtual netio::Task<Result<std::vector<std::byte>>> QueryDNS(Context ctx, std::string name, std::string type) = 0;
  virtual Result<void> Close() = 0;
};
using NodePtr = std::shared_ptr<Node>;

// The exit node named by a tailnet address or a peer's host name, against the status: an
// address is taken as it is; a name must match exactly one peer, which must offer itself as
// exit node.
Result<void> SetExitNodeFromText(Prefs& prefs, std::string_view text, const Status& status);

// "tailscale: the Tailscale node library is not available in this build".
Error ErrNoNodeLibrary();
NodePtr NewLibraryNode(NodeSettings settings);

using NodeFactory = std::function<NodePtr(NodeSettings)>;
// The factory outbounds built from now on use; an empty one restores the library's.
void SetNodeFactory(NodeFactory factory);
NodePtr NewNode(NodeSettings settings);

}  // namespace zelk::outbound::tailscale
