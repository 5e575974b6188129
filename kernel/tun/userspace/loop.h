// The thread that owns lwIP, seen from the other threads: work posted to it runs there in
// order, after it wakes from its poll. lwIP keeps global state and is not thread-safe, so
// every call into it goes through here. After Close nothing posted runs any more.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::tun::userspace {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False (and fn dropped) once closed.
  bool Post(std::function<void()> fn);
  // Wakes the poll without work (new input queued elsewhere).
  void Wake();
  // The descriptor the lwIP thread polls.
  int Fd() const { return wake_; }
  // On the lwIP thread: runs what was posted so far.
  void Run();
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  bool closed_ = false;
  int wake_ = -1;
};

}  // namespace zelk::tun::userspace
