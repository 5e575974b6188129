/*
 * Turns kernel events into UI messages on the process-wide MessageQueues. installKernelHooks
 * stores the four functions in their slots, two of them defined here and two owned by the kernel,
 * and events reach this code only after that. The geo hook also shares UpdateClaims with the geo
 * update method, so the two can see each other's work.
 */
#include "core/hooks/hooks.h"

#include "core/common/update_claims.h"
#include "core/message/message.h"
#include "core/ownership/ownership.h"
#include "kernel/adapter/proxy.h"
#include "kernel/component/statistic/manager.h"
#include "kernel/component/statistic/tracker_json.h"

namespace zelk::core {

atomic::TypedValue<ProviderLoadedHookFn> ProviderLoadedHook;
atomic::TypedValue<GeoStatusHookFn> GeoStatusHook;

void delayTestHook(const std::string& url, const std::string& name, uint16_t delay) {
  MessageQueues::Instance().sendMessage(kDelayMessage, DelayData(url, name, delay));
}

void newConnectionHook(const statistic::TrackerPtr& tracker) {
  // The lambda keeps the tracker until the batch is encoded and reads the counters then: 42 bytes
  // uploaded after the join still show in the event.
  MessageQueues::Instance().sendEncoded(kRequestMessage, [tracker](std::string& out) {
    if (auto info = tracker->Info()) {
      statistic::AppendJSON(out, *info);
    } else {
      out += "null";
    }
  });
}

void providerLoadedHook(const std::string& name) {
  scheduleReclaimOwnership();
  MessageQueues::Instance().sendMessage(kLoadedMessage, MessageJson(name));
}

void geoStatusHook(const std::string& name, bool updating, bool skipped, const std::optional<Error>& error) {
  // The claim changes before the message is queued, so the UI is not told of an end while this
  // hook's own claim is still held.
  if (updating) {
    UpdateClaims::Instance().claimGeoUpdateFromHook(name);
  } else {
    UpdateClaims::Instance().releaseGeoUpdateFromHook(name);
    scheduleReclaimOwnership();
  }
  MessageQueues::Instance().sendMessage(kGeoUpdateMessage,
                                        GeoUpdateData(name, updating, skipped, error ? error->Message() : ""));
}

void installKernelHooks() {
  adapter::DelayHook.Store(delayTestHook);
  statistic::TrackerJoinHook.Store(newConnectionHook);
  ProviderLoadedHook.Store(providerLoadedHook);
  GeoStatusHook.Store(geoStatusHook);
}

}  // namespace zelk::core
