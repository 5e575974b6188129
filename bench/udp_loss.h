// Where the datagrams of a UDP flood were lost, from the kernels' own counters on both sides
// of the path, so that a loss figure says whose it is: the TUN device's ring (the client sends
// into it faster than the core reads it), the origin's socket (its receive buffer overran) or
// the veth's delivery into the origin's namespace, and what is left: the core itself (its
// queues between reading the device and sending on).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace zelk::bench::tun {

// A counter of a /proc/net/snmp-style file: the row named `table` ("Udp"), the column `field`.
inline uint64_t SnmpCounter(const std::string& path, const std::string& table, const std::string& field) {
  std::ifstream in(path);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(table + ":", 0) != 0 || values.rfind(table + ":", 0) != 0) continue;
    std::istringstream n(names.substr(table.size() + 1)), v(values.substr(table.size() + 1));
    std::string name;
    unsigned long long value = 0;
    while (n >> name && v >> value)
      if (name == field) return value;
  }
  return 0;
}

// The dropped packets of a /proc/net/dev file, received (`rx`) or sent: of the device named
// `device`, or of every device but the loopback when `device` is empty.
inline uint64_t DeviceDropped(const std::string& path, const std::string& device, bool rx) {
  std::ifstream in(path);
  std::string line;
  uint64_t sum = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (device.empty() ? name == "lo" : name != device) continue;
    // Receive: bytes packets errs drop ...(8 fields); transmit: bytes packets errs drop ...
    std::istringstream fields(line.substr(colon + 1));
    unsigned long long f[16] = {};
    for (auto& x : f) fields >> x;
    sum += rx ? f[3] : f[11];
  }
  return sum;
}

struct UdpDrops {
  uint64_t device = 0;      // the TUN device's ring was full (its transmit drops)
  uint64_t origin = 0;      // the origin's receive buffer, or the veth's delivery into its namespace
  uint64_t sendBuffer = 0;  // sends refused for a full send buffer here (waited out, not lost)
};

// The counters now: the device's in this process's namespace, the origin's in its own.
inline UdpDrops ReadUdpDrops(pid_t origin, const std::string& device) {
  const std::string there = fmt::format("/proc/{}/net/", origin);
  UdpDrops d;
  d.device = DeviceDropped("/proc/self/net/dev", device, false);
  d.origin = SnmpCounter(there + "snmp", "Udp", "RcvbufErrors") + DeviceDropped(there + "dev", "", true);
  d.sendBuffer = SnmpCounter("/proc/self/net/snmp", "Udp", "SndbufErrors");
  return d;
}

// The shares of `sent` lost at each place between two readings, and the rest (the core's).
struct UdpLoss {
  double device = 0, origin = 0, core = 0;
  uint64_t sendBufferErrors = 0;
};
inline UdpLoss LossBetween(const UdpDrops& before, const UdpDrops& after, uint64_t sent, uint64_t received) {
  UdpLoss l;
  if (sent == 0) return l;
  const auto lost = sent > received ? sent - received : 0;
  const auto device = std::min(lost, after.device - before.device);
  const auto origin = std::min(lost - device, after.origin - before.origin);
  l.device = static_cast<double>(device) / static_cast<double>(sent);
  l.origin = static_cast<double>(origin) / static_cast<double>(sent);
  l.core = static_cast<double>(lost - device - origin) / static_cast<double>(sent);
  l.sendBufferErrors = after.sendBuffer - before.sendBuffer;
  return l;
}

}  // namespace zelk::bench::tun
