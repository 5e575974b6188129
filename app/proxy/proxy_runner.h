// Runs a command list in order, one process at a time, on a worker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/proxy/proxy_commands.h"

namespace zelk::app {

class ProxyCommandRunner {
 public:
  // Starts a process and waits for its exit code; a process that cannot be started fails
  // with an I/O error. Called on a worker thread.
  using Start = std::function<ui::Result<int>(const std::string& executable, const std::vector<std::string>& args)>;

  ProxyCommandRunner();  // the platform's process start
  explicit ProxyCommandRunner(Start start) : start_(std::move(start)) {}

  // True when every command exits with 0. A non-zero exit ends the run at once with false (what
  // was set stays); so does a process that cannot be started. An empty list gives false.
  ui::Task<bool> run(std::vector<ProxyCommand> commands) const;

 private:
  Start start_;
};

// The platform's process start behind ProxyCommandRunner.
ui::Result<int> RunProcess(const std::string& executable, const std::vector<std::string>& args);

}  // namespace zelk::app
