/*
 * Turns inotify events on a directory into one callback per burst for a single file name in it.
 * WatchFile opens the inotify and eventfd descriptors and hands both to an InotifyWatcher, whose
 * thread polls them: events for the file mark it dirty, a poll time-out while dirty runs the
 * callback, and a write to the eventfd ends the loop.
 */
#include "kernel/component/resource/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace zelk::resource {
namespace {

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int ino, int wake, std::string name, Duration settle, std::function<void()> cb)
      : ino_(ino), wake_(wake), name_(std::move(name)), settle_(settle), cb_(std::move(cb)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyWatcher() override {
    Close();
    ::close(ino_);
    ::close(wake_);
  }
  void Close() override {
    // The thread is joinable until the first Close, which makes a second call, such as the
    // destructor's, do nothing.
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Close was called from the callback; a thread cannot join itself, so it is let go instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  // True when an event concerned the file.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    bool hit = false;
    for (;;) {
      ssize_t n = ::read(ino_, buf, sizeof buf);
      if (n <= 0) return hit;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Events for the watched directory itself carry no name.
        if (ev->len > 0 && name_ == ev->name) hit = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void Run() {
    const int settleMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settle_).count());
    bool dirty = false;
    for (;;) {
      pollfd fds[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Without a pending change it sleeps until woken; with one, a time-out means the settling
      // delay passed without events.
      int rc = ::poll(fds, 2, dirty ? settleMs : -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (rc == 0) {
        dirty = false;
        cb_();
        continue;
      }
      if (Drain()) dirty = true;
    }
  }

  int ino_;
  int wake_;
  std::string name_;
  Duration settle_;
  std::function<void()> cb_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> WatchFile(std::string path, Duration settle,
                                               std::function<void()> onChange) {
  std::filesystem::path p(path);
  // Watching the directory keeps working when the file is replaced by a rename or does not exist
  // yet; "rules.yaml" has no parent and becomes ".".
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return Failf("inotify: {}", std::strerror(errno));
  constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                             IN_MOVED_FROM | IN_ATTRIB;
  if (::inotify_add_watch(ino, dir.c_str(), kMask) < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(ino);
    return Failf("watch {}: {}", dir, std::strerror(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(ino);
    return Failf("eventfd: {}", std::strerror(errno));
  }
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(
      ino, wake, p.filename().string(), settle, std::move(onChange)));
}

}  // namespace zelk::resource
