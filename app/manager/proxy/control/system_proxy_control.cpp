#include "app/manager/proxy/control/system_proxy_control.h"

#include <memory>

#include "app/proxy/system_proxy.h"

namespace zelk::app {
namespace {

// The control's ports are ints; anything out of range is refused by it all the same.
int PortOf(int64_t port) { return port < 1 || port > 65535 ? 0 : static_cast<int>(port); }

// The tasks hold the control, so that one made here outlives every call in flight.
ui::Task<bool> Start(std::shared_ptr<const NetworkCleanup> c, int port, std::vector<std::string> bypass) {
  co_return co_await c->startSystemProxy(port, std::move(bypass));
}
ui::Task<bool> Stop(std::shared_ptr<const NetworkCleanup> c, bool flushDns) {
  co_return co_await c->stopSystemProxy(flushDns);
}
ui::Task<void> Recover(std::shared_ptr<const NetworkCleanup> c) { co_await c->recoverFromAbnormalExit(); }

SystemProxyControl ControlOver(std::shared_ptr<const NetworkCleanup> cleanup) {
  SystemProxyControl control;
  control.startSystemProxy = [cleanup](int64_t port, std::vector<std::string> bypass) {
    return ui::Start(Start(cleanup, PortOf(port), std::move(bypass)));
  };
  control.stopSystemProxy = [cleanup](bool flushDns) { return ui::Start(Stop(cleanup, flushDns)); };
  control.recoverFromAbnormalExit = [cleanup] { return ui::Start(Recover(cleanup)); };
  return control;
}

}  // namespace

SystemProxyControl DesktopSystemProxyControl() {
  // The process-wide control lives as long as the process.
  return ControlOver(std::shared_ptr<const NetworkCleanup>(&networkCleanup(), [](const NetworkCleanup*) {}));
}

SystemProxyControl MakeSystemProxyControl(std::string dataDir, ProxyProcessStart start,
                                          ProxyExecutableCheck hasExecutable) {
  ProxyCommandRunner runner = start ? ProxyCommandRunner(std::move(start)) : ProxyCommandRunner();
  LinuxProxy desktop(std::move(runner),
                     hasExecutable ? std::move(hasExecutable) : ProxyExecutableCheck(HasExecutableOnPath));
  auto proxy = std::make_shared<const SystemProxy>(std::move(desktop));
  return ControlOver(std::make_shared<const NetworkCleanup>(std::move(proxy), std::move(dataDir)));
}

}  // namespace zelk::app
