// The UI's entry, once per process: the native bridge, the system facade (its platform
// version), the bootstrap, the HTTP client's overrides and the root screen, in that order,
// each waited for. A failure anywhere shows the start-up error screen instead (and makes the
// hidden window visible); the root screen is then never built. Errors that escape every step
// are logged as "exception: <error> stack: <trace>".
#pragma once

#include <functional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/store/store.h"

namespace zelk::app {

struct EntrySteps {
  std::function<ui::Result<void>()> initNativeBridge;
  std::function<ui::Future<int>()> initSystem;  // the platform version
  std::function<ui::Task<ui::Result<ui::store::Container*>>(int64_t version)> bootstrap;
  std::function<void(ui::store::Container&)> installHttpOverrides;
  std::function<void(ui::store::Container&)> showRoot;
  // The error screen with the error and its stack trace, then the window shown.
  std::function<ui::Task<void>(std::string error, std::string stackTrace)> showInitFailure;
};

// True when the root screen was shown.
ui::Task<bool> RunEntry(EntrySteps steps);

}  // namespace zelk::app
