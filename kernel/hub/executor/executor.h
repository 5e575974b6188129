// The one place where a parsed configuration becomes the running kernel: ApplyConfig runs the
// steps in a fixed order under the apply lock (log level, trusted certificates, users, the
// profile's store-selected switch and the saved group choices forced on the new groups, proxies
// and rules, sniffer, hosts, general settings, DNS, NTP, firewall rules, port forwards, then the
// background provider loads and the web UI). The live general settings are owned by the
// packages that read them; GetGeneral reads them back, temporaryUpdateGeneral lets a parse run
// under a document's settings and puts the previous ones back afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/adapter/outboundgroup/selections.h"
#include "kernel/common/errors/error.h"
#include "kernel/config/config.h"

namespace zelk::executor {

// Where the kernel's long-lived tasks and sockets live (listeners, the DNS server, the NTP
// service, the tunnel's UDP workers); set once at start, before the first apply. Also installs
// temporaryUpdateGeneral as the parse's general-settings hook.
void SetExecutor(boost::asio::any_io_executor ex);
boost::asio::any_io_executor Executor();

// Called once for every provider whose initial load succeeded, on that provider's task (so it
// must be safe to call from several tasks at once). Set by the core at start.
using ProviderLoadedHook = std::function<void(const std::string& name)>;
void SetProviderLoadedHook(ProviderLoadedHook hook);

// Makes the configuration live. Never fails as a whole: each step logs its own problems and the
// sequence goes on; only the firewall step ends the process (status 2) on an error. `force` is
// accepted and changes nothing: every step runs on every call. The new groups take the cache
// file's choices (when the profile stores them) and then `carried` before the tunnel sees
// them. Returns while provider loads still run.
boost::asio::awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool force,
                                         adapter::outboundgroup::Selections carried = {});

// The live general settings and the listeners' current values. Takes no lock.
config::General GetGeneral();

// Writes the settings process-wide without logging and gives the operation that writes back
// the ones read before. Installed as the parse's hook by SetExecutor.
config::RestoreGeneral temporaryUpdateGeneral(const config::General& general);

// The TUN settings GetGeneral reports while no TUN device runs: the last ones handed to the
// TUN re-creation.
void SetLastTunConf(config::Tun tun);
// The `tun` record last applied (what a partial update of the control interface starts from).
config::Tun LastTunConf();

// Ends the kernel side of a run: the TUN listener, the firewall rules, the fake-IP pool state
// stored. Logs the warning "Pardus shutting down".
void Shutdown();

// Opens the process's cache file on the blocking pool when the raw document keeps its groups'
// selections, which the apply reads first: the open (a file created, mapped and locked) then
// overlaps the rest of the parse. Does nothing once the file is open, or for a document that
// does not store selections.
void OpenCacheFileAhead(const config::RawConfig& raw);

// The plain file read and parsed (no at-rest layers): the system's not-exist error for a
// missing path, "configuration file %s is empty" for an empty file, else the parse's error.
Result<config::Config> ParseWithPath(const std::string& path);
Result<config::Config> ParseWithBytes(std::string_view document);
// What a configuration file may hold, the document's own limit; an endless file (a device, a
// pipe) fails with "configuration file <path> is larger than <limit> bytes".
inline constexpr size_t kMaxConfigSize = config::kMaxDocumentSize;
Result<std::string> readConfig(const std::string& path);

}  // namespace zelk::executor
