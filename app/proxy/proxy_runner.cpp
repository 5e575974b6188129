/*
 * Runs each command on a worker and awaits its exit code before handing over the next, so commands
 * never overlap and list order is execution order.
 */
#include "app/proxy/proxy_runner.h"

#include "app/common/async/worker.h"
#include "app/common/process/process.h"

namespace zelk::app {

ui::Result<int> RunProcess(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv{executable};
  // The executable itself leads the list, as argv[0].
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = ui::RunAndWait(argv);
  if (!ran) return ui::Fail(ran.error());
  return ran->status;
}

ProxyCommandRunner::ProxyCommandRunner() : start_(RunProcess) {}

ui::Task<bool> ProxyCommandRunner::run(std::vector<ProxyCommand> commands) const {
  if (commands.empty()) co_return false;
  // Each job captures copies of this function and its command, so it holds no reference into the
  // runner or the loop.
  Start start = start_;
  for (auto& command : commands) {
    auto code = co_await ui::OnWorker([start, command] { return start(command.executable, command.arguments); });
    if (!code || *code != 0) co_return false;
  }
  co_return true;
}

}  // namespace zelk::app
