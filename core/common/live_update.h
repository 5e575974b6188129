// The live settings update: the changed general settings that updateConfig carries, decoded
// whole before anything changes, and their effect on the applied configuration and on the
// live kernel state that reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"
#include "kernel/component/process/process.h"
#include "kernel/config/config.h"
#include "kernel/hub/route/server.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {

// The "tun" object: "enable" is always applied (absent: off), the rest only when present.
struct TunUpdate {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<api::TUNStack> stack;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<bool> autoRoute;
  std::optional<std::vector<config::IPPrefix>> routeAddress;
};

// Every key optional; absent or null leaves the setting as it is.
struct LiveUpdate {
  std::optional<TunUpdate> tun;                             // "tun"
  std::optional<bool> allowLan;                             // "allow-lan"
  std::optional<int64_t> mixedPort;                         // "mixed-port"
  std::optional<process::FindProcessMode> findProcessMode;  // "find-process-mode"
  std::optional<config::TunnelMode> mode;                   // "mode"
  std::optional<log::LogLevel> logLevel;                    // "log-level"
  std::optional<bool> ipv6;                                 // "ipv6"
  std::optional<bool> sniffing;                             // "sniffing"
  std::optional<bool> tcpConcurrent;                        // "tcp-concurrent"
  std::optional<std::string> externalController;            // "external-controller"
  std::optional<std::string> secret;                        // "secret"
  std::optional<std::string> interfaceName;                 // "interface-name"
  std::optional<bool> unifiedDelay;                         // "unified-delay"
  std::optional<std::vector<std::string>> authentication;   // "authentication"
  std::optional<bool> geoAutoUpdate;                        // "geo-auto-update"
  std::optional<int64_t> geoUpdateInterval;                 // "geo-update-interval"
};

// A value of the wrong JSON type fails with the decoder's text; the enumerations with
// "invalid find process mode", "invalid mode", "invalid log-level" and "invalid tun stack".
Result<LiveUpdate> DecodeLiveUpdate(const nlohmann::ordered_json& fields);
// The same as a method argument decoder (updateConfig's table entry decodes with it).
Result<void> DecodeInto(const nlohmann::ordered_json& fields, LiveUpdate& out);

// Writes the present settings into the general section and the live state, in the order
// mixed-port, allow-lan, sniffing, find-process-mode, tcp-concurrent, interface-name,
// unified-delay, mode, log-level, ipv6, tun.
void applyGeneralUpdate(config::Config& cfg, tunnel::Tunnel& tunnel, const LiveUpdate& update);

// "user:password" entries become the configuration's users (an entry without ":" is
// skipped) and the proxy authenticator; with at least one user the skip-authentication
// prefixes are emptied, with none authentication is off.
void applyAuthentication(config::Config& cfg, const std::vector<std::string>& entries);

// Stores a given control address and secret that differ from the applied ones; true when
// either changed and the control servers must be re-created.
bool updateControlAddress(config::Config& cfg, const std::optional<std::string>& address,
                          const std::optional<std::string>& secret = std::nullopt);

// The control servers' settings from the applied configuration: its controller section, the
// debug switch of the log level and, when the document has a "tls" section, its certificate.
route::Config routeConfig(const config::Config& cfg);

// Sets the geo updater's switch and interval where given and different; when either changed,
// runs `reconcile` (which starts, restarts or stops the periodic update). True on a change.
bool syncGeoUpdater(std::optional<bool> autoUpdate, std::optional<int64_t> intervalHours,
                    const std::function<void()>& reconcile);

}  // namespace zelk::core
