// Test support: how the kernel sees a TUN device, by its name: the virtio-net header, the
// queues and the offloads it was given (what `ip -d link` and `ethtool -k` show; sysfs shows
// only the devices of the namespace that mounted it).
#pragma once

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace zelk::tun::testing {

struct DeviceSettings {
  bool found = false;
  bool vnetHeader = false;
  bool multiQueue = false;
  int queues = 0;  // queues attached to the device
  bool tso = false;
  bool checksum = false;
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
  std::string String() const {
    return fmt::format("vnet_hdr {} multi_queue {} queues {} tso {} tx-checksum {}", vnetHeader, multiQueue, queues,
                       tso, checksum);
  }
};

// One legacy ethtool value (ETHTOOL_GTSO, ETHTOOL_GTXCSUM); false when it cannot be read.
inline bool EthtoolFlag(const std::string& name, uint32_t cmd) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ethtool_value v{};
  v.cmd = cmd;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  const bool ok = s >= 0 && ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
  if (s >= 0) ::close(s);
  return ok && v.data != 0;
}

inline DeviceSettings SettingsOf(const std::string& name) {
  DeviceSettings d;
  std::string details;
  if (FILE* p = ::popen(("ip -d link show dev " + name + " 2>/dev/null").c_str(), "r")) {
    char buf[1024];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) details.append(buf, n);
    ::pclose(p);
  }
  d.found = details.find(" tun type tun") != std::string::npos;
  d.vnetHeader = details.find("vnet_hdr on") != std::string::npos;
  d.multiQueue = details.find("multi_queue") != std::string::npos;
  // A multi-queue device says how many queues are attached; any other has one.
  d.queues = d.found ? 1 : 0;
  if (auto at = details.find(" numqueues "); at != std::string::npos) d.queues = std::atoi(details.c_str() + at + 11);
  d.tso = EthtoolFlag(name, ETHTOOL_GTSO);
  d.checksum = EthtoolFlag(name, ETHTOOL_GTXCSUM);
  return d;
}

}  // namespace zelk::tun::testing
