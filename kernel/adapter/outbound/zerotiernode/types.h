// The ZeroTier vocabulary the outbound and a node library share: node addresses and network
// IDs with their parsers, identities, the network configuration a controller issues, the
// network's status, Ethernet frames of a network, and the node's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::outbound::zerotier {

using NodeAddress = uint64_t;  // 40 bits
using MAC = uint64_t;          // 48 bits

// 16 hex digits, non-zero, an ad-hoc ID (first byte ff) or a controller ID above ffffff.
Result<uint64_t> ParseNetworkID(std::string_view text);
bool IsAdHoc(uint64_t networkID);
// 10 hex digits, neither zero nor beginning with ff (reserved).
Result<NodeAddress> ParseNodeAddress(std::string_view text);
// A moon's world ID: 16 hex digits, non-zero.
Result<uint64_t> ParseWorldID(std::string_view text);
// "%010x".
std::string AddressText(NodeAddress a);

// An identity in its text form "address:0:public[:private]", keys as hex.
struct Identity {
  NodeAddress address = 0;
  std::string publicKey, privateKey;  // hex; the private one empty when absent
  bool HasPrivate() const { return !privateKey.empty(); }
  std::string Text() const;        // with the private key
  std::string PublicText() const;  // without
};
Result<Identity> ParseIdentity(std::string_view text);
// The form of the keys and the address. The derivation of the address from the public key
// is the node library's, which this build does not have.
Result<void> ValidateIdentity(const Identity& id);

// "ZeroTier identity has no private key", "ZeroTier identity collision".
Error ErrNoPrivateKey();
Error ErrIdentityCollision();

struct Prefix {
  netio::IPAddr addr;
  int bits = 0;
  bool Contains(const netio::IPAddr& ip) const;
  bool operator==(const Prefix&) const = default;
};
std::string PrefixText(const Prefix& p);  // "address/bits"

struct Route {
  Prefix target;
  std::optional<netio::IPAddr> via;
  uint16_t flags = 0;
  uint16_t metric = 0;
  bool operator==(const Route&) const = default;
};

struct DNSServer {
  netio::IPAddr addr;
  uint16_t port = 0;  // 0: the default
  bool operator==(const DNSServer&) const = default;
};

// What the controller issues for one member of one network.
struct NetworkConfig {
  uint64_t networkID = 0;
  std::string name;
  uint32_t mtu = 0;
  std::vector<Prefix> addresses;  // managed (assigned)
  std::vector<Route> routes;      // managed
  std::vector<DNSServer> dns;
  bool broadcast = true;
  uint32_t multicastLimit = 32;  // 0: no multicast
  bool operator==(const NetworkConfig&) const = default;
};

enum class NetworkStatus { RequestingConfiguration, OK, AccessDenied, NotFound, AuthenticationRequired };

// The login information of a network that wants one.
struct AuthInfo {
  int version = 0;
  std::string authenticationURL, issuerURL, centralAuthURL, nonce, state, clientID, provider;
  bool operator==(const AuthInfo&) const = default;
};
// The URL a user completes the login at: "ZeroTier SSO v1 OIDC authentication is
// unsupported", "ZeroTier authentication URL is unavailable", "invalid ZeroTier
// authentication URL".
Result<std::string> LoginURL(const AuthInfo& auth);

struct NetworkState {
  NetworkStatus status = NetworkStatus::RequestingConfiguration;
  NetworkConfig config;  // current while the status is OK
  AuthInfo auth;
};

// An Ethernet frame of one network; the payload belongs to whoever holds the frame.
struct Frame {
  uint64_t networkID = 0;
  MAC src = 0, dst = 0;
  uint16_t etherType = 0;
  buf::Buffer payload;
};

enum class EventKind : int {
  NodeUp = 1,
  NodeOnline,
  NodeOffline,
  NodeDown,
  IdentityCollision,
  NetworkConfigPending,
  NetworkConfigReady,
  NetworkConfigChanged,
  NetworkAccessDenied,
  NetworkNotFound,
  NetworkAuthRequired,
  NetworkLeft,
  PeerIdentityLearned,
  PeerPathLearned,
  PeerRouteChanged,
  LocalSurfaceChanged,
};
enum class PeerRole { Leaf, Moon, Planet };
std::string_view RoleName(PeerRole r);  // "leaf", "moon", "planet"
enum class PeerRoute : int { Unknown = 0, Direct = 1, Relayed = 2 };

struct Endpoint {
  std::optional<netio::IPAddr> ip;
  uint16_t port = 0;
  bool Valid() const { return ip.has_value() && port != 0; }
};
std::string EndpointText(const Endpoint& e);  // address:port, an IPv6 address in brackets

struct Event {
  int kind = 0;  // an EventKind, or a number the outbound does not know
  NodeAddress node = 0, peer = 0, reporter = 0;
  PeerRole role = PeerRole::Leaf;
  PeerRole reporterRole = PeerRole::Planet;
  uint64_t networkID = 0;
  PeerRoute route = PeerRoute::Unknown;
  Endpoint endpoint, previous;
  int pathCount = 0;
  AuthInfo auth;
  bool Is(EventKind k) const { return kind == static_cast<int>(k); }
};

// Whether an event still describes the network's present state (none: the node does not
// know the network): a burst of queued events must not undo a newer state.
bool EventMatchesState(const Event& e, const std::optional<NetworkState>& state);

// The MAC a member has on a network: locally administered, unicast, from both IDs.
MAC MACFor(uint64_t networkID, NodeAddress node);

}  // namespace zelk::outbound::zerotier
