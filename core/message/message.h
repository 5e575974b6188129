// Events pushed to the UI: kernel log lines, delay-test results, new connections, finished
// provider loads and geo update progress. Producers queue them without ever blocking; one
// batcher task sends them in frames of up to 32 messages, at most 16 ms after the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::core {

using MessageJson = nlohmann::ordered_json;

inline constexpr const char* kLogMessage = "log";
inline constexpr const char* kDelayMessage = "delay";
inline constexpr const char* kRequestMessage = "request";
inline constexpr const char* kLoadedMessage = "loaded";
inline constexpr const char* kGeoUpdateMessage = "geoUpdate";

// Appends one message's data as JSON text.
using MessageWriter = std::function<void(std::string& out)>;

// One message. The data is written when its batch is encoded, so a tracker shows its
// counters at that moment; no writer writes null.
struct Message {
  std::string type;
  MessageWriter write;
};

// "delay" data: {"url", "name", "value"}; a delay of 0 (failed test) is sent as -1.
MessageJson DelayData(const std::string& url, const std::string& name, uint16_t delay);
// "geoUpdate" data: {"type", "updating", "skipped"?, "error"?}.
MessageJson GeoUpdateData(const std::string& type, bool updating, bool skipped, const std::string& error);

class MessageQueues {
 public:
  static constexpr size_t kQueueSize = 256;
  static constexpr size_t kBatchSize = 32;
  static constexpr auto kFlushDelay = std::chrono::milliseconds(16);

  // The process's queues.
  static MessageQueues& Instance();

  // Queues a message by its type's rules; never blocks.
  void sendMessage(std::string type, MessageJson data);
  // The same for data written straight into the batch's text when it is encoded.
  void sendEncoded(std::string type, MessageWriter write);

  // The batcher: runs for the life of the process (or until `stop` returns true between
  // batches, for tests); `flush` sends one encoded batch payload.
  netio::Task<void> runMessageBatcher(std::function<netio::Task<void>(std::string)> flush);

  // Encodes {"method": "message", "arguments": [{"type", "data"}...]}, each message's data
  // written in place.
  static std::string EncodeBatch(std::vector<Message>& batch);

  size_t QueuedForTest(int queue) const;
  // How often a producer woke the sleeping batcher.
  uint64_t WakesForTest() const { return wakes_.load(std::memory_order_relaxed); }
  // Whether the batcher sleeps, and whether it sleeps holding no tick or batch (so that the
  // next message wakes it).
  bool SleepingForTest() const;
  bool NextMessageWakesForTest() const;

 private:
  enum Queue { kStatus = 0, kDelay = 1, kFeed = 2 };
  // Takes the next message by the priorities; nullopt when all queues are empty.
  std::optional<Message> Take(int& fairness);
  void Wake();

  mutable std::mutex mu_;
  std::deque<Message> queues_[3];
  struct Waker;
  std::shared_ptr<Waker> waker_;  // set while the batcher sleeps
  // How many queued messages wake the sleeping batcher: 1 while it holds no batch; while one
  // waits for its flush delay, only enough to fill it (a wake-up a message would cost each
  // producer a post to another thread).
  size_t wake_at_ = 1;
  std::atomic<uint64_t> wakes_{0};
};

}  // namespace zelk::core
