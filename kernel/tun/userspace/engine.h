// The user-space stack of a TUN device: the kernel's own TCP/IP stack (kernel/tun/netstack),
// taking packets for every address. A thread reads the device and hands the stack what it read
// at once; what the stack sends goes into the device from a writing thread (DeviceWriter). TCP connections and UDP
// datagrams go to the handler with the addresses the client used; echo requests are answered from the packets. Without
// `readDevice` (the mixed stack) the engine serves only the UDP packets given to Input.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/tun/netstack/stack.h"
#include "kernel/tun/stack.h"
#include "kernel/tun/userspace/device_writer.h"

namespace zelk::tun::userspace {

class Engine final : public UdpPath, public std::enable_shared_from_this<Engine> {
 public:
  Engine(StackOptions o, bool readDevice);
  ~Engine() override;
  Result<void> Start();
  // Ends the stack's connections and flows and stops the threads; idempotent.
  void Close();
  // One UDP packet of the mixed stack, from its reading thread.
  void Input(std::span<std::byte> packet) override;
  StackCounters Counters() const;

 private:
  void ReadLoop();
  void Echo(std::span<std::byte> packet);
  void OnDatagram(buf::Buffer payload, netio::Addr from, netio::Addr to);
  void Dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  StackOptions o_;
  const bool read_device_;
  size_t mtu_ = 9000;
  std::shared_ptr<DeviceWriter> writer_;
  std::shared_ptr<netstack::Stack> stack_;
  std::mutex close_mu_;
  int stop_ = -1;  // an eventfd that ends the reader's poll
  std::thread reader_;
  std::atomic<uint64_t> packets_{0}, dropped_{0}, wakeups_{0};
};

}  // namespace zelk::tun::userspace
