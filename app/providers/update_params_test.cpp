// The kernel settings a running core takes: built from the patch and network settings, and
// changed only by what the core gets.
#include <gtest/gtest.h>

#include "app/providers/config_state.h"
#include "app/providers/update_params.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Changes only the authentication part and leaves the other network settings as they are.
void SetAuthentication(Container& c, bool enable, std::string user, std::string password) {
  c.notifier(networkSettingProvider).update([&](const NetworkProps& n) {
    return n.copyWithAuthentication([&](AuthenticationProps& a) {
      a.enable = enable;
      a.username = user;
      a.password = password;
    });
  });
}

TEST(UpdateParams, TunIsTheKernelsAndCredentialsGoOnlyWithAUserName) {
  Container c;
  c.notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& p) {
    return CopyWith(p, [](PatchVortaConfig& q) {
      q.tun.enable = true;
      // Auto-route off and a route address are the opposite of what the kernel gets, so the checks
      // below fail if the TUN is merely copied.
      q.tun.autoRoute = false;
      q.tun.routeAddress = {"10.0.0.0/8"};
      q.mixedPort = 7000;
      q.mode = Mode::global;
      q.geoUpdateInterval = 12;
    });
  });
  const UpdateParams& p = c.read(updateParamsProvider);
  EXPECT_TRUE(p.tun.enable && p.tun.autoRoute);
  EXPECT_TRUE(p.tun.routeAddress.empty());
  // The device was not edited, so its default has to come through the conversion unchanged.
  EXPECT_EQ(p.tun.device, Tun{}.device);
  EXPECT_EQ(p.mixedPort, 7000);
  EXPECT_EQ(p.mode, Mode::global);
  EXPECT_EQ(p.geoUpdateInterval, 12);
  // Authentication has not been touched yet: the default settings yield no credentials.
  EXPECT_TRUE(p.authentication.empty());

  SetAuthentication(c, true, "", "secret");
  EXPECT_TRUE(c.read(updateParamsProvider).authentication.empty());
  SetAuthentication(c, true, "alice", "secret");
  EXPECT_EQ(c.read(updateParamsProvider).authentication, std::vector<std::string>{"alice:secret"});
  // The user name and password stay filled in, so the switch alone must remove the credentials.
  SetAuthentication(c, false, "alice", "secret");
  EXPECT_TRUE(c.read(updateParamsProvider).authentication.empty());
}

TEST(UpdateParams, SettingsTheCoreDoesNotTakeLiveChangeNothing) {
  Container c;
  int changes = 0;
  auto sub = c.listen(updateParamsProvider, [&](const auto*, const auto&) { ++changes; });
  c.notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& p) {
    return CopyWith(p, [](PatchVortaConfig& q) {
      q.dns.enable = !q.dns.enable;
      q.keepAliveInterval = 90;
      q.tun.routeAddress = {"10.0.0.0/8"};  // the kernel's TUN has none anyway
    });
  });
  // Neither field is in the selection of route mode and authentication.
  c.notifier(networkSettingProvider).update([](const NetworkProps& n) {
    return CopyWith(n, [](NetworkProps& m) {
      m.systemProxy = !m.systemProxy;
      m.bypassDomain = {"example.com"};
    });
  });
  // Unlike the edits above, this one changes a watched value; the result still compares equal
  // because the credentials stay empty.
  SetAuthentication(c, true, "", "ignored");  // no user name: still no credentials
  EXPECT_EQ(changes, 0);

  // The counterpart to the zero above: a field that is passed on does reach the same listener,
  // once.
  c.notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& p) {
    return CopyWith(p, [](PatchVortaConfig& q) { q.allowLan = !q.allowLan; });
  });
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace zelk::app
