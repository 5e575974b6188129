#include "kernel/common/netio/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zelk::netio {

Pipe::Pipe(Pipe&& o) noexcept : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    Close();
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
  }
  return *this;
}

Pipe::~Pipe() { Close(); }

void Pipe::Close() {
  if (read_ >= 0) ::close(std::exchange(read_, -1));
  if (write_ >= 0) ::close(std::exchange(write_, -1));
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
  return Pipe(fds[0], fds[1]);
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
