/*
 * Builds the settings for a running core in two steps: the patch settings are copied field by
 * field, then the TUN and the credentials are replaced by values that depend on the network
 * settings. Edits to settings outside the two selections leave the result equal.
 */
#include "app/providers/update_params.h"

#include "app/models/derived/derived_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {

const ui::store::DerivedProvider<UpdateParams> updateParamsProvider{
    "updateParamsProvider", ui::store::Lifetime::kAutoDispose, [](ui::store::Ref& ref) {
      const auto network = ref.watch(networkSettingProvider, [](const NetworkProps& n) {
        return VM2<RouteMode, AuthenticationProps>{n.routeMode, n.authentication};
      });
      UpdateParams params = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) {
        UpdateParams fromPatch;
        fromPatch.tun = p.tun;
        fromPatch.mixedPort = p.mixedPort;
        fromPatch.allowLan = p.allowLan;
        fromPatch.findProcessMode = p.findProcessMode;
        fromPatch.mode = p.mode;
        fromPatch.logLevel = p.logLevel;
        fromPatch.ipv6 = p.ipv6;
        fromPatch.tcpConcurrent = p.tcpConcurrent;
        fromPatch.externalController = p.externalController;
        fromPatch.secret = p.externalControllerSecret;
        fromPatch.unifiedDelay = p.unifiedDelay;
        fromPatch.geoAutoUpdate = p.geoAutoUpdate;
        fromPatch.geoUpdateInterval = p.geoUpdateInterval;
        return fromPatch;
      });
      // Needs the copied TUN from the step above, and converts it using the route mode.
      params.tun = params.tun.getRealTun(network.a);
      // Empty unless authentication is on with a user name; "alice" and "secret" give the single
      // entry "alice:secret".
      params.authentication = network.b.credentials();
      return params;
    }};

}  // namespace zelk::app
