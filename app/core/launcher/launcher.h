// Starting the core: as a child of the UI (direct) or through the helper service, with the
// helper path falling back to a child when the helper cannot verify or launch the core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/core/helper/helper_client.h"

namespace zelk::app {

enum class CoreProcessOwner { direct, helper };
std::string_view OwnerName(CoreProcessOwner o);

struct CoreProcessStopResult {
  bool stopped = false;
  bool exitConfirmed = false;
  bool operator==(const CoreProcessStopResult&) const = default;
};

// A started child with piped standard streams; its exit is seen on the main loop.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t pid() const = 0;
  // Completes with the wait status once the child exited (and was reaped).
  virtual ui::Future<int> exited() const = 0;
  // False when the child had already exited.
  virtual bool Signal(int sig) = 0;
};

// Starts the executable with the arguments (no shell), standard streams piped to the UI;
// standard output is drained, standard error logged line by line at warning level. It runs with
// the core's environment (kernel/common/posix/core_environment.h).
using ProcessStart = std::function<ui::Result<std::shared_ptr<ChildProcess>>(const std::string& executable,
                                                                             const std::vector<std::string>& args)>;
ui::Result<std::shared_ptr<ChildProcess>> StartChildProcess(const std::string& executable,
                                                            const std::vector<std::string>& args);

class CoreProcessLease {
 public:
  virtual ~CoreProcessLease() = default;
  virtual const std::string& sessionId() const = 0;
  virtual int64_t pid() const = 0;
  virtual CoreProcessOwner owner() const = 0;
  virtual ui::Future<ui::Result<CoreProcessStopResult>> stop(ui::Duration timeout) = 0;
};
using LeasePtr = std::shared_ptr<CoreProcessLease>;

class CoreProcessLauncher {
 public:
  virtual ~CoreProcessLauncher() = default;
  virtual ui::Future<ui::Result<LeasePtr>> start(const std::string& socketPath, const std::string& sessionId) = 0;
};
using LauncherPtr = std::shared_ptr<CoreProcessLauncher>;

class DirectCoreLauncher : public CoreProcessLauncher {
 public:
  DirectCoreLauncher(ProcessStart processStart, std::string corePath)
      : start_(std::move(processStart)), core_path_(std::move(corePath)) {}
  ui::Future<ui::Result<LeasePtr>> start(const std::string& socketPath, const std::string& sessionId) override;

 private:
  ProcessStart start_;
  std::string core_path_;
};

using ProcessProbe = std::function<ui::Result<bool>(int64_t pid)>;

class HelperLauncher : public CoreProcessLauncher {
 public:
  HelperLauncher(HelperClient* client, ProcessProbe probe) : client_(client), probe_(std::move(probe)) {}
  ui::Future<ui::Result<LeasePtr>> start(const std::string& socketPath, const std::string& sessionId) override;

 private:
  ui::Task<ui::Result<LeasePtr>> DoStart(std::string socketPath, std::string sessionId);
  HelperClient* client_;
  ProcessProbe probe_;
  ui::TaskScope scope_;
};

class FallbackCoreLauncher : public CoreProcessLauncher {
 public:
  FallbackCoreLauncher(LauncherPtr helper, LauncherPtr direct)
      : helper_(std::move(helper)), direct_(std::move(direct)) {}
  ui::Future<ui::Result<LeasePtr>> start(const std::string& socketPath, const std::string& sessionId) override;

 private:
  ui::Task<ui::Result<LeasePtr>> DoStart(std::string socketPath, std::string sessionId);
  LauncherPtr helper_;
  LauncherPtr direct_;
  ui::TaskScope scope_;
};

class HelperLauncherResolver {
 public:
  using ReadinessProbe = std::function<ui::Future<HelperReadiness>()>;
  HelperLauncherResolver(bool helperUsable, LauncherPtr direct, LauncherPtr helper, ReadinessProbe probe)
      : usable_(helperUsable), direct_(std::move(direct)), helper_(std::move(helper)), probe_(std::move(probe)) {}
  // Chosen anew at every start.
  ui::Future<LauncherPtr> resolve();

 private:
  ui::Task<LauncherPtr> DoResolve();
  bool usable_;
  LauncherPtr direct_;
  LauncherPtr helper_;
  ReadinessProbe probe_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
