// Pipes for the splice path, kept per thread at the system's default size. A relayed
// connection takes one only while bytes are passing and gives it back as soon as it is empty,
// so idle connections hold none. A pipe given back with bytes still in it is closed, never
// handed out again.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::netio {

// The two ends of a non-blocking pipe; closes them when destroyed.
class Pipe {
 public:
  Pipe() = default;
  Pipe(int read_end, int write_end) : read_(read_end), write_(write_end) {}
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

 private:
  void Close();
  int read_ = -1;
  int write_ = -1;
};

// Opens a new pipe (pipe2, non-blocking, close-on-exec, default size).
Result<Pipe> OpenPipe();

class PipePool {
 public:
  using Source = std::function<Result<Pipe>()>;
  explicit PipePool(Source source = OpenPipe, size_t max_idle = 16)
      : source_(std::move(source)), max_idle_(max_idle) {}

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
