/*
 * Carries the parts of a session that do not depend on the framing: handing out the peer's
 * streams, reading a stream and ending the session. Delivered payloads gather in a stream's queue
 * until StreamRead copies them out and reports the count through OnConsumedLocked. Methods ending
 * in Locked expect the caller to hold mu_. Waiting tasks register a waker under that mutex,
 * release it, sleep, then check the state again.
 */
#include "kernel/transport/mux/session_base.h"

#include "kernel/transport/mux/stream.h"

namespace zelk::mux {
namespace {

// Streams the peer opened that the server has not accepted yet.
constexpr size_t kAcceptBacklog = 1024;

}  // namespace

netio::Task<int> SessionBase::WaitWithDeadline(std::shared_ptr<notify::Waker> w,
                                               std::shared_ptr<notify::Signal> deadline) {
  deadline->Subscribe(w, 1);
  int index = co_await w->Wait();
  deadline->Unsubscribe(w.get());
  co_return index;
}

netio::ConnPtr SessionBase::WrapLocked(const StreamStatePtr& s) {
  return std::make_shared<StreamConn>(shared_from_this(), s);
}

netio::Task<Result<netio::ConnPtr>> SessionBase::Accept() {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (!accept_queue_.empty()) {
        auto s = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        co_return WrapLocked(s);
      }
      if (closed_) co_return Fail(*error_);
      // Registered under the same lock as the checks above, so a stream queued right after the
      // unlock still wakes this task.
      acceptors_.Add(w, 0);
    }
    int index = co_await w->Wait();
    std::lock_guard lock(mu_);
    // WakeAll rouses every waiting acceptor for one stream; those that find the queue empty go
    // round and wait again.
    acceptors_.Remove(w.get());
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

void SessionBase::Close() { Abort(Error("mux: session closed", ErrorKind::kClosed)); }

bool SessionBase::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Error> SessionBase::Err() const {
  std::lock_guard lock(mu_);
  return error_;
}

size_t SessionBase::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void SessionBase::Abort(Error e) {
  {
    std::lock_guard lock(mu_);
    // The first error stays; later calls neither replace it nor close the connection again.
    if (closed_) return;
    FailLocked(std::move(e));
  }
  (void)conn_->Close();
}

void SessionBase::FailLocked(Error e) {
  closed_ = true;
  error_ = e;
  for (auto& [id, s] : streams_) {
    // A stream that already failed by itself keeps its own error.
    if (!s->error) s->error = e;
    s->readers.WakeAll();
    s->writers.WakeAll();
  }
  streams_.clear();
  accept_queue_.clear();
  acceptors_.WakeAll();
  writer_wake_.WakeAll();
  OnFailLocked();
}

bool SessionBase::QueueAcceptLocked(const StreamStatePtr& s) {
  // With 1024 streams waiting the next is refused and stays out of streams_ too.
  if (accept_queue_.size() >= kAcceptBacklog) return false;
  streams_[s->id] = s;
  accept_queue_.push_back(s);
  acceptors_.WakeAll();
  return true;
}

void SessionBase::DeliverLocked(const StreamStatePtr& s, buf::Buffer payload) {
  s->received_bytes += payload.Len();
  s->received.push_back(std::move(payload));
  s->readers.WakeAll();
}

size_t SessionBase::DropReceivedLocked(const StreamStatePtr& s) {
  size_t n = s->received_bytes;
  s->received.clear();
  s->received_bytes = 0;
  return n;
}

void SessionBase::ForgetLocked(uint32_t id, const StreamStatePtr& s) {
  auto it = streams_.find(id);
  // Compares the pointer as well, so a different stream now held under this id is left alone.
  if (it != streams_.end() && it->second == s) streams_.erase(it);
}

netio::Task<Result<size_t>> SessionBase::StreamRead(StreamStatePtr s, std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = s->read_deadline.Wait();
    {
      std::lock_guard lock(mu_);
      // Queued data comes before end, error and deadline, so bytes already received stay readable
      // after the session fails. With buffers of 3 and 5 bytes and room for 6, n becomes 6 and 2
      // bytes stay queued.
      if (s->received_bytes > 0) {
        size_t n = 0;
        while (n < p.size() && !s->received.empty()) {
          n += s->received.front().Read(p.subspan(n));
          if (s->received.front().IsEmpty()) s->received.pop_front();
        }
        s->received_bytes -= n;
        OnConsumedLocked(s, n);
        co_return n;
      }
      if (s->remote_fin) co_return Fail(ErrEOF());
      if (s->error) co_return Fail(*s->error);
      if (s->closed) co_return Fail(ErrNetClosing());
      if (deadline->Closed()) co_return Fail(ErrTimeout());
      s->readers.Add(w, 0);
    }
    int index = co_await WaitWithDeadline(w, deadline);
    {
      std::lock_guard lock(mu_);
      s->readers.Remove(w.get());
    }
    // A passed deadline (index 1) is not returned here: the next round reports it, unless data
    // came meanwhile.
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

}  // namespace zelk::mux
