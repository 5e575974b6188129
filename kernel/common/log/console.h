// Standard output, written by a thread of its own so that a logging call never waits on it. A
// line goes into a bounded ring; when the ring is full (the output does not keep up) the line is
// lost and counted. Losses, the console's own and those that `lost_events` counts elsewhere, are
// reported as warning lines: at once the first time, then at most once per report interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/common/log/text_output.h"
#include "kernel/common/observable/ring.h"

namespace zelk::log {

class Console {
 public:
  using Clock = std::chrono::system_clock;

  struct Options {
    int fd = 1;
    size_t capacity = 4096;
    // How long the thread lets lines gather before it writes them out (its tick): one write
    // and no wake-up for all the lines of that moment, not a wake-up and a write per line. A
    // line after a quiet spell is written at once; an error line, Flush and a quarter-full ring
    // do not wait for the tick.
    std::chrono::microseconds gather = std::chrono::milliseconds(50);
    // Events lost on their way to subscribers, over the life of the process.
    std::function<uint64_t()> lost_events;
    std::chrono::milliseconds report_every = std::chrono::seconds(10);
    // How often the thread looks at lost_events when nothing is printed.
    std::chrono::milliseconds poll_every = std::chrono::seconds(1);
  };

  explicit Console(Options options);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Writes out what is queued, then stops the thread.
  ~Console();

  // Never waits. False when the line was lost to a full ring.
  bool Print(text::OutLevel level, Clock::time_point time, std::string message);
  // Writes one line now, from the calling thread (the fatal line, after Flush).
  void WriteNow(text::OutLevel level, Clock::time_point time, std::string_view message);
  // Waits, at most the timeout, until every line accepted before the call is written.
  bool Flush(std::chrono::milliseconds timeout);
  // The same for the process's end, bounded by the writer's progress rather than by the whole
  // time: false once it has written nothing for `stall` (standard output blocked). Thousands
  // of queued lines on a loaded machine may take longer than any fixed bound to write, and a
  // writer that still moves is not stuck.
  bool Drain(std::chrono::milliseconds stall);

  // Lines lost to a full ring.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Whether the thread is letting lines gather for its tick (for tests).
  bool Napping() const { return ring_.Napping(); }

 private:
  // Waits until the lines accepted before the call are written, until `until` at most and
  // while no `stall` passes without a line written.
  bool WaitWritten(std::chrono::steady_clock::time_point until, std::chrono::milliseconds stall);

  struct Line {
    text::OutLevel level = text::OutLevel::Info;
    Clock::time_point time;
    std::string message;
  };

  void Run();
  void AppendLine(std::string& out, const Line& line) const;
  void AppendLossReport(std::string& out);

  Options options_;
  bool colored_;
  observable::Ring<Line> ring_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> dropped_{0};

  std::mutex written_mu_;
  std::condition_variable written_cv_;
  uint64_t written_ = 0;

  // The writer thread's own.
  uint64_t reported_events_ = 0;
  uint64_t reported_lines_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  bool reported_once_ = false;

  std::thread thread_;
};

}  // namespace zelk::log
