/*
 * Carries the core through its life: initialisation, checking and applying configurations,
 * switching listeners, shutdown and the removal of files. Initialisation, the listener switches
 * and shutdown change shared state under coreStateLock and answer after releasing it, while the
 * atomic coreInitialized flag is read without the lock. handleInitVorta raises that flag, and
 * handleSetupConfig and handleClearEffect refuse with a text until it has. shutdownSequence lowers
 * it again and serves both the UI's method and the exit hook.
 */
#include "core/hub/lifecycle_methods.h"

#include <filesystem>
#include <system_error>

#include "core/common/core_state.h"
#include "core/common/log_stream.h"
#include "core/configcrypt/config_crypt.h"
#include "core/exit/exit.h"
#include "core/ownership/ownership.h"
#include "core/ownership/private_modes.h"
#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/updater/updater.h"
#include "kernel/config/raw_config.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {
namespace fs = std::filesystem;
using Task = netio::Task<void>;

namespace {

// The result is a view into b, valid only while the bytes live and have not been zeroed.
std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The error text of the raw parse, empty when the document parses.
std::string validateDocument(const Bytes& b) {
  auto raw = config::UnmarshalRawConfig(AsText(b));
  return raw ? std::string() : raw.error().Message();
}

}  // namespace

void forceGc() {
  log::Infoln("[APP] request force GC");
  // Invalidation comes first, so that memory it lets go of can be reclaimed in the same call.
  tunnel::InvalidateAllProxies();
  reclaimMemory();
}

// For home "/h" and profile 7 this gives "/h/profiles/providers" and "/h/profiles/providers/7".
ProviderPaths providerPaths(const std::string& homeDir, int64_t profileId) {
  const fs::path providers = fs::path(homeDir) / "profiles" / "providers";
  return {providers.string(), (providers / std::to_string(profileId)).string()};
}

Task handleInitVorta(const MethodCall&, MethodResponse resp, InitParams params) {
  {
    auto guard = co_await ScopedLock(coreStateLock());
    api::Path().SetHomeDir(params.home_dir);
    // The first reclaim walks the whole directory: off the I/O thread.
    co_await RunBlocking([home = params.home_dir] {
      initOwnership(home);
      keepPrivate(home);
    });
    // Raised last: handleGetIsInit reads the flag without the lock and must not answer true before
    // the ownership work is done.
    coreInitialized.store(true);
  }
  co_await resp.success(true);
}

Task handleGetIsInit(const MethodCall&, MethodResponse resp) { co_await resp.success(coreInitialized.load()); }

Task handleForceGC(const MethodCall&, MethodResponse resp) {
  forceGc();
  co_await resp.success(true);
}

Task shutdownSequence() {
  handleStopLog();  // takes logStreamLock, never together with coreStateLock
  {
    auto guard = co_await ScopedLock(coreStateLock());
    listenersEnabled.store(false);
    listener::StopListener();
    updater::StopGeoUpdater();
    executor::Shutdown();
    appliedConfig() = nullptr;
    // From here on releaseOnExit finds nothing to shut down, so a signal after a UI shutdown does
    // not run the sequence again.
    coreInitialized.store(false);
  }
  // Runs outside the lock, once the applied configuration has been dropped.
  forceGc();
}

Task handleShutdown(const MethodCall&, MethodResponse resp) {
  co_await shutdownSequence();
  co_await resp.success(true);
}

void installShutdownHooks() {
  SetShutdownHooks({[] { return coreInitialized.load(); }, [] { return shutdownSequence(); }});
}

Task handleValidateConfig(const MethodCall&, MethodResponse resp, std::string path) {
  auto bytes = readFile(path);
  if (!bytes) {
    // A failed read is still a successful call whose result is the error text; an empty result
    // means the document parsed.
    co_await resp.success(bytes.error().Message());
    co_return;
  }
  std::string text = validateDocument(*bytes);
  secureZeroConfigBytes(*bytes);
  co_await resp.success(text);
}

Task handleValidateConfigBytes(const MethodCall&, MethodResponse resp, std::string base64) {
  auto bytes = Base64Decode(base64, true);
  if (!bytes) {
    // Bad base64 fails the call itself, unlike a bad document, whose error text is returned as the
    // result.
    co_await resp.failure(kInvalidArguments, bytes.error().Message());
    co_return;
  }
  std::string text = validateDocument(*bytes);
  secureZeroConfigBytes(*bytes);
  co_await resp.success(text);
}

Task handleSetupConfig(const MethodCall&, MethodResponse resp, SetupParams params) {
  if (!coreInitialized.load()) {
    co_await resp.success("not initialized");
    co_return;
  }
  auto err = co_await applyConfig(std::move(params));
  co_await resp.success(err ? err->Message() : std::string());
}

namespace {

// The raw document as JSON, or "core_error".
Task answerRawDocument(MethodResponse resp, Result<Bytes> bytes) {
  if (!bytes) {
    co_await resp.failure(kCoreError, bytes.error().Message());
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(AsText(*bytes));
  // Zeroed before the parse result is looked at, so the error path wipes the buffer too; ToJSON
  // below works from raw alone.
  secureZeroConfigBytes(*bytes);
  if (!raw) {
    co_await resp.failure(kCoreError, raw.error().Message());
    co_return;
  }
  co_await resp.success(config::ToJSON(*raw));
}

}  // namespace

Task handleGetConfig(const MethodCall&, MethodResponse resp, std::string path) {
  co_await answerRawDocument(resp, readFile(path));
}

Task handleGetConfigBytes(const MethodCall&, MethodResponse resp, std::string base64) {
  auto bytes = Base64Decode(base64, true);
  if (!bytes) {
    co_await resp.failure(kInvalidArguments, bytes.error().Message());
    co_return;
  }
  co_await answerRawDocument(resp, std::move(bytes));
}

// False when the mixed port could not be opened (the listener logs why): the UI then reports a
// failed start instead of routing through a port that is not the core's.
Task handleStartListener(const MethodCall&, MethodResponse resp) {
  bool listening = true;
  {
    auto guard = co_await ScopedLock(coreStateLock());
    listenersEnabled.store(true);
    // appliedConfig() is set to null by a shutdown, so this call and the next may be handed a null
    // pointer.
    updateListeners(appliedConfig().get());
    listening = mixedPortListening(appliedConfig().get());
    resolver::ResetConnection();
  }
  co_await resp.success(listening);
}

Task handleStopListener(const MethodCall&, MethodResponse resp) {
  {
    auto guard = co_await ScopedLock(coreStateLock());
    listenersEnabled.store(false);
    listener::StopListener();
    resolver::ResetConnection();
  }
  co_await resp.success(true);
}

Task handleClearEffect(const MethodCall&, MethodResponse resp, int64_t profileId) {
  if (!coreInitialized.load()) {
    co_await resp.success("not initialized");
    co_return;
  }
  // Zero and negative ids are refused before a path is built, so the directory removed below is
  // named by a plain positive number.
  if (profileId <= 0) {
    co_await resp.success("invalid profile id");
    co_return;
  }
  const auto paths = providerPaths(api::Path().HomeDir(), profileId);
  std::string text = co_await RunBlocking([paths] {
    std::error_code ec;
    // A missing directory is no error for remove_all, so clearing the same profile twice succeeds
    // both times.
    fs::remove_all(paths.profileDir, ec);
    if (ec) return fmt::format("remove {}: {}", paths.profileDir, ec.message());
    fs::remove(paths.providersDir, ec);  // only when now empty; a failure is no error
    return std::string();
  });
  co_await resp.success(text);
}

namespace {

// The error text of removing the path (a directory with everything in it), empty when done or
// when there was nothing there.
std::string deletePath(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links: a link to a directory is removed as a link and its
  // target stays.
  const auto st = fs::symlink_status(path, ec);
  // Tested before ec, because a missing path can set ec as well and here counts as already
  // deleted.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return fmt::format("lstat {}: {}", path, ec.message());
  if (st.type() == fs::file_type::directory) {
    if (fs::remove_all(path, ec); ec) return fmt::format("remove {}: {}", path, ec.message());
  } else if (fs::remove(path, ec); ec) {
    return fmt::format("remove {}: {}", path, ec.message());
  }
  return {};
}

}  // namespace

Task handleDelFile(const MethodCall&, MethodResponse resp, std::string path) {
  // Removing a large tree can take long, so it runs off the I/O thread, on a copy of the path.
  std::string text = co_await RunBlocking([path] { return deletePath(path); });
  co_await resp.success(text);
}

}  // namespace zelk::core
