// The kernel's event hooks as the core fills them once at start. Each turns a kernel event
// into a message for the UI; the provider-loaded and geo-status hooks also schedule the
// ownership reclaim, and the geo-status hook keeps the busy claim of a database the updater
// updates on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/statistic/tracker.h"

namespace zelk::core {

// The slots the apply sequence's provider loads and the geo updater call; each is one
// process-wide function, empty until the core installs it. The proxy wrapper's URL test calls
// the kernel's own slot, adapter::DelayHook.
using ProviderLoadedHookFn = std::function<void(const std::string& name)>;
using GeoStatusHookFn =
    std::function<void(const std::string& name, bool updating, bool skipped, const std::optional<Error>& error)>;
extern atomic::TypedValue<ProviderLoadedHookFn> ProviderLoadedHook;
extern atomic::TypedValue<GeoStatusHookFn> GeoStatusHook;

// "delay" with {"url", "name", "value"}; a failed test (0) reads -1.
void delayTestHook(const std::string& url, const std::string& name, uint16_t delay);
// "request" with the tracker, encoded when its batch is.
void newConnectionHook(const statistic::TrackerPtr& tracker);
// Schedules a reclaim, then "loaded" with the provider name.
void providerLoadedHook(const std::string& name);
// Claims (start) or releases and schedules a reclaim (end), then "geoUpdate".
void geoStatusHook(const std::string& name, bool updating, bool skipped, const std::optional<Error>& error);

// Fills the four slots (adapter::DelayHook, the two above and the statistics manager's
// TrackerJoinHook).
void installKernelHooks();

}  // namespace zelk::core
