// The service mode: what the service manager runs. It serves the helper protocol on the
// helper's socket to the owner alone until SIGTERM or SIGINT, then lets the open connections
// finish, stops the managed core and returns.
#pragma once

#include <memory>
#include <string>

#include "helper/service/hub/error.h"
#include "helper/service/hub/managed_core.h"
#include "helper/service/hub/message_log.h"
#include "helper/service/hub/owner.h"
#include "helper/service/linux/server.h"

namespace zelk::helper_linux {

struct ServiceConfig {
  std::string socket_path{kHelperSocketPath};
  hub::OwnerIdentity owner;
  hub::CoreImage image;
  // Where the start route reads the owner again; the process environment in production.
  hub::EnvLookup env = hub::ProcessEnv();
  // The service manager's SIGTERM and SIGINT begin the shutdown.
  bool stop_on_signals = true;
  ServerLimits limits;
};

class HelperService {
 public:
  explicit HelperService(ServiceConfig config);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Start-up: the runtime, the signal listeners, the socket; then serving begins.
  hub::HelperResult<void> Start();
  // Begins the graceful shutdown, as a signal does.
  void Shutdown();
  // Blocks until the shutdown has drained every connection, then stops the managed core.
  // A core that does not stop is logged; the result is success all the same.
  hub::HelperResult<void> Wait();

  hub::MessageLog& Log() { return *log_; }
  hub::CoreSupervisor& Core() { return *core_; }

 private:
  struct Signals;
  ServiceConfig config_;
  std::shared_ptr<hub::MessageLog> log_;
  std::shared_ptr<hub::CoreSupervisor> core_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Signals> signals_;
  std::unique_ptr<HelperServer> server_;
  bool waited_ = false;
};

// The service mode with the owner from the environment and the built-in core digest.
hub::HelperResult<void> run_service(std::string core_sha256);

}  // namespace zelk::helper_linux
