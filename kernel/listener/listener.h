// The kernel's inbound listeners: the single-port kinds named by the general configuration
// keys (HTTP, SOCKS, redirect, TProxy, mixed) and the port forwards of `tunnels`. Every
// operation compares what runs with what is asked and keeps a listener whose settings did not
// change, so applying a configuration again keeps the connections of unchanged inbounds. A
// listener that cannot start is logged once and left off until the next call.
//
// Locks: one per single-port kind, one for the forwards, one for the typed inbounds; an
// operation takes only its own, for its whole run. The setters, GetPorts and StopListener take
// none: the slots are single values read and replaced whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kernel/api/listener.h"
#include "kernel/api/tunnel.h"
#include "kernel/listener/config/tuic.h"

namespace zelk::listener::config {
struct Tun;
}

namespace zelk::listener {

// Where every listener's tasks and sockets live; set once by the core before the first call.
void SetExecutor(boost::asio::any_io_executor ex);
// The executor set by SetExecutor, if any (the typed inbounds open their sockets on it).
std::optional<boost::asio::any_io_executor> GetExecutor();

void SetAllowLan(bool allowLan);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

void ReCreateHTTP(int port, api::TunnelPtr tunnel);
void ReCreateSocks(int port, api::TunnelPtr tunnel);
void ReCreateRedir(int port, api::TunnelPtr tunnel);
void ReCreateTProxy(int port, api::TunnelPtr tunnel);
void ReCreateMixed(int port, api::TunnelPtr tunnel);

// One entry of `tunnels`.
struct TunnelConfig {
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Address;
  std::string Target;
  std::string Proxy;
};
// Closes the forwards no longer configured, then opens the new ones, in configured order.
void PatchTunnel(const std::vector<TunnelConfig>& tunnels, api::TunnelPtr tunnel);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
void to_json(nlohmann::json& j, const Ports& p);
Ports GetPorts();

// Brings the one TUN listener of the `tun` key in line with the record: an equal record only
// reloads the running listener, any other closes it and (when enabled) starts a new one. A
// failed start is logged and leaves the record disabled in GetTunConf.
void ReCreateTun(config::Tun tun, api::TunnelPtr tunnel);
// The running TUN listener's record, else the last one applied.
config::Tun GetTunConf();
// Closes the TUN listener, if one runs (the kernel's shutdown).
void Cleanup();

// The one TUIC server of the `tuic-server` key: kept while the record is equal, else closed
// and (when enabled) started anew; a failed start is logged ("Start Tuic server error: %s").
void ReCreateTuic(config::TuicServer conf, api::TunnelPtr tunnel);
// The running TUIC listener's completed record; a disabled, zero record when none runs.
config::TuicServer GetTuicConf();
// The record last handed to ReCreateTuic.
config::TuicServer LastTuicConf();
// Closes the TUIC listener, if one runs.
void CloseTuic();

// The typed inbounds of the `listeners` section, by name. A registered inbound whose option
// record equals the new one keeps running (the new object is dropped unopened); any other
// replaces it, opened after the old one is closed. A failed Listen is logged as
// "Listener %s listen err: %s" and leaves the name unregistered. With dropOld, registered
// names that are not given are closed last. Close errors are ignored.
using InboundMap = std::map<std::string, std::shared_ptr<api::InboundListener>>;
void PatchInboundListeners(const InboundMap& newListenerMap, api::TunnelPtr tunnel, bool dropOld);
// The registered typed inbounds (for inspection).
InboundMap InboundListeners();

// Closes every single-port listener, the TUIC server and the TUN listener; forwards and typed inbounds keep
// running.
void StopListener();

// The listen address of a single-port kind: loopback unless the LAN is allowed, then every
// address ("*") or the bind address.
std::string genAddr(const std::string& host, int port, bool allowLan);
// True when the address has no port, or port 0.
bool portIsZero(const std::string& addr);

}  // namespace zelk::listener
