// The ZeroTier node as the outbound uses it: what an embedded node library offers (a node
// with its identity and state store, its wire transport over UDP or a TCP relay, joins and
// network states, events, and the Ethernet frames of a network). This build has no such
// library: its transport cannot be made, so a start fails with a clear error before anything
// touches the network or the disk. Tests put a library of their own behind the same
// interface (SetLibrary).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/zerotiernode/store.h"
#include "kernel/adapter/outbound/zerotiernode/types.h"
#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"

namespace zelk::outbound::zerotier {

// Where the node's frames go: the node itself, for the IP link of a network.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual NodeAddress Address() const = 0;
  // Never waits; a frame the node cannot take is dropped with an error.
  virtual Result<void> SendFrame(uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
                                 std::span<const std::byte> payload) = 0;
};

enum class TCPFallbackMode { Auto, Force, Disable };
// "auto" (or empty), "force", "disable", exactly; else "invalid ZeroTier TCP fallback mode
// %q; expected auto, force, or disable".
Result<TCPFallbackMode> ParseTCPFallbackMode(std::string_view text);
std::string_view TCPFallbackModeName(TCPFallbackMode m);
// The ZeroTier service's relay, used when the entry names none.
inline constexpr std::string_view kDefaultTCPFallbackRelay = "204.80.128.1:443";

struct TransportInterface {
  std::string name;
  uint32_t flags = 0;
  std::vector<Prefix> prefixes;
};

// A local path the transport sends from.
struct DirectPath {
  Endpoint local;
};

enum class TransportLogLevel { Debug, Info, Warning };

struct TransportConfig {
  std::shared_ptr<api::Dialer> dialer;
  std::function<netio::Task<Result<std::vector<TransportInterface>>>()> interfaces;
  std::string interfaceName;
  bool sharedUDP = true;  // bind own UDP sockets; else one dialled flow per remote endpoint
  bool requiredSharedUDP = false;
  int primaryPort = 0;
  int secondaryPort = 0;
  TCPFallbackMode tcpFallbackMode = TCPFallbackMode::Auto;
  std::string tcpFallbackRelay;
  std::function<void(TransportLogLevel, const std::string&)> log;
};
// The ports and the relay: "ZeroTier primary port must be between 0 and 65535", "ZeroTier
// secondary port must be between -1 and 65535", "ZeroTier primary and secondary ports must
// differ", "invalid ZeroTier TCP fallback relay: %w".
Result<void> ValidateTransportConfig(const TransportConfig& c);

class Node;

class WireTransport {
 public:
  virtual ~WireTransport() = default;
  // Opens the sockets and serves the node until the scope ends or Close.
  virtual Result<void> Start(Context ctx, std::shared_ptr<Node> node) = 0;
  virtual std::vector<DirectPath> DirectPaths() = 0;
  // Idempotent; unblocks the node's sends.
  virtual void Close() = 0;
  // Until the transport's tasks that call into the node have returned.
  virtual netio::Task<void> Wait() = 0;
};

struct NodeCallbacks {
  std::function<void(Event)> event;
  std::function<void(NetworkConfig)> config;  // a configuration the node accepted
  std::function<void(Frame)> frame;           // never blocks; the payload is the outbound's
};

// A planet file, checked for being readable; its world format is the library's.
struct Planet {
  std::vector<std::byte> bytes;
};

struct NodeSettings {
  std::optional<Identity> identity;  // none: load from the store or make a new one there
  std::shared_ptr<FileStore> store;
  std::shared_ptr<WireTransport> wire;
  std::optional<Planet> planet;
  NodeCallbacks callbacks;
  std::function<std::vector<DirectPath>()> directPaths;
  int physicalMTU = 0;  // 0: 1432
  bool lowBandwidth = false;
  bool encryptedHello = false;
  NodeAddress remoteTraceTarget = 0;
  uint32_t remoteTraceLevel = 0;
};

class Node : public FrameSender {
 public:
  virtual Result<void> Orbit(uint64_t world, NodeAddress seed) = 0;
  virtual Result<void> Join(uint64_t networkID) = 0;
  // None while the node does not know the network.
  virtual std::optional<NetworkState> Network(uint64_t networkID) = 0;
  virtual Result<void> Refresh(uint64_t networkID) = 0;
  // The node's timers until the scope ends.
  virtual netio::Task<void> Run(Context ctx) = 0;
  virtual void Close() = 0;
};

// What a node library makes.
class Library {
 public:
  virtual ~Library() = default;
  virtual Result<std::shared_ptr<WireTransport>> NewTransport(TransportConfig config) = 0;
  virtual Result<std::shared_ptr<Node>> NewNode(NodeSettings settings) = 0;
};

// "zerotier: the ZeroTier node library is not available in this build".
Error ErrNoNodeLibrary();
// The library outbounds use from now on; null restores this build's, which has none.
void SetLibrary(std::shared_ptr<Library> library);
std::shared_ptr<Library> CurrentLibrary();

}  // namespace zelk::outbound::zerotier
