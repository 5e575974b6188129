/*
 * Take appends under the mutex and Loop swaps the whole queue out to write it unlocked, so a slow
 * device holds up no producer.
 */
#include "kernel/tun/userspace/device_writer.h"
#include "kernel/common/cpus/cpus.h"

namespace zelk::tun::userspace {

DeviceWriter::DeviceWriter(WriteFunc write, size_t maxQueued) : write_(std::move(write)), max_queued_(maxQueued) {
  thread_ = std::thread([this] {
    RunOnProcessCpus();
    Loop();
  });
}

void DeviceWriter::Take(std::vector<netstack::OutPacket>& packets) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    // A batch being written no longer counts: with a bound of 4096 and 4090 waiting, 10 packets
    // give 6 queued and the last 4 dropped.
    const size_t room = max_queued_ > queue_.size() ? max_queued_ - queue_.size() : 0;
    const size_t n = std::min(room, packets.size());
    for (size_t i = 0; i < n; ++i) queue_.push_back(std::move(packets[i]));
    if (n < packets.size()) dropped_.fetch_add(packets.size() - n, std::memory_order_relaxed);
    wake = waiting_ && n > 0;
    // Cleared here so that further calls before the thread wakes don't notify again.
    if (wake) waiting_ = false;
  }
  if (wake) cv_.notify_one();
}

void DeviceWriter::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_one();
  // Waits out a write in progress.
  if (thread_.joinable()) thread_.join();
}

void DeviceWriter::Loop() {
  std::vector<netstack::OutPacket> batch;
  std::unique_lock l(mu_);
  for (;;) {
    while (queue_.empty() && !stopped_) {
      waiting_ = true;
      cv_.wait(l);
    }
    waiting_ = false;
    if (stopped_) return;
    // The queue gets the emptied batch's capacity back.
    batch.swap(queue_);
    l.unlock();
    write_(batch);
    batch.clear();
    l.lock();
  }
}

}  // namespace zelk::tun::userspace
