/*
 * Opens, grows and recycles pipes. Take hands out the pipe given back last or asks the source for
 * a new one; Give keeps a pipe that is empty while there is room, and otherwise its destructor
 * closes it. The pool has no lock, as ThisThreadPipes gives each thread its own, while the count
 * of large pipes is one atomic for the process.
 */
#include "kernel/common/netio/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zelk::netio {

std::atomic<int> Pipe::large_open_{0};

Pipe::Pipe(Pipe&& o) noexcept
    : read_(std::exchange(o.read_, -1)),
      write_(std::exchange(o.write_, -1)),
      capacity_(std::exchange(o.capacity_, 0)),
      grow_tried_(std::exchange(o.grow_tried_, false)),
      large_(std::exchange(o.large_, false)) {}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    Close();
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
    capacity_ = std::exchange(o.capacity_, 0);
    grow_tried_ = std::exchange(o.grow_tried_, false);
    large_ = std::exchange(o.large_, false);
  }
  return *this;
}

Pipe::~Pipe() { Close(); }

void Pipe::Close() {
  if (read_ >= 0) ::close(std::exchange(read_, -1));
  if (write_ >= 0) ::close(std::exchange(write_, -1));
  // A moved-from pipe has large_ false, so each large pipe is subtracted once.
  if (std::exchange(large_, false)) large_open_.fetch_sub(1, std::memory_order_relaxed);
}

bool Pipe::GrowOnce() {
  // The mark is set before the attempt, so a refused pipe does not try again.
  if (read_ < 0 || std::exchange(grow_tried_, true)) return false;
  // The place is claimed before growing, so threads racing here cannot pass the maximum: with 16
  // open, fetch_add returns 16 and the claim is undone.
  if (large_open_.fetch_add(1, std::memory_order_relaxed) >= kMaxLargePipes) {
    large_open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // Refused over the user's budget or above the system's maximum: the pipe keeps its size.
  const int got = ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kLargePipeBytes));
  if (got <= 0) {
    large_open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  capacity_ = static_cast<size_t>(got);
  large_ = true;
  return true;
}

bool Pipe::IsEmpty() const {
  int n = -1;
  return read_ >= 0 && ::ioctl(read_, FIONREAD, &n) == 0 && n == 0;
}

Result<Pipe> OpenPipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Fail(Error("pipe: " + std::string(std::strerror(errno))));
  }
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  return Pipe(fds[0], fds[1], size > 0 ? static_cast<size_t>(size) : 0);
}

Result<Pipe> PipePool::Take() {
  if (idle_.empty()) return source_();
  Pipe p = std::move(idle_.back());
  idle_.pop_back();
  return p;
}

void PipePool::Give(Pipe p) {
  if (p && p.IsEmpty() && idle_.size() < max_idle_) idle_.push_back(std::move(p));
}

PipePool& ThisThreadPipes() {
  thread_local PipePool pool;
  return pool;
}

}  // namespace zelk::netio
