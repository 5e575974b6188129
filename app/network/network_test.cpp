/*
 * Checks the online and restore decisions, the choice of the local address, and the monitor
 * against a fake NetworkManager. The address test swaps the global interface lister for fixed
 * lists and puts it back before asking the real one. The monitor's test uses a fixture that starts
 * a private bus with the fake on one connection and the monitor on another. Signals and replies
 * travel through the main loop, so that test runs the loop after each change before it looks at
 * what was published.
 */
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <memory>

#include "app/common/async/testing.h"
#include "app/network/network.h"
#include "app/network/network_manager.h"
#include "app/network/network_manager_testing.h"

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
  // 1.5 s falls short of the 2 s limit; the next line shows that exactly 2 s is enough.
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, 1500ms, false));
  EXPECT_TRUE(shouldTriggerNetworkRestore(true, true, 2s, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, 5s, std::nullopt));  // the first change after start
  // These three each take one condition away from a case that would pass: not initialised, no
  // measured outage, still offline.
  EXPECT_FALSE(shouldTriggerNetworkRestore(false, true, 5s, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, true, std::nullopt, false));
  EXPECT_FALSE(shouldTriggerNetworkRestore(true, false, 5s, false));
}

TEST(Network, TheLocalAddressPrefersWifiAndIPv4) {
  // The lister is a global shared with other tests. Up to the restore the checks are EXPECTs,
  // which do not return early and leave a replacement behind.
  auto saved = listNetworkInterfaces;
  for (const char* name : {"wlan0", "Wi-Fi", "en0", "eth0"}) EXPECT_TRUE((NetworkInterface{name, {}}.isWifi())) << name;
  // The name has neither "wlan" nor "wi-fi" in it and is not exactly en0 or eth0.
  EXPECT_FALSE((NetworkInterface{"wlp2s0", {}}.isWifi()));
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> {
    return std::vector<NetworkInterface>{
        {"enp3s0", {{"192.168.1.5", true}}}, {"wlan0", {{"fe80::1", false}, {"10.0.0.7", true}}}, {"docker0", {}}};
  };
  // wlan0 wins although enp3s0 is listed first and has IPv4, and within wlan0 the IPv4 address
  // wins over the earlier fe80::1.
  EXPECT_EQ(*getLocalIpAddress(), "10.0.0.7");
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> {
    return std::vector<NetworkInterface>{{"enp3s0", {{"2001:db8::5", false}}}};
  };
  // With neither Wi-Fi nor IPv4 to prefer, the IPv6 address is used.
  EXPECT_EQ(*getLocalIpAddress(), "2001:db8::5");
  listNetworkInterfaces = [](bool) -> ui::Result<std::vector<NetworkInterface>> {
    return std::vector<NetworkInterface>{{"x", {}}};
  };
  // Having no address is a success with an empty string, not a failure.
  EXPECT_EQ(*getLocalIpAddress(), "");
  listNetworkInterfaces = saved;
  auto real = listNetworkInterfaces(true);
  ASSERT_TRUE(real);
  EXPECT_TRUE(std::any_of(real->begin(), real->end(), [](const NetworkInterface& i) { return i.name == "lo"; }));
}

// A NetworkManager of the test's on a private bus, and the client's connection to that bus.
class NetworkManagerBus : public ::testing::Test {
 protected:
  // The bus has to be up before Connect() can ask for its address, and the fake needs a working
  // connection to register on.
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
    nm_ = std::make_unique<testing::FakeNetworkManager>(conn_);
    client_ = Connect();
    // Gives the fake's name request time to complete; before that, calls to NetworkManager's name
    // would find no owner.
    ui::testing::RunLoopFor(100ms);
  }
  void TearDown() override {
    // The fake unregisters itself through its connection, so it goes before the connections, and
    // they go before the bus.
    nm_.reset();
    g_object_unref(client_);
    g_object_unref(conn_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // Each call opens a separate connection, so the fake and the client are distinct peers. The
  // message bus flag makes GDBus register with the bus daemon, without which no names could be
  // used. Returns null on failure, as the error is not collected.
  GDBusConnection* Connect() {
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<testing::FakeNetworkManager> nm_;
};

TEST_F(NetworkManagerBus, ConnectivityFollowsTheActiveConnectionsAndTheSsidItsAccessPoint) {
  NetworkManagerMonitor monitor(client_);
  std::vector<std::vector<R>> seen;
  auto sub = monitor.changes().Listen([&](const std::vector<R>& r) { seen.push_back(r); });
  monitor.Start();
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 1; }, 5s));
  EXPECT_EQ(seen[0], std::vector<R>{R::ethernet});
  // The first * unwraps what RunSync returns and the second the Result, leaving the optional SSID.
  EXPECT_EQ(**RunSync(monitor.getSsid()), std::nullopt);  // not on Wi-Fi

  // Setting the types sends no signal. The list now really differs, so the unchanged count below
  // shows that "State" was filtered out, not that an equal list was dropped.
  nm_->setTypes({"802-11-wireless", "wireguard"});
  nm_->Changed("State");  // other properties do not make it look again
  ui::testing::RunLoopFor(200ms);
  EXPECT_EQ(seen.size(), 1u);
  nm_->Changed("ActiveConnections");
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2; }, 5s));
  EXPECT_EQ(seen[1], (std::vector<R>{R::wifi, R::vpn}));
  EXPECT_EQ(**RunSync(monitor.getSsid()), std::optional<std::string>("home-net"));

  nm_->Changed("ActiveConnections");  // the same list again: nothing new
  ui::testing::RunLoopFor(200ms);
  EXPECT_EQ(seen.size(), 2u);
  nm_->setTypes({});
  // Takes the other path through the signal check, where the property is listed as invalidated
  // without a value. The empty connection list then comes out as [none].
  nm_->Changed("ActiveConnections", /*invalidated=*/true);
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 3; }, 5s));
  EXPECT_EQ(seen[2], std::vector<R>{R::none});
}

}  // namespace
}  // namespace zelk::app
