#include "app/core/native_bridge/native_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/common/print/print.h"
#include "app/core/native_bridge/script_engine.h"

namespace zelk::app {
namespace {

std::string Frame(BridgeFrameType type, std::string_view payload = {}) {
  std::string f;
  f.reserve(1 + payload.size());
  f.push_back(static_cast<char>(type));
  f.append(payload);
  return f;
}

std::string LittleEndian32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 24) & 0xff)};
}

std::string Errno(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

class NativeBridge::Server {
 public:
  explicit Server(std::string path) : path_(std::move(path)), frames_(/*broadcast=*/false) {}
  ~Server() {
    Stop();
    for (int fd : {listen_fd_, wake_fd_, peer_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  ui::Stream<std::string> Frames() const { return frames_.stream(); }

  // Binds and listens; on failure the frame stream carries the error and ends.
  bool Start() {
    if (path_.size() >= sizeof(sockaddr_un::sun_path)) return StartFailed("IPC socket path is too long");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return StartFailed(Errno("eventfd", errno));
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return StartFailed(Errno("socket", errno));
    // A socket file left by an earlier run of this user is replaced; another user's file is
    // never removed (root could), so bind fails on it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(path_.c_str());
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return StartFailed(Errno("bind " + path_, errno));
    }
    ::chmod(path_.c_str(), 0600);
    if (::stat(path_.c_str(), &st) == 0) bound_inode_ = st.st_ino;
    if (::listen(listen_fd_, 8) != 0) return StartFailed(Errno("listen " + path_, errno));
    Emit(Frame(BridgeFrameType::kReady));
    Flush();
    ui::EnsureMainContext();
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  // Main loop only. Completes once the bytes went out to the peer, or fails.
  ui::Future<ui::Result<void>> Send(std::string bytes) {
    ui::Completer<ui::Result<void>> done;
    if (bytes.size() > kMaxIpcPayload) {
      done.Complete(ui::Fail(ui::Error::State("IPC frame exceeds 67108864 bytes")));
      return done.future();
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !thread_.joinable()) {
        done.Complete(ui::Fail(ui::Error::State("IPC server is not running")));
        return done.future();
      }
      if (!peer_connected_) {
        done.Complete(ui::Fail(ui::Error::State("no IPC peer is connected")));
        return done.future();
      }
      std::string framed = LittleEndian32(static_cast<uint32_t>(bytes.size()));
      framed += bytes;
      out_.push_back(Outgoing{std::move(framed), 0, done});
    }
    Wake();
    return done.future();
  }

  // Any thread. Names the pid of the core the helper started; a root peer with another pid is
  // refused.
  void SetHelperCorePid(int64_t pid) {
    {
      std::lock_guard lock(mu_);
      helper_core_pid_ = pid;
    }
    Wake();
  }

  // Stops the thread and waits for it; blocks only as long as the thread needs to notice.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct PendingPeer {
    int fd;
    pid_t pid;
  };
  static constexpr size_t kMaxPendingRootPeers = 4;

  struct Outgoing {
    std::string framed;
    size_t offset;
    ui::Completer<ui::Result<void>> done;
  };

  bool StartFailed(std::string text) {
    auto frames = frames_;
    frames.AddError(ui::Error::Io(std::move(text)));
    frames.Close();
    return false;
  }

  // Frames wait in the outbox until the end of the thread's round, then go to the main loop
  // in one post: a burst of messages is one hop, not one per message.
  void Emit(std::string frame) { outbox_.push_back(std::move(frame)); }
  void Flush() {
    if (outbox_.empty()) return;
    auto frames = frames_;
    ui::Post([frames, batch = std::move(outbox_)]() mutable {
      for (auto& f : batch) frames.Add(std::move(f));
    });
    outbox_.clear();
  }

  void Wake() {
    uint64_t one = 1;
    if (wake_fd_ < 0) return;
    ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    (void)n;
  }

  static void Finish(ui::Completer<ui::Result<void>> done, ui::Result<void> r) {
    ui::Post([done, r = std::move(r)] { done.Complete(r); });
  }

  void FailQueued(const std::string& why) {
    std::deque<Outgoing> failed;
    {
      std::lock_guard lock(mu_);
      failed.swap(out_);
    }
    for (auto& o : failed) Finish(o.done, ui::Fail(ui::Error::State(why)));
  }

  void DropPeer() {
    if (peer_fd_ < 0) return;
    ::close(peer_fd_);
    peer_fd_ = -1;
    in_.clear();
    {
      std::lock_guard lock(mu_);
      peer_connected_ = false;
    }
    FailQueued("IPC peer disconnected");
    Emit(Frame(BridgeFrameType::kDisconnected));
  }

  void Accept() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      Emit(Frame(BridgeFrameType::kError, Errno("accept", errno)));
      // Out of descriptors and the like: do not spin on the listening socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0)) {
      ::close(fd);
      ui::commonPrint().log("IPC peer of another user refused", ui::PrintLevel::warning);
      return;
    }
    if (cred.uid != ::geteuid()) {
      // A root peer is only the core the helper started for us; until the helper has named
      // its pid the peer waits unserved.
      std::optional<int64_t> expected;
      {
        std::lock_guard lock(mu_);
        expected = helper_core_pid_;
      }
      if (!expected) {
        if (pending_root_.size() >= kMaxPendingRootPeers) {
          RefuseRootPeer(fd);
          return;
        }
        pending_root_.push_back(PendingPeer{fd, cred.pid});
        return;
      }
      if (cred.pid != *expected) {
        RefuseRootPeer(fd);
        return;
      }
    }
    Admit(fd, cred.pid);
  }

  // Decides the waiting root peers once the helper's core is known.
  void ResolvePendingRootPeers() {
    if (pending_root_.empty()) return;
    std::optional<int64_t> expected;
    {
      std::lock_guard lock(mu_);
      expected = helper_core_pid_;
    }
    if (!expected) return;
    auto pending = std::move(pending_root_);
    pending_root_.clear();
    for (const auto& p : pending) {
      if (p.pid == *expected) {
        Admit(p.fd, p.pid);
      } else {
        RefuseRootPeer(p.fd);
      }
    }
  }

  void RefuseRootPeer(int fd) {
    ::close(fd);
    ui::commonPrint().log("IPC peer of root refused: not the core the helper started", ui::PrintLevel::warning);
  }

  void Admit(int fd, pid_t pid) {
    if (peer_fd_ >= 0) {
      ::close(fd);
      ui::commonPrint().log("IPC peer refused: a core is already connected", ui::PrintLevel::warning);
      return;
    }
    peer_fd_ = fd;
    {
      std::lock_guard lock(mu_);
      peer_connected_ = true;
    }
    std::string payload;
    if (pid > 0) payload = LittleEndian32(static_cast<uint32_t>(pid));
    Emit(Frame(BridgeFrameType::kConnected, payload));
  }

  // Reads what the peer sent and emits every complete frame; false when the peer is gone.
  bool ReadPeer() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(peer_fd_, buf, sizeof(buf));
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        if (!ParseFrames()) return false;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      Emit(Frame(BridgeFrameType::kError, Errno("IPC read", errno)));
      return false;
    }
  }

  bool ParseFrames() {
    size_t pos = 0;
    while (in_.size() - pos >= 4) {
      auto b = reinterpret_cast<const unsigned char*>(in_.data() + pos);
      uint32_t len = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      if (len > kMaxIpcPayload) {
        Emit(Frame(BridgeFrameType::kError, "IPC frame exceeds 67108864 bytes"));
        return false;
      }
      if (in_.size() - pos - 4 < len) break;
      Emit(Frame(BridgeFrameType::kMessage, std::string_view(in_).substr(pos + 4, len)));
      pos += 4 + len;
    }
    in_.erase(0, pos);
    return true;
  }

  // Writes queued frames while the socket takes them; false when the peer is gone.
  bool WritePeer() {
    for (;;) {
      std::unique_lock lock(mu_);
      if (out_.empty()) return true;
      Outgoing& o = out_.front();
      lock.unlock();  // only this thread pops; the front stays valid
      ssize_t n = ::send(peer_fd_, o.framed.data() + o.offset, o.framed.size() - o.offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;
      }
      o.offset += static_cast<size_t>(n);
      if (o.offset < o.framed.size()) continue;
      lock.lock();
      auto done = o.done;
      out_.pop_front();
      lock.unlock();
      Finish(done, {});
    }
  }

  void Loop() {
    for (;;) {
      bool want_write;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        want_write = !out_.empty();
      }
      pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {peer_fd_, 0, 0}};
      nfds_t count = 2;
      if (peer_fd_ >= 0) {
        fds[2].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
        count = 3;
      }
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        Emit(Frame(BridgeFrameType::kError, Errno("poll", errno)));
        break;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wake_fd_, &v, sizeof(v));
        (void)n;
      }
      if (count == 3 && fds[2].revents) {
        bool alive = true;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) alive = ReadPeer();
        if (alive && (fds[2].revents & POLLOUT)) alive = WritePeer();
        if (!alive) DropPeer();
      }
      if (fds[1].revents & POLLIN) Accept();
      ResolvePendingRootPeers();
      Flush();
    }
    for (const auto& p : pending_root_) ::close(p.fd);
    pending_root_.clear();
    DropPeer();
    Flush();
    FailQueued("IPC server stopped");
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Only our own socket file is removed, not one that a newer server bound since.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == bound_inode_) {
      ::unlink(path_.c_str());
    }
    auto frames = frames_;
    ui::Post([frames] { frames.Close(); });
  }

  const std::string path_;
  ui::StreamController<std::string> frames_;  // touched on the main loop only
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int peer_fd_ = -1;  // the thread's own
  ino_t bound_inode_ = 0;
  std::string in_;
  std::vector<PendingPeer> pending_root_;  // the thread's own
  std::vector<std::string> outbox_;        // the thread's own (Start's before the thread runs)
  std::thread thread_;

  std::mutex mu_;
  std::deque<Outgoing> out_;
  bool stopping_ = false;
  bool peer_connected_ = false;
  std::optional<int64_t> helper_core_pid_;
};

NativeBridge::NativeBridge() = default;
NativeBridge::~NativeBridge() {
  if (server_) server_->Stop();
}

NativeBridge& NativeBridge::instance() {
  static auto* bridge = new NativeBridge;  // lives until the process ends
  return *bridge;
}

std::string NativeBridge::NotInitialized() const {
  return "NativeBridge is not initialized: call initApp() once after loading the library";
}

ui::Task<ui::Result<void>> NativeBridge::initApp() {
  if (initialized_) co_return ui::Fail(ui::Error::State("NativeBridge is already initialized"));
  initialized_ = true;
  co_return ui::Result<void>{};
}

ui::Stream<std::string> NativeBridge::restartIpcServer(const std::string& path) {
  if (!initialized_) {
    ui::StreamController<std::string> failed(false);
    failed.AddError(ui::Error::State(NotInitialized()));
    failed.Close();
    return failed.stream();
  }
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  auto server = std::make_shared<Server>(path);
  if (server->Start()) server_ = server;
  return server->Frames();
}

void NativeBridge::expectHelperCore(int64_t pid) {
  if (server_) server_->SetHelperCorePid(pid);
}

ui::Task<ui::Result<void>> NativeBridge::sendIpcMessage(std::string bytes) {
  if (!initialized_) co_return ui::Fail(ui::Error::State(NotInitialized()));
  if (!server_) co_return ui::Fail(ui::Error::State("IPC server is not running"));
  auto sent = server_->Send(std::move(bytes));
  co_return co_await sent;
}

ui::Task<ui::Result<std::string>> NativeBridge::evaluateScript(std::string script, std::string config) {
  if (!initialized_) co_return ui::Fail(ui::Error::State(NotInitialized()));
  co_return co_await ui::OnWorker(
      [script = std::move(script), config = std::move(config)] { return EvaluateScript(script, config); });
}

ui::Task<ui::Result<void>> NativeBridge::stopIpcServer() {
  if (!initialized_) co_return ui::Fail(ui::Error::State(NotInitialized()));
  auto server = std::move(server_);
  server_.reset();
  if (server) {
    // Joining the server thread happens off the main loop.
    co_await ui::OnWorker([server] { server->Stop(); });
  }
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
