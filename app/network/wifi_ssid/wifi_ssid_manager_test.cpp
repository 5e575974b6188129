// The Wi-Fi name reader where NetworkManager is missing: a failure to report, never a name.
#include "app/network/wifi_ssid/wifi_ssid_manager.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

// Nothing owns NetworkManager's name on this fresh private bus, so the first property read in
// getSsid() fails and its error is handed up.
TEST(WifiSsidManager, FailsWhenNetworkManagerIsNotOnTheBus) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  GDBusConnection* client = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(client, nullptr);
  {
    // The inner block ends the manager, and with it the monitor's own reference to client, before
    // the bus is stopped.
    WifiSsidManager manager(client);
    auto ssid = ui::testing::RunSync(manager.getSsid());
    // The outer value shows that the task finished, the inner one whether it succeeded.
    ASSERT_TRUE(ssid.has_value());
    ASSERT_FALSE(ssid->has_value());
    EXPECT_FALSE(ssid->error().Message().empty());
  }
  g_object_unref(client);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace zelk::app
