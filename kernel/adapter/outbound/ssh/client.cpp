/*
 * Carries streams over one SSH connection by splitting the work between kernel tasks and a
 * detached thread. Connect starts a relay task and the thread, then waits for the thread to report
 * how the handshake went. Open puts a Channel on the shared list, and the thread opens it and
 * moves bytes between its queues and libssh. One mutex guards the shared state: tasks change it
 * and write to an eventfd to rouse the thread, which answers through wait lists. Close only raises
 * a flag; the thread then frees the session, and Wait shuts the sockets.
 */
#include "kernel/adapter/outbound/ssh/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <libssh/libssh.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/ssh/identification.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/net/context.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"

namespace zelk::outbound::ssh {
namespace {

// Bytes a channel holds per direction before its reader (the server, or the local reader)
// must catch up.
constexpr size_t kReceiveLimit = 512 * 1024;
// Both limits are tested before adding, not after, so a queue can overshoot by one item: with
// 524287 bytes queued, a write of 32768 is still taken whole and leaves 557055.
constexpr size_t kSendLimit = 512 * 1024;
constexpr size_t kReadChunk = 32 * 1024;
constexpr int kPollMillis = 1000;

// Shared by the ChannelConn that a task holds and the session thread. It outlives its place in
// Impl::channels, so a reader can still drain what was received after the thread has freed ch.
struct Channel {
  Channel(std::string h, uint16_t p) : host(std::move(h)), port(p) {}
  const std::string host;
  const uint16_t port;
  ssh_channel ch = nullptr;  // the session thread's only

  // Guarded by Client::Impl::mu.
  bool opened = false;
  bool finished = false;  // freed by the thread; nothing more moves
  bool closed = false;    // closed here
  std::optional<Error> error;
  std::deque<buf::Buffer> received;
  // Sum of the unread bytes in received; it must change under the same lock as the queue, because
  // Read and PumpOne decide by it alone.
  size_t receivedBytes = 0;
  bool remoteEof = false;
  std::deque<buf::Buffer> sending;
  size_t sendingBytes = 0;
  bool wantEof = false;
  // Set under the lock before the EOF is sent, so later passes do not send it again.
  bool eofSent = false;
  notify::WaitList readers, writers, openers;
  deadline::PipeDeadline readDeadline, writeDeadline;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Returns the index the waker was woken with: 0 from a wait list, 1 from the deadline signal, or
// notify::kCanceled. The caller still has to take w off its wait list afterwards.
netio::Task<int> WaitFor(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> deadline) {
  if (deadline) deadline->Subscribe(w, 1);
  int index = co_await w->Wait();
  if (deadline) deadline->Unsubscribe(w.get());
  co_return index;
}

// libssh may give an empty text when it recorded no error, hence the fallback.
std::string SessionError(ssh_session s, std::string_view fallback) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string(fallback);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::mutex mu;
  std::vector<ChannelPtr> channels;
  // stopping is a request made by Close; ended is set by the thread when the session is over.
  // Either one makes Closed() true.
  bool stopping = false;
  bool ended = false;
  std::optional<Error> endError;
  // Closed only with Impl, which the thread and the channel streams share, so a late Wake cannot
  // write to a descriptor number that has since been reused.
  int wakeFd = -1;
  std::shared_ptr<notify::Signal> done = notify::Signal::Make();
  std::optional<Result<void>> handshake;
  std::shared_ptr<notify::Waker> handshakeWaker = notify::Waker::Make();
  // Woken once libssh's identification line may go out (identification.h).
  std::shared_ptr<notify::Waker> identification = notify::Waker::Make();
  // Written before the thread and the first channel exist and not changed later, so they are read
  // without mu.
  netio::Addr local, remote;  // of the dialled connection

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Rouses the thread out of ssh_event_dopoll. Without it a change made by a task could wait up to
  // kPollMillis.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Reading an eventfd resets its counter, so several wakes collapse into one pass. Left unread it
  // would stay readable and the event loop would spin.
  static int DrainWake(socket_t fd, int, void*) {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
    return 0;
  }

  // Runs on the session thread and returns success only once the host key has been accepted and
  // one authentication method has succeeded.
  Result<void> Handshake(ssh_session session, int fd, const ClientSettings& s) {
    int verbosity = SSH_LOG_NOLOG;
    int off = 0;
    // With PROCESS_CONFIG off, libssh does not read the ssh configuration files of the machine,
    // which could otherwise override the options set here.
    ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off);
    if (!s.hostKeyAlgorithms.empty() &&
        ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, s.hostKeyAlgorithms.c_str()) != SSH_OK) {
      ::close(fd);  // the session has not taken the socket over yet: freeing it would leave it open
      return Failf("ssh: {}", SessionError(session, "unsupported host key algorithms"));
    }
    // Given a connected descriptor, libssh does not dial the host itself.
    ssh_options_set(session, SSH_OPTIONS_FD, &fd);
    ssh_options_set(session, SSH_OPTIONS_HOST, s.host.c_str());
    ssh_options_set(session, SSH_OPTIONS_USER, s.user.c_str());
    // Connected step by step, so that the identification line is adopted between two steps,
    // before the key exchange hashes it.
    ssh_set_blocking(session, 0);
    int rc;
    bool adopted = false;
    while ((rc = ssh_connect(session)) == SSH_AGAIN) {
      // AdoptIdentification returns false until libssh has a client banner to change, so it is
      // tried after each unfinished step until it succeeds once, and then left alone.
      if (!adopted) adopted = AdoptIdentification(session, s.version, identification);
      pollfd p{ssh_get_fd(session), POLLIN, 0};
      (void)::poll(&p, 1, kPollMillis);
    }
    if (!adopted) identification->Wake(0);  // the relay never waits on a failed connect
    // Authentication below relies on blocking calls: a non-blocking one could return
    // SSH_AUTH_AGAIN, which would count as a refusal here.
    ssh_set_blocking(session, 1);
    if (rc != SSH_OK) {
      return Failf("ssh: handshake failed: {}", SessionError(session, "connection lost"));
    }
    ssh_key presented = nullptr;
    if (ssh_get_server_publickey(session, &presented) != SSH_OK) {
      return Failf("ssh: handshake failed: {}", SessionError(session, "no host key"));
    }
    // The key is exported as base64 and decoded again to get its wire form, the form in which
    // hostKeys holds the accepted keys.
    char* b64 = nullptr;
    rc = ssh_pki_export_pubkey_base64(presented, &b64);
    ssh_key_free(presented);
    if (rc != SSH_OK || b64 == nullptr) return Fail(Error("ssh: handshake failed: cannot read the host key"));
    auto decoded = convert::DecodeBase64(b64, convert::Alphabet::kStd, true);
    ssh_string_free_char(b64);
    if (!decoded) return Fail(Error("ssh: handshake failed: cannot read the host key"));
    std::string wire = std::move(*decoded);
    // Checked before any authentication, so a server whose key is not listed never receives the
    // password. An empty list skips the comparison.
    if (!s.hostKeys.empty() && std::find(s.hostKeys.begin(), s.hostKeys.end(), wire) == s.hostKeys.end()) {
      return Failf("ssh: handshake failed: host key mismatch, server send :{} {}", WireKeyType(wire),
                   convert::EncodeBase64(wire, convert::Alphabet::kStd, true));
    }
    std::vector<std::string> tried;
    if (s.key) {
      tried.push_back("publickey");
      // Any result other than full success falls through to the password, including a partial
      // success where the server wants a further method.
      if (ssh_userauth_publickey(session, nullptr, s.key.get()) == SSH_AUTH_SUCCESS) return {};
    }
    if (!s.password.empty()) {
      tried.push_back("password");
      if (ssh_userauth_password(session, nullptr, s.password.c_str()) == SSH_AUTH_SUCCESS) return {};
    }
    return Failf("ssh: handshake failed: unable to authenticate, attempted methods [{}], no supported methods remain",
                 fmt::join(tried, " "));
  }

  // The result is stored before the wake, because Connect dereferences handshake as soon as it
  // resumes.
  void Report(Result<void> r) {
    {
      std::lock_guard lock(mu);
      handshake = std::move(r);
    }
    handshakeWaker->Wake(0);
  }

  // The session thread.
  void Run(int fd, std::shared_ptr<const ClientSettings> settings) {
    ssh_session session = ssh_new();
    if (session == nullptr) {
      ::close(fd);
      Report(Fail(Error("ssh: out of memory")));
      End(Error("ssh: out of memory"));
      return;
    }
    auto hs = Handshake(session, fd, *settings);
    if (!hs) {
      Report(hs);
      // Report comes first, so that Connect does not wait for the cleanup.
      ssh_free(session);  // closes fd
      End(hs.error());
      return;
    }
    Report({});
    ssh_set_blocking(session, 0);
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    ssh_event_add_fd(event, wakeFd, POLLIN, &DrainWake, nullptr);
    Error why("ssh: connection closed", ErrorKind::kClosed);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      // Channels are served before polling. A wake that arrives between Pump and the poll is not
      // lost: the eventfd stays readable and the poll returns at once.
      Pump(session);
      if (!ssh_is_connected(session)) {
        why = Error(fmt::format("ssh: connection lost: {}", SessionError(session, "closed by the server")));
        break;
      }
      ssh_event_dopoll(event, kPollMillis);
    }
    std::vector<ChannelPtr> left;
    {
      std::lock_guard lock(mu);
      left.swap(channels);
    }
    // The channels belong to the session and must be freed before ssh_free. No lock is needed for
    // ch, which only this thread touches.
    for (auto& c : left) {
      if (c->ch) ssh_channel_free(c->ch);
      c->ch = nullptr;
    }
    ssh_event_remove_fd(event, wakeFd);
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    ssh_disconnect(session);
    ssh_free(session);
    FailChannels(left, why);
    End(why);
  }

  // An error already recorded is kept, since it names the earlier cause. The waiters are woken
  // under the lock and look at the state again once they get it.
  void FailChannels(const std::vector<ChannelPtr>& list, const Error& why) {
    std::lock_guard lock(mu);
    for (auto& c : list) {
      c->finished = true;
      if (!c->error) c->error = why;
      c->readers.WakeAll();
      c->writers.WakeAll();
      c->openers.WakeAll();
    }
  }

  void End(Error why) {
    {
      std::lock_guard lock(mu);
      ended = true;
      endError = std::move(why);
    }
    done->Close();
  }

  // Drops a channel for good; runs on the session thread. It records no error itself, so a failure
  // goes through FailChannel, which stores the reason before the waiters wake.
  void Forget(const ChannelPtr& c) {
    if (c->ch) ssh_channel_free(c->ch);
    c->ch = nullptr;
    std::lock_guard lock(mu);
    c->finished = true;
    std::erase(channels, c);
    c->readers.WakeAll();
    c->writers.WakeAll();
    c->openers.WakeAll();
  }

  void FailChannel(const ChannelPtr& c, Error e) {
    {
      std::lock_guard lock(mu);
      if (!c->error) c->error = std::move(e);
    }
    Forget(c);
  }

  // Works on a copy of the list: PumpOne may erase from channels, and Open may append to it while
  // the lock is free.
  void Pump(ssh_session session) {
    std::vector<ChannelPtr> list;
    {
      std::lock_guard lock(mu);
      list = channels;
    }
    for (auto& c : list) PumpOne(session, c);
  }

  // One non-blocking pass over a channel: open it, or else send what is queued, pass on EOF or
  // close, then receive. After a return through Forget or FailChannel, ch is gone and must not be
  // used.
  void PumpOne(ssh_session session, const ChannelPtr& c) {
    bool opened, closed;
    {
      std::lock_guard lock(mu);
      opened = c->opened;
      closed = c->closed;
    }
    if (!opened) {
      if (closed) return Forget(c);
      if (!c->ch) c->ch = ssh_channel_new(session);
      if (!c->ch) return FailChannel(c, Error("ssh: cannot make a channel"));
      // While the server has not answered, this gives SSH_AGAIN and a later pass calls it again
      // with the same ch, which continues the pending open instead of starting another.
      int rc = ssh_channel_open_forward(c->ch, c->host.c_str(), c->port, "127.0.0.1", 0);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK)
        return FailChannel(c, Errorf("ssh: rejected: {}", SessionError(session, "channel open failed")));
      std::lock_guard lock(mu);
      c->opened = true;
      c->openers.WakeAll();
      return;
    }
    // Out: as much as the server's window takes.
    for (;;) {
      std::span<const std::byte> front;
      {
        std::lock_guard lock(mu);
        if (c->sending.empty()) break;
        // The span stays valid after the lock is released: only this thread advances or pops the
        // front, and push_back on a deque does not move existing elements.
        front = c->sending.front().Bytes();
      }
      int n = ssh_channel_write(c->ch, front.data(), uint32_t(front.size()));
      if (n == SSH_ERROR) return FailChannel(c, Errorf("ssh: write: {}", SessionError(session, "channel failed")));
      if (n <= 0) break;
      std::lock_guard lock(mu);
      (void)c->sending.front().Advance(size_t(n));
      if (c->sending.front().IsEmpty()) c->sending.pop_front();
      bool wasFull = c->sendingBytes >= kSendLimit;
      c->sendingBytes -= size_t(n);
      // Writers are woken only when the limit is crossed: going from 530000 to 498000 bytes wakes
      // them, from 600000 to 568000 does not, as they would find the queue still full.
      if (wasFull && c->sendingBytes < kSendLimit) c->writers.WakeAll();
      // front still has the size from before Advance, so a smaller n means the window is used up
      // and the rest waits for a later pass.
      if (size_t(n) < front.size()) break;
    }
    bool sendEof = false, finish = false;
    {
      std::lock_guard lock(mu);
      // EOF waits for an empty queue, because no data may follow it on the channel. A full close
      // also sends it first.
      if (c->sending.empty() && (c->wantEof || c->closed) && !c->eofSent) sendEof = c->eofSent = true;
      finish = c->closed && c->sending.empty();
    }
    if (sendEof) ssh_channel_send_eof(c->ch);
    if (finish) {
      ssh_channel_close(c->ch);
      return Forget(c);
    }
    // In: while the reader keeps up.
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Leaving data in libssh once the queue is full holds the server back through the
        // channel's window. Read wakes the thread when there is room again.
        if (c->receivedBytes >= kReceiveLimit || c->remoteEof) break;
      }
      auto b = buf::Buffer::New(kReadChunk);
      int n = ssh_channel_read_nonblocking(c->ch, b.FreeBytes().data(), uint32_t(b.FreeLen()), 0);
      if (n > 0) {
        (void)b.Extend(size_t(n));
        std::lock_guard lock(mu);
        c->received.push_back(std::move(b));
        c->receivedBytes += size_t(n);
        c->readers.WakeAll();
        continue;
      }
      if (n == SSH_ERROR) return FailChannel(c, Errorf("ssh: read: {}", SessionError(session, "channel failed")));
      if (n == SSH_EOF || ssh_channel_is_eof(c->ch) || ssh_channel_is_closed(c->ch)) {
        std::lock_guard lock(mu);
        c->remoteEof = true;
        c->readers.WakeAll();
      }
      break;
    }
  }
};

namespace {

// The stream a task sees. It never calls libssh: Read and Write touch only the queues under the
// mutex, and the thread does the rest.
class ChannelConn final : public netio::Conn {
 public:
  ChannelConn(std::shared_ptr<Client::Impl> client, ChannelPtr ch) : client_(std::move(client)), ch_(std::move(ch)) {}
  ~ChannelConn() override { (void)Close(); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return size_t{0};
    for (;;) {
      auto w = notify::Waker::Make();
      auto deadline = ch_->readDeadline.Wait();
      {
        std::lock_guard lock(client_->mu);
        // Queued bytes come before any end condition, so data that arrived ahead of an EOF, an
        // error or a passed deadline is still delivered.
        if (ch_->receivedBytes > 0) {
          size_t n = 0;
          while (n < p.size() && !ch_->received.empty()) {
            n += ch_->received.front().Read(p.subspan(n));
            if (ch_->received.front().IsEmpty()) ch_->received.pop_front();
          }
          bool wasFull = ch_->receivedBytes >= kReceiveLimit;
          ch_->receivedBytes -= n;
          // The thread stops reading a full channel, and data already inside libssh does not make
          // the socket readable, so it has to be told that there is room.
          if (wasFull && ch_->receivedBytes < kReceiveLimit) client_->Wake();
          co_return n;
        }
        if (ch_->closed) co_return Fail(ErrNetClosing());
        if (ch_->remoteEof) co_return Fail(ErrEOF());
        if (ch_->error) co_return Fail(*ch_->error);
        if (deadline->Closed()) co_return Fail(ErrTimeout());
        // The waker is added under the lock that covered the checks, so a change made just after
        // them still finds it in the list.
        ch_->readers.Add(w, 0);
      }
      int index = co_await WaitFor(w, deadline);
      {
        std::lock_guard lock(client_->mu);
        ch_->readers.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
    }
  }

  // Takes all of p or fails. Success means the bytes were copied into the queue, not that they
  // were sent; a later send error shows up in a following call.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    for (;;) {
      auto w = notify::Waker::Make();
      auto deadline = ch_->writeDeadline.Wait();
      {
        std::lock_guard lock(client_->mu);
        if (ch_->closed || ch_->wantEof) co_return Fail(ErrNetClosing());
        if (ch_->error) co_return Fail(*ch_->error);
        if (ch_->finished) co_return Fail(ErrNetClosing());
        if (deadline->Closed()) co_return Fail(ErrTimeout());
        if (ch_->sendingBytes < kSendLimit) {
          if (!p.empty()) {
            ch_->sending.push_back(buf::Buffer::Copy(p));
            ch_->sendingBytes += p.size();
          }
          break;
        }
        ch_->writers.Add(w, 0);
      }
      int index = co_await WaitFor(w, deadline);
      {
        std::lock_guard lock(client_->mu);
        ch_->writers.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
    }
    client_->Wake();
    co_return p.size();
  }

  // What is queued still goes out, then the channel ends.
  Result<void> Close() override {
    {
      std::lock_guard lock(client_->mu);
      if (ch_->closed) return {};
      ch_->closed = true;
      ch_->readers.WakeAll();
      ch_->writers.WakeAll();
    }
    client_->Wake();
    return {};
  }
  Result<void> CloseWrite() override {
    {
      std::lock_guard lock(client_->mu);
      // Ends only the sending side: later writes fail, while reading goes on until the server's
      // EOF.
      ch_->wantEof = true;
      ch_->writers.WakeAll();
    }
    client_->Wake();
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return client_->local; }
  netio::Addr RemoteAddr() const override { return client_->remote; }
  Result<void> SetReadDeadline(TimePoint t) override {
    ch_->readDeadline.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint t) override {
    ch_->writeDeadline.Set(t);
    return {};
  }

 private:
  std::shared_ptr<Client::Impl> client_;
  ChannelPtr ch_;
};

}  // namespace

// Asks the thread to stop without waiting for it. Open streams share Impl rather than Client, so
// they stay valid objects and report the end through their own calls.
Client::~Client() { (void)Close(); }

netio::Task<Result<std::shared_ptr<Client>>> Client::Connect(Context ctx, netio::ConnPtr conn,
                                                             std::shared_ptr<const ClientSettings> settings) {
  // pair[0] goes to the thread and libssh, pair[1] to the asio socket. Until those handovers, a
  // failing path has to close both ends itself.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    (void)conn->Close();
    co_return Failf("ssh: socketpair: {}", std::strerror(errno));
  }
  auto impl = std::make_shared<Impl>();
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    (void)conn->Close();
    co_return Failf("ssh: eventfd: {}", std::strerror(errno));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::local::stream_protocol::socket ours(ex);
  boost::system::error_code ec;
  ours.assign(boost::asio::local::stream_protocol(), pair[1], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    (void)conn->Close();
    co_return Failf("ssh: socket: {}", ec.message());
  }
  impl->local = conn->LocalAddr();
  impl->remote = conn->RemoteAddr();
  auto pipe = netio::NewUnixConn(std::move(ours));
  auto pumpsDone = notify::Signal::Make();
  // libssh's bytes to and from the server, its identification line as drawn; ends when either
  // side closes.
  auto libssh = NewIdentificationConn(pipe, settings->version, impl->identification);
  // The relay must run before the handshake is awaited, since libssh's bytes reach the server only
  // through it. The lambda's captures keep both connections alive.
  boost::asio::co_spawn(
      ex,
      [libssh, server = conn, pumpsDone]() -> netio::Task<void> {
        co_await net::Relay(libssh, server);
        pumpsDone->Close();
      },
      boost::asio::detached);

  auto done = net::SetupContextForConn(ctx, conn);
  std::thread([impl, fd = pair[0], settings] { impl->Run(fd, settings); }).detach();
  (void)co_await impl->handshakeWaker->Wait();
  Result<void> r;
  {
    std::lock_guard lock(impl->mu);
    r = *impl->handshake;
  }
  // done gets a pointer to r, so r is examined only after it has returned.
  co_await done(&r);
  if (!r) {
    (void)conn->Close();
    (void)pipe->Close();
    co_return Fail(std::move(r.error()));
  }
  co_return std::make_shared<Client>(impl, conn, pipe, pumpsDone);
}

netio::Task<Result<netio::ConnPtr>> Client::Open(Context ctx, std::string host, uint16_t port) {
  auto c = std::make_shared<Channel>(std::move(host), port);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended || impl_->stopping) co_return Fail(impl_->endError.value_or(Error("ssh: connection closed")));
    impl_->channels.push_back(c);
  }
  impl_->Wake();
  auto ended = notify::Signal::Make();
  auto stop = ctx.AfterFunc([ended] { ended->Close(); });
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(impl_->mu);
      // Tested before error: a channel that opened and then failed is still handed out, and its
      // stream reports the error.
      if (c->opened) break;
      if (c->error) {
        stop();
        co_return Fail(*c->error);
      }
      if (ended->Closed()) {
        // Leaves the cleanup to the thread. If the open is still pending, PumpOne forgets the
        // channel; if it succeeded meanwhile, the next pass sees closed and ends it like a closed
        // stream.
        c->closed = true;
        impl_->Wake();
        stop();
        co_return Fail(ctx.Err().value_or(ErrCanceled()));
      }
      c->openers.Add(w, 0);
    }
    (void)co_await WaitFor(w, ended);
    std::lock_guard lock(impl_->mu);
    c->openers.Remove(w.get());
  }
  stop();
  co_return netio::ConnPtr(std::make_shared<ChannelConn>(impl_, c));
}

Result<void> Client::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    impl_->stopping = true;
  }
  impl_->Wake();
  return {};
}

bool Client::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended || impl_->stopping;
}

netio::Task<void> Client::Wait() {
  // Copied before the first suspension, so the rest of the coroutine does not touch the Client,
  // which may be destroyed while it waits for the thread.
  auto impl = impl_;
  auto server = server_;
  auto pipe = pipe_;
  auto pumpsDone = pumps_done_;
  (void)co_await impl->done->Wait();
  (void)pipe->Close();
  (void)server->Close();
  (void)co_await pumpsDone->Wait();
}

}  // namespace zelk::outbound::ssh
