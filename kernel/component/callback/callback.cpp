/*
 * Wraps connections so that a supplied function runs once, either when the connection is closed or
 * destroyed, or when its first write has finished. A forwarding base hands stream operations to
 * the inner connection, and the stream wrappers override only the calls they watch; the packet
 * wrapper does its own forwarding. Each wrapper keeps one atomic flag, and the caller that flips
 * it is the one that runs the function. Upstream and the replaceable answers let a copy loop go
 * straight to the inner connection.
 */
#include "kernel/component/callback/callback.h"

#include <atomic>
#include <utility>

namespace zelk::callback {

namespace {

// Passes every operation to the wrapped stream; the wrappers override what they watch.
class ForwardingConn : public api::Conn {
 public:
  // The connection must not be null: the methods use it without a check.
  explicit ForwardingConn(api::ConnPtr conn) : conn_(std::move(conn)) {}

  // Returns the inner task itself instead of awaiting it, so forwarding adds no coroutine of its
  // own.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // Shares ownership, so a caller that unwraps can keep the inner connection alive after this
  // wrapper is gone.
  std::shared_ptr<netio::Conn> Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  void AppendToChains(const api::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  api::Chain Chains() const override { return conn_->Chains(); }
  api::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 protected:
  api::ConnPtr conn_;
};

class closeCallbackConn final : public ForwardingConn {
 public:
  closeCallbackConn(api::ConnPtr conn, std::function<void()> closeFunc)
      : ForwardingConn(std::move(conn)), close_func_(std::move(closeFunc)) {}
  // A connection dropped unclosed (a relay closed the one under it) is done with as well.
  ~closeCallbackConn() override {
    // A plain load will do, since nobody else may still be using an object under destruction. The
    // inner connection is not closed here, only released. The function must not throw: an
    // exception leaving a destructor ends the program.
    if (!closed_.load(std::memory_order_acquire) && close_func_) close_func_();
  }

  Result<void> Close() override {
    // The exchange returns the old value, so of two simultaneous closers one sees false and runs
    // the function, and the other sees true and skips it. The second does not wait: it may close
    // the inner connection while the function is still running.
    if (!closed_.exchange(true, std::memory_order_acq_rel) && close_func_) close_func_();
    return conn_->Close();
  }

 private:
  std::function<void()> close_func_;
  // Not a once_flag: its completion wakes every possible waiter with a system call, on every
  // connection's close.
  std::atomic<bool> closed_{false};
};

// Packet connections have a different interface and cannot use the forwarding base, so the close
// logic is repeated here; a change to either copy belongs in both.
class closeCallbackPacketConn final : public api::PacketConn {
 public:
  closeCallbackPacketConn(api::PacketConnPtr pc, std::function<void()> closeFunc)
      : pc_(std::move(pc)), close_func_(std::move(closeFunc)) {}
  ~closeCallbackPacketConn() override {
    if (!closed_.load(std::memory_order_acquire) && close_func_) close_func_();
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return pc_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return pc_->WriteTo(p, to);
  }
  // Passed on whole, so that a batch reaches the socket's sendmmsg.
  netio::Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                           const netio::Addr& to) override {
    return pc_->WriteBatchTo(datagrams, to);
  }
  Result<void> Close() override {
    // The function runs before the inner close, so it runs even if that close then fails.
    if (!closed_.exchange(true, std::memory_order_acq_rel) && close_func_) close_func_();
    return pc_->Close();
  }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  std::shared_ptr<netio::PacketConn> Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const api::ProxyAdapter& adapter) override { pc_->AppendToChains(adapter); }
  api::Chain Chains() const override { return pc_->Chains(); }
  api::Chain ProviderChains() const override { return pc_->ProviderChains(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override {
    return pc_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  netio::Task<Result<api::PacketData>> WaitReadFrom() override { return pc_->WaitReadFrom(); }

 private:
  api::PacketConnPtr pc_;
  std::function<void()> close_func_;
  std::atomic<bool> closed_{false};
};

// Watches writes until the first one returns, then steps aside. Both write forms share one flag,
// so whichever finishes first makes the report.
class firstWriteCallBackConn final : public ForwardingConn {
 public:
  firstWriteCallBackConn(api::ConnPtr conn, std::function<void(const Result<void>&)> callback)
      : ForwardingConn(std::move(conn)), callback_(std::move(callback)) {}

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (written_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
    // The result is held back until the callback has run. This wrapper must outlive the await,
    // because Report uses its members after resumption.
    auto n = co_await conn_->Write(p);
    // The byte count is dropped: any write that returns a count is reported as success. The error
    // is copied, so the caller still receives it in n.
    Report(n ? Result<void>{} : Result<void>(std::unexpect, n.error()));
    co_return n;
  }

  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (written_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
    // The buffer is moved in just one of the two branches, as the early return above leaves the
    // function.
    auto r = co_await conn_->WriteBuffer(std::move(b));
    Report(r);
    co_return r;
  }

  // The copy loop may bypass this wrapper for writing only once the outcome is reported.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  void Report(const Result<void>& outcome) {
    // The flag is set before the callback runs, so a write started from within the callback goes
    // straight through and cannot report again. Should two first writes overlap, the exchange
    // still lets only one report.
    if (written_.exchange(true, std::memory_order_acq_rel)) return;
    if (callback_) callback_(outcome);
  }

  std::function<void(const Result<void>&)> callback_;
  // True once a first write has returned, whether it succeeded or failed.
  std::atomic<bool> written_{false};
};

}  // namespace

api::ConnPtr NewCloseCallbackConn(api::ConnPtr conn, std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(closeFunc));
}

api::PacketConnPtr NewCloseCallbackPacketConn(api::PacketConnPtr pc, std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackPacketConn>(std::move(pc), std::move(closeFunc));
}

// An empty callback is allowed: the flag still flips after the first write, so the writer side
// becomes replaceable as usual.
api::ConnPtr NewFirstWriteCallBackConn(api::ConnPtr conn, std::function<void(const Result<void>&)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

}  // namespace zelk::callback
