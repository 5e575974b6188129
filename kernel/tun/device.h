// A TUN device (layer 3, no packet information header): created by name or taken over from an
// open descriptor, non-blocking, with its addresses, MTU and (with automatic routes) the table
// and policy rules that send traffic into it. Close removes the routes and rules it added; a
// new device of the same settings first removes what a killed process may have left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/iface/iface.h"

namespace zelk::tun {

using Prefix = iface::Prefix;

struct DeviceOptions {
  std::string Name;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  uint32_t MTU = 9000;
  bool AutoRoute = false;
  int TableIndex = 2022;
  int RuleIndex = 9000;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  int FileDescriptor = 0;  // an open device to use instead of creating one
};

// The name of the TUN device behind a descriptor (TUNGETIFF).
Result<std::string> TunnelName(int fd);

class Device {
 public:
  static Result<std::shared_ptr<Device>> Open(DeviceOptions options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int Fd() const { return fd_; }
  const std::string& Name() const { return options_.Name; }
  const DeviceOptions& Options() const { return options_; }
  int Index() const { return index_; }

  // One packet into the buffer; 0 when none is waiting, an error when the device is gone.
  Result<size_t> Read(std::span<std::byte> into);
  // One packet out; a full queue drops it (as a link would).
  Result<void> Write(std::span<const std::byte> packet);

  // Removes the routes and rules, then closes the device (which removes it). Idempotent.
  Result<void> Close();

  // Removes the table's routes and the rules that lead to it; run before routes are set up.
  static void CleanRoutes(const DeviceOptions& options);

 private:
  explicit Device(DeviceOptions options) : options_(std::move(options)) {}
  Result<void> Configure();
  Result<void> SetUpRoutes();

  DeviceOptions options_;
  std::shared_mutex fdMu_;  // writers from any thread against Close
  int fd_ = -1;
  bool ownFd_ = true;
  int index_ = 0;
  bool routed_ = false;
};

}  // namespace zelk::tun
