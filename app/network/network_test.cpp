#include <gio/gio.h>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/network/network.h"
#include "app/network/network_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using R = ConnectivityResult;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

TEST(Network, OnlineAndRestoreDecisions) {
  EXPECT_FALSE(connectivityResultsLookOnline({}));
  EXPECT_FALSE(connectivityResultsLookOnline({R::none}));
  EXPECT_TRUE(connectivityResultsLookOnline({R::vpn}));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, 1500ms, false));
  EXPECT_TRUE(shouldTriggerNetworkRestore(true, true, 2s, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, 5s, std::nullopt));  // the first change after start
  EXPECT_FALSE(shouldTriggerNetworkRestore(false, true, 5s, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, std::nullopt, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, false, 5s, false));
}

TEST(Network, TheLocalAddressPrefersWifiAndIPv4) {
  auto saved = listNetworkInterfaces;
  for (const char* name : {"wlan0", "Wi-Fi", "en0", "eth0"}) EXPECT_TRUE((NetworkInterface{name, {}}.isWifi())) << name;
  EXPECT_FALSE((NetworkInterface{"wlp2s0", {}}.isWifi()));
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> {
    return std::vector<NetworkInterface>{{"enp3s0", {{"192.168.1.5", true}}},
                                         {"wlan0", {{"fe80::1", false}, {"10.0.0.7", true}}},
                                         {"docker0", {}}};
  };
  EXPECT_EQ(*getLocalIpAddress(), "10.0.0.7");
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> {
    return std::vector<NetworkInterface>{{"enp3s0", {{"2001:db8::5", false}}}};
  };
  EXPECT_EQ(*getLocalIpAddress(), "2001:db8::5");
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> { return std::vector<NetworkInterface>{{"x", {}}}; };
  EXPECT_EQ(*getLocalIpAddress(), "");
  listNetworkInterfaces = saved;
  auto real = listNetworkInterfaces(true);
  ASSERT_TRUE(real);
  EXPECT_TRUE(std::any_of(real->begin(), real->end(), [](const NetworkInterface& i) { return i.name == "lo"; }));
}

// A NetworkManager of the test's on a private bus: active connections with a type and an
// access point with an SSID.
class FakeNetworkManager : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    conn_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(conn_, nullptr);
    info_ = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.freedesktop.NetworkManager"><property name="ActiveConnections" type="ao" access="read"/></interface>
      <interface name="org.freedesktop.NetworkManager.Connection.Active">
        <property name="Type" type="s" access="read"/><property name="SpecificObject" type="o" access="read"/></interface>
      <interface name="org.freedesktop.NetworkManager.AccessPoint"><property name="Ssid" type="ay" access="read"/></interface>
      </node>)xml", nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<FakeNetworkManager*>(data);
          const std::string p = path, n = name;
          if (n == "ActiveConnections") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
            for (size_t i = 0; i < self->types.size(); ++i) {
              g_variant_builder_add(&b, "o", ("/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(i)).c_str());
            }
            return g_variant_builder_end(&b);
          }
          if (n == "Type") return g_variant_new_string(self->types.at(p.back() - '0').c_str());
          if (n == "SpecificObject") return g_variant_new_object_path("/org/freedesktop/NetworkManager/AccessPoint/1");
          if (n == "Ssid") return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, self->ssid.data(), self->ssid.size(), 1);
          return nullptr;
        },
        nullptr, {}};
    regs_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/NetworkManager", info_->interfaces[0], &vtable, this, nullptr, nullptr));
    for (int i = 0; i < 3; ++i) {
      regs_.push_back(g_dbus_connection_register_object(conn_, ("/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(i)).c_str(),
                                                        info_->interfaces[1], &vtable, this, nullptr, nullptr));
    }
    regs_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/NetworkManager/AccessPoint/1", info_->interfaces[2], &vtable, this, nullptr, nullptr));
    name_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    client_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ui::testing::RunLoopFor(100ms);
  }
  void TearDown() override {
    g_bus_unown_name(name_);
    for (guint r : regs_) g_dbus_connection_unregister_object(conn_, r);
    g_dbus_node_info_unref(info_);
    g_object_unref(client_);
    g_object_unref(conn_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // NetworkManager's PropertiesChanged naming one property, with its new value or as invalidated.
  void Changed(const char* property, bool invalidated = false) {
    GVariantBuilder changed, gone;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
    if (invalidated) g_variant_builder_add(&gone, "s", property);
    else g_variant_builder_add(&changed, "{sv}", property, g_variant_new_uint32(0));
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed, &gone), nullptr);
  }

  std::vector<std::string> types{"802-3-ethernet"};
  std::string ssid = "home-net";
  GTestDBus* bus_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* client_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> regs_;
  guint name_ = 0;
};

TEST_F(FakeNetworkManager, ConnectivityFollowsTheActiveConnectionsAndTheSsidItsAccessPoint) {
  NetworkManagerMonitor monitor(client_);
  std::vector<std::vector<R>> seen;
  auto sub = monitor.changes().Listen([&](const std::vector<R>& r) { seen.push_back(r); });
  monitor.Start();
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 1; }, 5s));
  EXPECT_EQ(seen[0], std::vector<R>{R::ethernet});
  EXPECT_EQ(**RunSync(monitor.getSsid()), std::nullopt);  // not on Wi-Fi

  types = {"802-11-wireless", "wireguard"};
  Changed("State");  // other properties do not make it look again
  ui::testing::RunLoopFor(200ms);
  EXPECT_EQ(seen.size(), 1u);
  Changed("ActiveConnections");
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2; }, 5s));
  EXPECT_EQ(seen[1], (std::vector<R>{R::wifi, R::vpn}));
  EXPECT_EQ(**RunSync(monitor.getSsid()), std::optional<std::string>("home-net"));

  Changed("ActiveConnections");  // the same list again: nothing new
  ui::testing::RunLoopFor(200ms);
  EXPECT_EQ(seen.size(), 2u);
  types.clear();
  Changed("ActiveConnections", /*invalidated=*/true);
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 3; }, 5s));
  EXPECT_EQ(seen[2], std::vector<R>{R::none});
}

}  // namespace
}  // namespace zelk::app
