/*
 * Joins two one-way byte streams into a connection and lets the read side be supplied late. Early
 * readers wait on a signal until setup records a source or an error, and the first outcome stays.
 * Conn closes its two halves once, whether through a direct call, a passed deadline or its
 * destructor.
 */
#include "kernel/transport/xhttp/conn.h"

namespace zelk::xhttp {
namespace {

class ConnSource final : public ByteSource {
 public:
  explicit ConnSource(netio::ConnPtr c) : c_(std::move(c)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Result<void> Close() override { return c_->Close(); }

 private:
  netio::ConnPtr c_;
};

class ConnSink final : public ByteSink {
 public:
  explicit ConnSink(netio::ConnPtr c) : c_(std::move(c)) {}
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  Result<void> Close() override { return c_->Close(); }

 private:
  netio::ConnPtr c_;
};

Result<void> JoinResults(Result<void> a, Result<void> b) {
  if (a && b) return {};
  if (!a && !b) return Fail(JoinErrors(a.error(), b.error()));
  return a ? b : a;
}

}  // namespace

// Closing the source or the sink closes the whole underlying connection, not just one direction.
std::shared_ptr<ByteSource> SourceOf(netio::ConnPtr conn) { return std::make_shared<ConnSource>(std::move(conn)); }
std::shared_ptr<ByteSink> SinkOf(netio::ConnPtr conn) { return std::make_shared<ConnSink>(std::move(conn)); }

WaitReadCloser::WaitReadCloser() : wait_(notify::Signal::Make()) {}

void WaitReadCloser::setup(netio::ConnPtr rc, std::optional<Error> err) {
  netio::ConnPtr late;
  {
    std::lock_guard lock(mu_);
    if (set_) {
      // A reply that arrived after the reader was closed or failed is closed at once.
      late = std::move(rc);
    } else {
      set_ = true;
      rc_ = std::move(rc);
      err_ = std::move(err);
    }
  }
  // Closed after the lock is released, so a slow close does not hold up readers.
  if (late) (void)late->Close();
  wait_->Close();
}

netio::Task<Result<size_t>> WaitReadCloser::Read(std::span<std::byte> p) {
  co_await wait_->Wait();
  netio::ConnPtr rc;
  {
    std::lock_guard lock(mu_);
    if (!rc_) co_return Fail(err_.value_or(ErrNetClosing()));
    // The copy keeps the source alive and lets the read wait without holding the lock.
    rc = rc_;
  }
  co_return co_await rc->Read(p);
}

Result<void> WaitReadCloser::Close() {
  // If nothing was set yet, this records the closing error and wakes waiting readers; otherwise
  // the stored outcome stays and only the source is closed below.
  setup(nullptr, ErrNetClosing());
  std::lock_guard lock(mu_);
  if (rc_) return rc_->Close();
  return {};
}

Conn::Conn(std::shared_ptr<ByteSink> writer, std::shared_ptr<ByteSource> reader, std::function<void()> onClose,
           std::shared_ptr<httputils::NetAddr> addr)
    : writer_(std::move(writer)),
      reader_(std::move(reader)),
      on_close_(std::move(onClose)),
      addr_(addr ? std::move(addr) : std::make_shared<httputils::NetAddr>()) {}

Conn::~Conn() {
  deadline_.Stop();
  (void)Close();
}

Result<void> Conn::Close() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (closed_) return close_result_ ? Result<void>(Fail(*close_result_)) : Result<void>{};
    closed_ = true;
    // Taken out under the lock so it runs at most once. The writer, the reader and the hook are
    // then called without the lock, so one that calls Close again returns instead of deadlocking.
    hook = std::move(on_close_);
  }
  auto w = writer_ ? writer_->Close() : Result<void>{};
  auto r = reader_ ? reader_->Close() : Result<void>{};
  if (hook) hook();
  auto joined = JoinResults(std::move(w), std::move(r));
  std::lock_guard lock(mu_);
  if (!joined) close_result_ = joined.error();
  return joined;
}

Result<void> Conn::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_.Stop();
  deadline_ = {};
  if (t == netio::kNoDeadline || closed_) return {};
  // A weak reference keeps a pending timer from holding the connection alive; once the connection
  // is gone, the timer does nothing.
  std::weak_ptr<netio::Conn> weak = weak_from_this();
  deadline_ = AfterFuncAt(t, [weak] {
    if (auto self = weak.lock()) (void)self->Close();
  });
  return {};
}

}  // namespace zelk::xhttp
