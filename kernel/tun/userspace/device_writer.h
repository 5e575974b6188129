// Writes what a user-space stack sends into its device on a thread of its own. The thread that
// made the packets (a connection's relay, the device's reader with its ACKs) hands them over
// and goes back to its own work while the device takes them: a write into the device runs the
// client's TCP receive inside it, which costs about as much as the relay's read from its
// origin, so one busy connection keeps two threads at work instead of one. Packets leave in
// the order they were handed over; beyond the stack's out queue of them waiting, the rest are dropped as a full
// device queue drops them (TCP sends them again).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/tun/netstack/stack.h"

namespace zelk::tun::userspace {

class DeviceWriter {
 public:
  // Writes a batch into the device; runs on the writer's thread only.
  using WriteFunc = std::function<void(std::vector<netstack::OutPacket>& packets)>;

  // Holds at most `maxQueued` packets waiting: the stack's own bound on what it sends.
  DeviceWriter(WriteFunc write, size_t maxQueued);
  ~DeviceWriter() { Stop(); }
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // Moves the packets into the queue (the vector keeps its moved-from elements); wakes the
  // thread only when it waits. From any thread.
  void Take(std::vector<netstack::OutPacket>& packets);
  // Writes nothing more, drops what waits and joins the thread; idempotent.
  void Stop();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Loop();

  WriteFunc write_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<netstack::OutPacket> queue_;  // under mu_
  bool waiting_ = false;                    // under mu_: the thread sleeps on cv_
  bool stopped_ = false;                    // under mu_
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace zelk::tun::userspace
