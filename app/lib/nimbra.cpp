#include "app/lib/nimbra.h"

#include "app/core/native_bridge/native_bridge.h"
#include "app/core/transport/transport.h"
#include "app/lib/desktop.h"

extern "C" __attribute__((visibility("default"))) int nimbra_init_bridge(void) {
  auto& bridge = zelk::app::NativeBridge::instance();
  if (bridge.Initialized()) return -1;
  // initApp completes without suspending; starting it runs it to the end.
  auto done = zelk::ui::Start(bridge.initApp());
  return done.IsDone() && done.Value() ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) const char* nimbra_ipc_socket_path(void) {
  return zelk::app::unixSocketPath().c_str();
}

extern "C" __attribute__((visibility("default"))) void* nimbra_create_view(void) {
  return zelk::app::DesktopShell::instance().CreateView();
}

extern "C" __attribute__((visibility("default"))) int nimbra_start(void* window, int, const char* const*) {
  if (window == nullptr) return -1;
  // The bridge is the entry's first step: its failure shows the start-up error screen.
  zelk::app::DesktopShell::instance().Attach(GTK_WINDOW(window));
  return 0;
}

extern "C" __attribute__((visibility("default"))) void nimbra_present(void) {
  zelk::app::DesktopShell::instance().Present();
}
