// The outbound side of the data path: adapters (every outbound and every group), the usable
// proxies built from them, the connections they return with their chain bookkeeping, and the
// dialer they dial through. Only contracts live here; implementations are the proxy, group and
// dialer packages. Operations are listed in alphabetical order, fail with error values and may
// be called from many connection tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kernel/api/enums.h"
#include "kernel/api/metadata.h"
#include "kernel/common/buf/buffer.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/utils/ranges.h"

namespace zelk::api {

// Capabilities of an outbound, for the UI and for dialers.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  // The proxy provider it came from; empty when configured directly.
  std::string ProviderName;
  // The proxy it dials through; empty for a direct dial.
  std::string DialerProxy;
  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One delay test. Delay is in milliseconds; 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
};

// The state of a proxy for one extra test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<api::DelayHistory> History;
};

// {"time": RFC 3339 text in local time, "delay": number}
void to_json(nlohmann::json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);
// {"alive": bool, "history": [...]}
void to_json(nlohmann::json& j, const ProxyState& s);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);
// RFC 3339 with the fraction's trailing zeros dropped, in the local time zone.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

class ProxyAdapter;
class Proxy;
class Conn;
class PacketConn;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Expected HTTP statuses of a delay test; the empty list means any status.
using StatusRanges = utils::IntRanges<uint16_t>;

// One outbound: direct, reject, DNS, rematch, relay, the groups and every protocol outbound.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // Server "host:port"; empty for outbounds without a server.
  virtual std::string Addr() const = 0;
  // Releases pooled connections, clients and tasks; called when a reload drops the outbound.
  virtual Result<void> Close() = 0;
  // A stream to the metadata's destination; the connection's chain holds this adapter's name.
  // The outbound may update the metadata (the rematch outbound writes RematchName and
  // SpecialRules).
  virtual netio::Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  // True when the traffic is carried at the IP layer (direct, VPN-style outbounds); groups
  // answer for the member they would use.
  virtual bool IsL3Protocol(const Metadata& metadata) = 0;
  // A UDP session towards the metadata's destination; fails when UDP is not relayed.
  virtual netio::Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  // The outbound's JSON object ("type" is its AdapterType text, "id" its identifier).
  virtual Result<std::string> MarshalJSON() const = 0;
  // Unique among the proxies of a configuration.
  virtual std::string Name() const = 0;
  virtual api::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // Whether it carries UDP over a TCP stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member it would use for this metadata (touch: the caller will really use
  // it). nullptr for every other outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// A usable proxy: an adapter plus liveness and delay history (the last 10 tests).
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Whether the last test against the URL succeeded with an expected status; for a URL never
  // tested, whether the last test of any URL succeeded.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // The recent tests, oldest first.
  virtual std::vector<api::DelayHistory> DelayHistory() const = 0;
  // The state for every other URL the proxy was tested with.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // Milliseconds of the last test against the URL; 65535 when it failed, measured 0 or none
  // was made.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // One delay test through this proxy, recorded in the history and in the URL's state (delay
  // 0 on failure). A status outside `expected` is no error: it returns the delay and counts
  // as a failure only in the URL's state.
  virtual netio::Task<Result<uint16_t>> URLTest(Context ctx, std::string url, StatusRanges expected) = 0;
};

// Chain bookkeeping shared by proxied streams and sessions.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name (and its provider's name to the provider chain).
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // The proxy providers the adapters came from, in the same order.
  virtual Chain ProviderChains() const = 0;
  // The destination as the outbound sees it (the tracker copies it into RemoteDst).
  virtual std::string RemoteDestination() const = 0;
};

// A proxied stream: a connection (read, write, pooled-buffer read and write, close, addresses,
// deadlines) that remembers the adapters and providers that handled it.
class Conn : public netio::Conn, public Connection {};

// A zero-copy datagram: the data is in a buffer the connection allocated and the caller now
// owns; dropping the buffer releases it exactly once. A failed read returns no buffer.
struct PacketData {
  buf::Buffer Data;
  netio::Addr From;
};

// A proxied UDP session.
class PacketConn : public netio::PacketConn, public Connection {
 public:
  // Called before the first datagram is sent: makes sure the metadata has a destination
  // address (the common outbound base resolves Host into DstIP, failing with
  // "can't resolve ip: <cause>").
  virtual netio::Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
  // One datagram read into a buffer owned by the connection.
  virtual netio::Task<Result<PacketData>> WaitReadFrom() = 0;
};

// Outbound socket creation with interface binding, routing mark and address-family racing.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is "host:port".
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // `rAddrPort` is the resolved destination.
  virtual netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                                 api::AddrPort rAddrPort) = 0;
};

}  // namespace zelk::api
