// The core's life-cycle state, shared by the life-cycle, configuration and live-update methods,
// and the operations on it that several methods share.
//
// Locks: coreStateLock serialises initVorta, setupConfig (the whole apply), updateConfig,
// startListener, stopListener and shutdown; it is taken before selectionLock and before the
// kernel's apply lock. The flags are atomic so that readers without the lock see whole values.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/configcrypt/config_crypt.h"
#include "core/method/arguments.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/config/config.h"

namespace zelk::core {

// Held across awaits (the apply downloads), hence awaitable.
AsyncMutex& coreStateLock();
// changeProxy's choice and the clearing of a forced one; never held across an await.
std::mutex& selectionLock();

// Set by initVorta, cleared by shutdown.
inline std::atomic<bool> coreInitialized{false};
// Set by startListener, cleared by stopListener and shutdown.
inline std::atomic<bool> listenersEnabled{false};

// The configuration applied by the last successful setupConfig; none before the first and after
// shutdown. Read and written only under coreStateLock (updateConfig edits its general section).
std::shared_ptr<config::Config>& appliedConfig();

// The "test-url" of the last setupConfig that gave a non-empty one; empty until then.
std::string defaultDelayTestURL();
void setDefaultDelayTestURL(std::string url);

// ---- shared operations ----

// The decoded content of the file at rest (empty when no layer yields a configuration); a
// missing path gives the lookup error. The caller zeroes the bytes after use.
Result<Bytes> readFile(const std::string& path);
// readFile, then the parse; empty content fails with "configuration file %s decrypt failed or
// empty".
Result<config::Config> loadConfig(const std::string& path);
// The core's side of setupConfig; takes coreStateLock itself. Gives the error or none.
netio::Task<std::optional<Error>> applyConfig(SetupParams params);
// Re-creates the listeners from the configuration when listeners are enabled; nothing when
// `cfg` is null or they are off. The caller holds coreStateLock.
void updateListeners(const config::Config* cfg);
// Whether the mixed port that the configuration names listens (true without a configuration or
// without a mixed port). The UI routes through that port alone; when another program holds it,
// the UI's requests would reach that program instead.
bool mixedPortListening(const config::Config* cfg);
// Starts (or restarts) the periodic geo updater when its auto-update switch is on, else stops it.
void reconcileGeoUpdater();
// Releases memory no longer in use at once.
void reclaimMemory();

}  // namespace zelk::core
