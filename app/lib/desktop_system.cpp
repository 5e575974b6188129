/*
 * Hands start-up and core authorization to one shared System; forced exit and autostart do not go
 * through that instance.
 */
#include <glib.h>

#include <cstdio>

#include "app/lib/desktop_platform.h"
#include "app/platform/platform.h"
#include "app/system/root_prompts.h"
#include "app/system/system.h"

namespace zelk::app {
namespace {

System& systemFacade() {
  // Built by the first call and never deleted, so static destruction at exit leaves it alone.
  static System* system = [] {
    SystemServices services = SystemServices::Platform();
    // Must come before the move below, which gives the services away.
    UseRootPrompts(services);
    return new System(std::move(services));
  }();
  return *system;
}

}  // namespace

ui::Future<int> initSystemFacade() { return systemFacade().init(); }

ui::Future<AuthorizeCode> authorizeCoreAccess() { return systemFacade().authorizeCore(); }

void forceExitProcess() {
  // The process ends without flushing: what the exit logged must reach its reader first.
  std::fflush(stdout);
  std::fflush(stderr);
  System::forceExit();
}

void syncAutoLaunch(bool on) {
  const char* home = g_get_home_dir();
  AutoLaunch("Zelk云", executableDir() + "/launcher", home ? home : "").updateStatus(on);
}

}  // namespace zelk::app
