/*
 * Carries log lines from the calling threads through a bounded ring to one writer thread, which
 * joins them into batches and writes each batch to the descriptor. Print counts the lines the ring
 * took and the writer counts those it has dealt with; Flush and Drain take the first count as
 * their target and wait until the second reaches it. WriteNow bypasses the ring, so a caller that
 * wants order must wait for the queued lines first.
 */
#include "kernel/common/log/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"

namespace zelk::log {

namespace {

// Lines joined into one write.
constexpr uint64_t kBatch = 256;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the next pass offers the
    // other 6.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a closed or broken output loses the line, never the process
    }
  }
}

}  // namespace

Console::Console(Options options)
    : options_(std::move(options)),
      colored_(text::ColorsWanted(::isatty(options_.fd) == 1, std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR"))),
      ring_(options_.capacity, options_.gather) {
  thread_ = std::thread([this] {
    RunOnProcessCpus();
    Run();
  });
}

Console::~Console() {
  // Closing comes before joining, because Run leaves its loop only once the ring has ended.
  ring_.Close();
  if (thread_.joinable()) thread_.join();
}

bool Console::Print(text::OutLevel level, Clock::time_point time, std::string message) {
  if (!ring_.TryPush(Line{level, time, std::move(message)})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  accepted_.fetch_add(1, std::memory_order_release);
  // An error does not wait for the tick: the lines before a crash are the ones that matter.
  if (level >= text::OutLevel::Error) ring_.Kick();
  return true;
}

void Console::WriteNow(text::OutLevel level, Clock::time_point time, std::string_view message) {
  WriteAll(options_.fd, text::FormatLine(level, text::Timestamp(time), message, colored_));
}

bool Console::Flush(std::chrono::milliseconds timeout) {
  return WaitWritten(std::chrono::steady_clock::now() + timeout, timeout);
}

bool Console::Drain(std::chrono::milliseconds stall) {
  return WaitWritten(std::chrono::steady_clock::time_point::max(), stall);
}

bool Console::WaitWritten(std::chrono::steady_clock::time_point until, std::chrono::milliseconds stall) {
  // Fixed once, so that lines other threads print during the wait do not extend it.
  const uint64_t target = accepted_.load(std::memory_order_acquire);
  ring_.Kick();
  std::unique_lock lock(written_mu_);
  while (written_ < target) {
    const uint64_t seen = written_;
    const auto limit = std::min(until, std::chrono::steady_clock::now() + stall);
    // Any progress ends this wait and renews the stall limit: with a stall of 2 s, batches 1.5 s
    // apart keep the loop going. The until bound does not move.
    if (!written_cv_.wait_until(lock, limit, [&] { return written_ >= target || written_ != seen; })) return false;
  }
  return true;
}

void Console::AppendLine(std::string& out, const Line& line) const {
  out += text::FormatLine(line.level, text::Timestamp(line.time), line.message, colored_);
}

void Console::AppendLossReport(std::string& out) {
  const uint64_t events = options_.lost_events ? options_.lost_events() : 0;
  const uint64_t lines = Dropped();
  if (events == reported_events_ && lines == reported_lines_) return;
  const auto now = std::chrono::steady_clock::now();
  if (reported_once_ && now - last_report_ < options_.report_every) return;
  reported_once_ = true;
  last_report_ = now;
  if (Level() <= LogLevel::Warning) {
    if (events > reported_events_) {
      AppendLine(
          out, Line{text::OutLevel::Warning, Clock::now(),
                    fmt::format("[Log] {} log events lost: a subscriber did not keep up", events - reported_events_)});
    }
    if (lines > reported_lines_) {
      AppendLine(out, Line{text::OutLevel::Warning, Clock::now(),
                           fmt::format("[Log] {} log lines not printed: standard output did not "
                                       "keep up",
                                       lines - reported_lines_)});
    }
  }
  // Updated even when the level hid the report, so those losses are not told later. After a report
  // at 5 events, a total of 7 is told as 2.
  reported_events_ = events;
  reported_lines_ = lines;
}

void Console::Run() {
  std::string batch;
  for (;;) {
    auto line = ring_.PopFor(options_.poll_every);
    // No line from an open ring means the poll time passed; the loop goes on, to look for losses.
    if (!line && ring_.Ended()) break;
    batch.clear();
    uint64_t n = 0;
    while (line) {
      AppendLine(batch, *line);
      if (++n == kBatch) break;
      line = ring_.TryPop();
    }
    AppendLossReport(batch);
    if (!batch.empty()) WriteAll(options_.fd, batch);
    if (n != 0) {
      {
        std::lock_guard lock(written_mu_);
        // Counts lines even if WriteAll gave up on them, so a broken output does not hold up
        // Flush.
        written_ += n;
      }
      written_cv_.notify_all();
    }
  }
}

}  // namespace zelk::log
