/*
 * Turns inotify events on directories into one delayed callback per file. Start opens the
 * descriptors, adds the watches and starts a thread; its loop maps events to watched names, keeps
 * a deadline per path and hands expired paths to Dispatch, which calls Run directly or through the
 * executor. Close sets a flag, wakes the loop through an eventfd, then waits for a running
 * callback and for the thread.
 */
#include "kernel/common/fswatch/fswatch.h"
#include "kernel/common/cpus/cpus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

namespace zelk::fswatch {

namespace {

using Clock = std::chrono::steady_clock;

// Events that mean the file has (new) contents under its name.
constexpr uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

struct WatchedFile {
  std::string name;  // the last element, as inotify reports it
  std::string path;  // as the caller gave it
};

}  // namespace

// Owned jointly by the watcher, its thread and posted handlers. The descriptors are closed when
// the last owner lets go, so the loop cannot poll a closed one.
struct Watcher::State : std::enable_shared_from_this<Watcher::State> {
  explicit State(Options o) : options(std::move(o)) {}
  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Result<> AddWatches();
  void Loop();
  void Dispatch(const std::string& path);
  void Run(const std::string& path);

  Options options;
  int inotifyFd = -1;
  int wakeFd = -1;
  std::unordered_map<int, std::vector<WatchedFile>> files;  // by watch descriptor

  std::mutex lifeMu;  // Start against Close
  bool started = false;
  bool closed = false;
  std::thread thread;
  std::atomic<bool> closing{false};

  std::mutex callbackMu;  // held while a callback runs: callbacks never overlap
  // The thread now inside the callback, or the empty id. Close compares it with its own thread to
  // avoid waiting for itself.
  std::atomic<std::thread::id> runner{};
};

Result<> Watcher::State::AddWatches() {
  for (const std::string& p : options.Paths) {
    std::filesystem::path fp(p);
    std::string name = fp.filename().string();
    if (name.empty() || name == "." || name == "..") {
      return Failf("fswatch: not a file path: \"{}\"", p);
    }
    std::string dir = fp.parent_path().string();
    // A bare "a.pem" has no parent part and is looked up in the working directory.
    if (dir.empty()) dir = ".";
    int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kChangeMask | IN_ONLYDIR);
    if (wd < 0) return Failf("fswatch: watch {}: {}", dir, std::strerror(errno));
    // inotify returns the same descriptor for a directory already watched, so files that share one
    // are collected in one list.
    files[wd].push_back(WatchedFile{std::move(name), p});
  }
  return {};
}

void Watcher::State::Run(const std::string& path) {
  std::lock_guard lock(callbackMu);
  // Checked under the lock. Close sets the flag before taking this lock, so a callback either
  // started earlier and is waited for, or sees the flag here.
  if (closing.load()) return;
  runner.store(std::this_thread::get_id());
  options.Callback(path);
  runner.store(std::thread::id{});
}

void Watcher::State::Dispatch(const std::string& path) {
  if (options.Executor) {
    // The handler keeps the state alive; Run drops it when the watcher was closed meanwhile.
    boost::asio::post(*options.Executor, [st = shared_from_this(), path] { st->Run(path); });
    return;
  }
  Run(path);
}

void Watcher::State::Loop() {
  std::unordered_map<std::string, Clock::time_point> due;  // path -> end of its quiet time
  alignas(inotify_event) char buf[16 * 1024];
  while (!closing.load()) {
    int timeout = -1;
    if (!due.empty()) {
      auto next = Clock::time_point::max();
      for (const auto& [path, when] : due) next = std::min(next, when);
      // Rounded up: 0.4 ms left gives a timeout of 1. Rounding down would give 0 and spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    // The zeroed revents matter after an interrupted poll, which may leave them untouched.
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (closing.load() || (fds[1].revents & POLLIN)) return;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      ssize_t len = ::read(inotifyFd, buf, sizeof buf);
      auto now = Clock::now();
      for (ssize_t off = 0; len > 0 && off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Must come before the lookup: an overflow event carries descriptor -1 and no name.
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: treat every file as changed.
          for (const auto& [wd, list] : files)
            for (const auto& f : list) due[f.path] = now + options.Delay;
          continue;
        }
        if (!(ev->mask & kChangeMask) || ev->len == 0) continue;
        auto it = files.find(ev->wd);
        if (it == files.end()) continue;
        for (const auto& f : it->second) {
          // Overwrites an earlier deadline. With a delay of 100 ms, events read at 0, 40 and 90 ms
          // lead to one callback at about 190 ms.
          if (f.name == ev->name) due[f.path] = now + options.Delay;
        }
      }
    }
    auto now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // Taken out before the erase, which destroys the key.
      std::string path = std::move(it->first);
      it = due.erase(it);
      Dispatch(path);
      if (closing.load()) return;
    }
  }
}

Watcher::Watcher(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Watcher::~Watcher() { Close(); }

Result<> Watcher::Start() {
  State& s = *state_;
  std::lock_guard lock(s.lifeMu);
  if (s.closed) return Failf("fswatch: watcher is closed");
  if (s.started) return Failf("fswatch: watcher already started");
  if (s.options.Paths.empty()) return Failf("fswatch: no paths to watch");
  if (!s.options.Callback) return Failf("fswatch: no callback");
  s.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotifyFd < 0) return Failf("fswatch: inotify: {}", std::strerror(errno));
  s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wakeFd < 0) return Failf("fswatch: eventfd: {}", std::strerror(errno));
  if (auto r = s.AddWatches(); !r) return r;
  // Set after the last step that can return an error, so a failed Start does not count as started.
  s.started = true;
  // The thread holds the state, so a callback may close and drop the watcher.
  s.thread = std::thread([st = state_] {
    RunOnProcessCpus();
    st->Loop();
  });
  return {};
}

void Watcher::Close() {
  State& s = *state_;
  std::thread thread;
  {
    std::lock_guard lock(s.lifeMu);
    if (!s.closed) {
      s.closed = true;
      // Set before the wake-up, so the loop finds it when poll returns.
      s.closing.store(true);
      if (s.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(s.wakeFd, &one, sizeof one);
        (void)w;
      }
    }
    // Taken under the lock so that one caller gets the thread, but joined outside it: a callback
    // may itself call Close and need this lock.
    thread = std::move(s.thread);
  }
  auto self = std::this_thread::get_id();
  // Wait for a callback in progress, unless it is the caller itself.
  if (s.runner.load() != self) std::lock_guard wait(s.callbackMu);
  if (thread.joinable()) {
    // A thread cannot join itself. The detached loop ends after the callback returns, on state it
    // still owns.
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace zelk::fswatch
