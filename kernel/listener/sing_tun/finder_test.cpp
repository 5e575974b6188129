/*
 * Checks both finders against a made-up machine whose interface list and default interface the
 * tests can change. A counter of listings shows whether a lookup refreshed the snapshot or was
 * answered from it.
 */
#include "kernel/listener/sing_tun/finder.h"

#include <gtest/gtest.h>

namespace zelk::listener::sing_tun {
namespace {

iface::RawInterface Raw(int index, std::string name, std::vector<uint8_t> ip, std::vector<uint8_t> mask) {
  iface::RawInterface r;
  r.Index = index;
  r.Name = std::move(name);
  r.MTU = 1500;
  r.Addresses = std::vector<iface::RawAddress>{{std::move(ip), std::move(mask)}};
  return r;
}

// The lambdas capture `this` and `dialer` refers to `finder`, so a Machine must stay where it was
// built, and `finder` must be declared before `dialer`.
struct Machine {
  std::vector<iface::RawInterface> ifs = {
      Raw(2, "eth0", {10, 0, 0, 5}, {255, 255, 255, 0}),
      Raw(9, "zelk_cloud", {198, 18, 0, 1}, {255, 255, 255, 252}),
  };
  int lists = 0;
  DefaultInterfaceFinder finder{[this]() -> Result<std::vector<iface::RawInterface>> {
    ++lists;
    return ifs;
  }};
  std::string defaultName = "eth0";
  DialerInterfaceFinder dialer{"zelk_cloud", finder, [this] { return defaultName; }};
};

TEST(TunInterfaceFinder, DestinationsPickTheirInterfaceButNeverTheTun) {
  Machine m;
  EXPECT_EQ(m.dialer.FindInterfaceName(*netio::ParseIP("10.0.0.77")), "eth0");
  EXPECT_EQ(m.dialer.FindInterfaceName(*netio::ParseIP("93.184.216.34")), "eth0");
  // Inside the TUN's prefix: the TUN is skipped, the default interface is taken.
  EXPECT_EQ(m.dialer.FindInterfaceName(*netio::ParseIP("198.18.0.2")), "eth0");
  m.defaultName.clear();
  // With the default gone, neither the destination nor the fallback addresses give a name.
  EXPECT_EQ(m.dialer.FindInterfaceName(*netio::ParseIP("93.184.216.34")), "<invalid>");
}

TEST(TunInterfaceFinder, LookupsRefreshOnceForInterfacesTheSystemKnows) {
  Machine m;
  m.finder.systemHasName = [](const std::string& n) { return n == "wlan0"; };
  m.finder.systemHasIndex = [](int i) { return i == 4; };
  ASSERT_TRUE(m.finder.ByName("eth0"));
  EXPECT_EQ(m.lists, 1);
  // Added after the first listing, so only a refresh can reveal it.
  m.ifs.push_back(Raw(4, "wlan0", {192, 168, 1, 2}, {255, 255, 255, 0}));
  auto w = m.finder.ByName("wlan0");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Index, 4);
  EXPECT_EQ(m.lists, 2);
  EXPECT_FALSE(m.finder.ByName("nope"));
  // The system does not know "nope" either, so the count stays at 2.
  EXPECT_EQ(m.lists, 2);
  auto gone = m.finder.ByIndex(77);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "interface not found");
  EXPECT_TRUE(m.finder.ByIndex(4));
  // These are eth0, the TUN and wlan0.
  EXPECT_EQ(m.finder.Interfaces().size(), 3u);
}

}  // namespace
}  // namespace zelk::listener::sing_tun
