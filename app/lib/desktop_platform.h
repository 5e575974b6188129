// The desktop's system facade and system proxy control, behind plain functions: their headers
// cannot be included beside the UI's models (the proxy control and the models both declare a
// Proxy).
#pragma once

#include <string>

#include "app/common/async/async.h"
#include "app/enum/enum.h"

namespace zelk::app {

// The system facade of the process, created at the first call: its platform version.
ui::Future<int> initSystemFacade();
[[noreturn]] void forceExitProcess();
// The core's TUN privileges through the system facade (helper service, pkexec or sudo).
ui::Future<AuthorizeCode> authorizeCoreAccess();
// The desktop autostart entry of the launcher brought in line with the setting.
void syncAutoLaunch(bool on);

void setSystemProxyDataDir(std::string dir);
ui::Future<bool> stopSystemProxy(bool flushDns);

}  // namespace zelk::app
