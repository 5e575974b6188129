// Handlers of the life-cycle and configuration methods: initialisation, the configuration
// apply, the listeners, reading and checking documents, file clean-up and shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "core/method/arguments.h"
#include "core/method/method_call.h"

namespace zelk::core {

netio::Task<void> handleInitVorta(const MethodCall& call, MethodResponse resp, InitParams params);
netio::Task<void> handleGetIsInit(const MethodCall& call, MethodResponse resp);
netio::Task<void> handleForceGC(const MethodCall& call, MethodResponse resp);
netio::Task<void> handleShutdown(const MethodCall& call, MethodResponse resp);
netio::Task<void> handleValidateConfig(const MethodCall& call, MethodResponse resp, std::string path);
netio::Task<void> handleValidateConfigBytes(const MethodCall& call, MethodResponse resp, std::string base64);
netio::Task<void> handleSetupConfig(const MethodCall& call, MethodResponse resp, SetupParams params);
netio::Task<void> handleGetConfig(const MethodCall& call, MethodResponse resp, std::string path);
netio::Task<void> handleGetConfigBytes(const MethodCall& call, MethodResponse resp, std::string base64);
netio::Task<void> handleStartListener(const MethodCall& call, MethodResponse resp);
netio::Task<void> handleStopListener(const MethodCall& call, MethodResponse resp);
netio::Task<void> handleClearEffect(const MethodCall& call, MethodResponse resp, int64_t profileId);
netio::Task<void> handleDelFile(const MethodCall& call, MethodResponse resp, std::string path);

// What shutdown does (also the clean-up at exit): log stream, listeners, geo updater, kernel
// shutdown, state reset, memory reclamation. Serialised on coreStateLock; harmless twice.
netio::Task<void> shutdownSequence();
// Hands the shutdown sequence and the initialised test to the process's exit path.
void installShutdownHooks();

// The forceGc steps: the log line, the tunnel's merged-proxy cache dropped, memory reclaimed.
void forceGc();
// The provider directory of a profile and the providers directory that holds it.
struct ProviderPaths {
  std::string providersDir;
  std::string profileDir;
};
ProviderPaths providerPaths(const std::string& homeDir, int64_t profileId);

}  // namespace zelk::core
