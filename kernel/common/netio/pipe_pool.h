// Pipes for the splice path, kept per thread. A relayed connection takes one only while bytes
// are passing and gives it back as soon as it is empty, so idle connections hold none. A pipe
// given back with bytes still in it is closed, never handed out again. A pipe opens at the
// system's default size; one that a bulk transfer keeps filling may grow once to
// kLargePipeBytes, a few at a time per process: the system counts a pipe's size against a
// per-user budget, and a user over it gets small pipes in every program.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::netio {

// The two ends of a non-blocking pipe; closes them when destroyed.
inline constexpr size_t kLargePipeBytes = 1 << 20;
inline constexpr int kMaxLargePipes = 16;

class Pipe {
 public:
  Pipe() = default;
  Pipe(int read_end, int write_end, size_t capacity = 0) : read_(read_end), write_(write_end), capacity_(capacity) {}
  Pipe(Pipe&& o) noexcept;
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  int ReadEnd() const { return read_; }
  int WriteEnd() const { return write_; }
  explicit operator bool() const { return read_ >= 0; }
  // No byte waits in the pipe (false also when that cannot be told: such a pipe is dirty).
  bool IsEmpty() const;
  // The bytes it holds when full, as the system reported it (0: not known).
  size_t Capacity() const { return capacity_; }
  // Grows the pipe to kLargePipeBytes, tried once per pipe, while fewer than kMaxLargePipes
  // large ones are open; false when it stays as it is.
  bool GrowOnce();
  // Large pipes open in the process.
  static int LargeOpen() { return large_open_.load(std::memory_order_relaxed); }

 private:
  void Close();
  int read_ = -1;
  int write_ = -1;
  size_t capacity_ = 0;
  bool grow_tried_ = false;
  bool large_ = false;
  static std::atomic<int> large_open_;
};

// Opens a new pipe (pipe2, non-blocking, close-on-exec, default size).
Result<Pipe> OpenPipe();

class PipePool {
 public:
  using Source = std::function<Result<Pipe>()>;
  explicit PipePool(Source source = OpenPipe, size_t max_idle = 16) : source_(std::move(source)), max_idle_(max_idle) {}

  // An idle pipe, else a new one from the source (which may fail: out of descriptors).
  Result<Pipe> Take();
  // Keeps an empty pipe for the next Take while fewer than max_idle wait; closes the rest.
  void Give(Pipe p);
  size_t Idle() const { return idle_.size(); }

 private:
  Source source_;
  size_t max_idle_;
  std::vector<Pipe> idle_;
};

// The calling thread's pool, used by the splice copy.
PipePool& ThisThreadPipes();

}  // namespace zelk::netio
