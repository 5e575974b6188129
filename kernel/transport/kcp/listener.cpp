/*
 * Serves many KCP sessions from one socket. The read loop takes a datagram, opens it with the
 * cipher if there is one, and dispatches it by remote address to its session, creating and
 * queueing a session for Accept when the packet shows a conversation. Replies from the sessions go
 * through one shared outbox. The mutex guards the session map, the accept queue, the waiters and
 * the final error; that error, once set, ends the read loop and fails later accepts.
 */
#include "kernel/transport/kcp/listener.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/log/log.h"
#include "kernel/transport/kcp/session_impl.h"

namespace zelk::kcp {
namespace {

constexpr size_t kAcceptBacklog = 128;
constexpr size_t kMaxDatagram = 1500 + 64;

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(boost::asio::any_io_executor executor, netio::PacketConnPtr socket, PacketFormat format)
      : executor_(std::move(executor)),
        outbox_(std::make_shared<Outbox>(std::move(socket))),
        format_(std::move(format)) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. The read
  // loop then holds a reference, so dropping the caller's handle does not stop the listener; Close
  // or a read error does.
  void Start() {
    auto self = shared_from_this();
    outbox_->Start(executor_, [](Error e) {
      // One peer's unreachable address must not stop the others' replies.
      log::Debugln("kcp: listener write: {}", e.Message());
      return false;
    });
    boost::asio::co_spawn(
        executor_, [self]() { return self->ReadLoop(); }, boost::asio::detached);
  }

  // Loops because one new session wakes the waiting acceptors together while only one can take it;
  // the others find the queue empty and wait again.
  netio::Task<Result<SessionPtr>> Accept() override {
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (!accepted_.empty()) {
          SessionPtr s = std::move(accepted_.front());
          accepted_.pop_front();
          co_return s;
        }
        if (error_) co_return Fail(*error_);
        // Registered under the same lock as the check above, so a session queued in between cannot
        // be missed.
        acceptors_.Add(w, 0);
      }
      int index = co_await w->Wait();
      std::lock_guard lock(mu_);
      acceptors_.Remove(w.get());
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
    }
  }

  void Close() override { End(ErrNetClosing()); }

  Result<void> SetDSCP(int dscp) override { return SetSocketDSCP(*outbox_->Socket(), dscp); }
  Result<void> SetReadBuffer(int bytes) override { return SetSocketBuffer(*outbox_->Socket(), true, bytes); }
  Result<void> SetWriteBuffer(int bytes) override { return SetSocketBuffer(*outbox_->Socket(), false, bytes); }
  netio::Addr Addr() const override { return outbox_->Socket()->LocalAddr(); }

 private:
  // The first error wins and later calls return at once. Sessions are swapped out and failed after
  // the lock is released, because the close callback set in Dispatch locks mu_ itself and the
  // mutex is not recursive.
  void End(Error e) {
    std::unordered_map<std::string, std::shared_ptr<SessionImpl>> sessions;
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = e;
      sessions.swap(sessions_);
      accepted_.clear();
      acceptors_.WakeAll();
    }
    // Wakes the read loop; the socket itself stays open for its owner.
    (void)outbox_->Socket()->SetReadDeadline(Clock::now());
    outbox_->Close();
    for (auto& [k, s] : sessions) s->Fail(e);
  }

  netio::Task<void> ReadLoop() {
    std::vector<std::byte> buf(kMaxDatagram);
    for (;;) {
      auto r = co_await outbox_->Socket()->ReadFrom(buf);
      {
        // End sets error_ before it moves the read deadline, so a read woken by it stops here and
        // is not taken for a socket failure.
        std::lock_guard lock(mu_);
        if (error_) co_return;
      }
      if (!r) {
        End(std::move(r.error()));
        co_return;
      }
      std::span<std::byte> p(buf.data(), r->n);
      if (format_.cipher) {
        auto opened = format_.cipher->Open(p);
        // A packet that does not open is dropped and the loop goes on; one bad datagram must not
        // end the other sessions.
        if (!opened) continue;
        p = *opened;
      }
      Dispatch(p, r->from);
    }
  }

  // The conversation a packet opens: its first segment's, found behind the FEC header of a
  // data packet; parity packets and short ones open none.
  static std::optional<uint32_t> ConvOf(std::span<const std::byte> p) {
    if (p.size() < kOverhead) return std::nullopt;
    // In a plain packet bytes 4 and 5 are the first segment's command and fragment number; with
    // FEC they hold the packet type.
    uint16_t flag = LoadLe16(p.data() + 4);
    if (flag == kFecTypeParity) return std::nullopt;
    if (flag == kFecTypeData) {
      if (p.size() < kFecHeaderSizePlus2 + kOverhead) return std::nullopt;
      return LoadLe32(p.data() + kFecHeaderSizePlus2);
    }
    return LoadLe32(p.data());
  }

  void Dispatch(std::span<const std::byte> p, const netio::Addr& from) {
    std::string key = from.String();
    std::shared_ptr<SessionImpl> session;
    std::shared_ptr<SessionImpl> replaced;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      auto conv = ConvOf(p);
      if (it != sessions_.end()) {
        session = it->second;
        // The same address with another conversation is a new client behind a reused port.
        if (conv && *conv != session->Conv()) {
          // Moving out leaves session null, so the branch below builds a new one for the same key.
          replaced = std::move(session);
          sessions_.erase(it);
        }
      }
      if (!session) {
        // For an unknown address, a packet without a conversation, or one arriving while 128
        // sessions wait for Accept, is dropped.
        if (!conv || accepted_.size() >= kAcceptBacklog) return;
        session = std::make_shared<SessionImpl>(outbox_, from, *conv, format_, false);
        std::weak_ptr<ListenerImpl> weak = shared_from_this();
        std::weak_ptr<SessionImpl> ws = session;
        session->OnClose([weak, ws, key] {
          auto l = weak.lock();
          if (!l) return;
          std::lock_guard lock(l->mu_);
          auto it = l->sessions_.find(key);
          // Erases only its own entry: if the address has since gone to a new conversation, a late
          // close of the old session must leave the new one in the map.
          if (it != l->sessions_.end() && it->second == ws.lock()) l->sessions_.erase(it);
        });
        sessions_[key] = session;
        accepted_.push_back(session);
        acceptors_.WakeAll();
        // Still under mu_, which Accept needs to take the session, so no caller gets one that has
        // not been started.
        session->Start(executor_);
      }
    }
    if (replaced) replaced->Fail(Error("kcp: conversation replaced", ErrorKind::kClosed));
    session->InputOpened(p);
  }

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<Outbox> outbox_;
  const PacketFormat format_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SessionImpl>> sessions_;
  std::deque<SessionPtr> accepted_;
  notify::WaitList acceptors_;
  std::optional<Error> error_;
};

}  // namespace

Result<std::shared_ptr<Listener>> ServeConn(boost::asio::any_io_executor executor, netio::PacketConnPtr socket,
                                            PacketFormat format) {
  if (!socket) return Fail(Error("kcp: no socket"));
  if (auto r = CheckFormat(format); !r) return Fail(std::move(r.error()));
  auto l = std::make_shared<ListenerImpl>(std::move(executor), std::move(socket), std::move(format));
  l->Start();
  return std::shared_ptr<Listener>(l);
}

}  // namespace zelk::kcp
