// The TUN stacks. The system stack terminates TCP in the machine's own TCP stack: a packet
// from the device is rewritten to come from a translation address of the device's prefix and
// to go to a listener of ours on the device's address, the kernel delivers it to that
// listener, and its replies (which leave through the device again) are rewritten back, so the
// client sees the server it addressed. UDP datagrams and ICMP echoes are handled from the
// packets, or UDP goes to another stack's path (the mixed stack). Each queue of the device
// has a thread that reads it, many packets per wake-up, rewrites TCP in place and writes it
// back by the queue paired with it (so one connection keeps two threads busy, see
// system_stack.cpp); on a GSO device it takes and gives whole TCP super-packets, leaving segmentation and
// checksums to the kernel.
// The user-space stack and the choice of a stack by name are in kernel/tun/userspace.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/tun/device.h"
#include "kernel/tun/handler.h"

namespace zelk::tun {

struct StackOptions {
  boost::asio::any_io_executor executor;  // where the listener and connection tasks run
  std::shared_ptr<Device> device;
  HandlerPtr handler;
  std::chrono::seconds udpTimeout{300};
  std::chrono::seconds icmpTimeout{10};
  // Idle TCP translations are forgotten after this long.
  std::chrono::seconds tcpTimeout{600};
};

struct StackCounters {
  uint64_t packets = 0;
  uint64_t dropped = 0;
  uint64_t wakeups = 0;                  // packets / wakeups is the batch size the device gave
  std::vector<uint64_t> packetsByQueue;  // the packets each queue read (system stack)
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  virtual StackCounters Counters() const = 0;
};

// Where a stack that serves only TCP itself sends its UDP packets: whole IP packets with
// complete checksums, handed over from the reading thread and taken before Input returns (the
// bytes stay the reader's).
class UdpPath {
 public:
  virtual ~UdpPath() = default;
  virtual void Input(std::span<std::byte> packet) = 0;
};

// Without a UDP path the stack hands datagrams to the handler itself.
Result<std::unique_ptr<Stack>> NewSystemStack(StackOptions options, std::shared_ptr<UdpPath> udp = nullptr);

}  // namespace zelk::tun
