#include "kernel/tun/userspace/lwip_conn.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace zelk::tun::userspace {
namespace {

using netio::Task;

Error ConnCanceled() { return Error("operation canceled", ErrorKind::kCanceled); }
Error ConnReset() { return Error("connection reset by peer", ErrorKind::kClosed); }

// The state shared by the Conn (any thread, under mu) and lwIP (its thread). The flow keeps
// itself alive while lwIP holds the pcb.
struct Flow : std::enable_shared_from_this<Flow> {
  std::shared_ptr<Loop> loop;

  // lwIP thread only.
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<Flow> self;

  std::mutex mu;
  std::deque<pbuf*> rx;  // chains as lwIP gave them; the front one read from rxOff on
  size_t rxOff = 0;
  bool rxEof = false;
  std::optional<Error> failure;
  size_t unacked = 0;          // read but not yet given back to the window
  std::vector<pbuf*> drained;  // read to their end, freed on the lwIP thread
  bool windowPosted = false;
  std::span<const std::byte> tx;  // the pending write (the writer waits meanwhile)
  size_t txDone = 0;
  bool txActive = false;
  notify::WaitList readers, writers;

  std::shared_ptr<notify::Signal> closed = notify::Signal::Make();

  // Normally empty by now (Detach frees them); work dropped at the stack's end may leave some.
  ~Flow() {
    for (auto* p : rx) pbuf_free(p);
    for (auto* p : drained) pbuf_free(p);
  }

  // lwIP thread: gives the read bytes back to the window and frees the drained chains.
  void OpenWindow() {
    size_t n;
    std::vector<pbuf*> done;
    {
      std::lock_guard l(mu);
      n = unacked;
      unacked = 0;
      windowPosted = false;
      done.swap(drained);
    }
    for (auto* p : done) pbuf_free(p);
    for (; pcb && n > 0;) {
      const u16_t k = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb, k);
      n -= k;
    }
  }

  // lwIP thread: moves as much of the pending write into lwIP as its send buffer takes.
  void Push() {
    std::lock_guard l(mu);
    if (!txActive || txDone == tx.size()) return;
    if (!pcb) {
      writers.WakeAll();
      return;
    }
    bool wrote = false;
    while (txDone < tx.size()) {
      const size_t room = std::min<size_t>(tcp_sndbuf(pcb), 0xffff);
      const size_t n = std::min(room, tx.size() - txDone);
      if (n == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
      const u8_t more = txDone + n < tx.size() ? TCP_WRITE_FLAG_MORE : 0;
      const err_t e = tcp_write(pcb, tx.data() + txDone, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY | more);
      if (e == ERR_MEM) break;
      if (e != ERR_OK) {
        failure = Error(fmt::format("write: lwIP error {}", static_cast<int>(e)));
        break;
      }
      txDone += n;
      wrote = true;
    }
    if (wrote) tcp_output(pcb);
    if (txDone == tx.size() || failure) writers.WakeAll();
  }

  // lwIP thread: lwIP lets go of the pcb (it failed, or we closed it).
  void Detach(std::optional<Error> why) {
    auto keep = std::move(self);
    std::vector<pbuf*> freed;
    {
      std::lock_guard l(mu);
      if (why && !failure) failure = std::move(why);
      for (auto* p : rx) freed.push_back(p);
      rx.clear();
      freed.insert(freed.end(), drained.begin(), drained.end());
      drained.clear();
      readers.WakeAll();
      writers.WakeAll();
    }
    for (auto* p : freed) pbuf_free(p);
    pcb = nullptr;
  }

  // lwIP thread: an orderly close; the unread bytes count as read so that lwIP sends FIN,
  // not RST.
  void CloseOnLoop() {
    if (!pcb) return;
    OpenWindow();
    size_t unread = 0;
    {
      std::lock_guard l(mu);
      for (auto* p : rx) unread += p->tot_len;
      unread -= rxOff;
    }
    for (; unread > 0;) {
      const u16_t k = static_cast<u16_t>(std::min<size_t>(unread, 0xffff));
      tcp_recved(pcb, k);
      unread -= k;
    }
    tcp_pcb* p = pcb;
    tcp_arg(p, nullptr);
    tcp_recv(p, nullptr);
    tcp_sent(p, nullptr);
    tcp_err(p, nullptr);
    if (tcp_close(p) != ERR_OK) tcp_abort(p);
    Detach(std::nullopt);
  }

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* f = static_cast<Flow*>(arg);
    std::lock_guard l(f->mu);
    if (p) {
      f->rx.push_back(p);
    } else {
      f->rxEof = true;
    }
    f->readers.WakeAll();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<Flow*>(arg)->Push();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t) {
    // The pcb is already freed.
    static_cast<Flow*>(arg)->Detach(ConnReset());
  }
};

class LwipConn final : public deadline::WithPipeDeadlines<netio::Conn> {
 public:
  LwipConn(std::shared_ptr<Flow> f, netio::Addr local, netio::Addr remote)
      : f_(std::move(f)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~LwipConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto f = f_;
    for (;;) {
      if (f->closed->Closed()) co_return Fail(ErrNetClosing());
      auto expired = readDeadline_.Wait();
      auto w = notify::Waker::Make();
      {
        std::lock_guard l(f->mu);
        if (!f->rx.empty()) co_return Take(*f, p);
        if (f->failure) co_return Fail(*f->failure);
        if (f->rxEof) co_return Fail(ErrEOF());
        if (expired->Closed()) co_return Fail(OpError("read", "tcp", remote_.String(), ErrTimeout()));
        f->readers.Add(w, 0);
      }
      f->closed->Subscribe(w, 1);
      expired->Subscribe(w, 2);
      const int index = co_await w->Wait();
      f->closed->Unsubscribe(w.get());
      expired->Unsubscribe(w.get());
      {
        std::lock_guard l(f->mu);
        f->readers.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(ConnCanceled());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    auto f = f_;
    if (f->closed->Closed()) co_return Fail(ErrNetClosing());
    if (p.empty()) co_return 0;
    auto expired = writeDeadline_.Wait();
    if (expired->Closed()) co_return Fail(OpError("write", "tcp", remote_.String(), ErrTimeout()));
    auto w = notify::Waker::Make();
    {
      std::lock_guard l(f->mu);
      if (f->failure) co_return Fail(*f->failure);
      f->tx = p;
      f->txDone = 0;
      f->txActive = true;
      f->writers.Add(w, 0);
    }
    if (!f->loop->Post([f] { f->Push(); })) {
      std::lock_guard l(f->mu);
      f->writers.Remove(w.get());
      f->txActive = false;
      co_return Fail(ErrNetClosing());
    }
    f->closed->Subscribe(w, 1);
    expired->Subscribe(w, 2);
    int index = 0;
    size_t done = 0;
    for (;;) {
      index = co_await w->Wait();
      std::lock_guard l(f->mu);
      f->writers.Remove(w.get());
      if (index != 0 || f->txDone == p.size() || f->failure) {
        // From here lwIP no longer looks at the caller's bytes.
        done = f->txDone;
        f->txActive = false;
        f->tx = {};
        break;
      }
      f->closed->Unsubscribe(w.get());
      expired->Unsubscribe(w.get());
      w = notify::Waker::Make();
      f->writers.Add(w, 0);
      f->closed->Subscribe(w, 1);
      expired->Subscribe(w, 2);
    }
    f->closed->Unsubscribe(w.get());
    expired->Unsubscribe(w.get());
    if (done == p.size()) co_return done;
    {
      std::lock_guard l(f->mu);
      if (f->failure) co_return Fail(*f->failure);
    }
    switch (index) {
      case 1: co_return Fail(ErrNetClosing());
      case 2: co_return Fail(OpError("write", "tcp", remote_.String(), ErrTimeout()));
      default: co_return Fail(ConnCanceled());
    }
  }

  Result<void> Close() override {
    if (f_->closed->Closed()) return {};
    f_->closed->Close();
    auto f = f_;
    (void)f->loop->Post([f] { f->CloseOnLoop(); });
    return {};
  }
  Result<void> CloseWrite() override {
    auto f = f_;
    if (f->closed->Closed()) return Fail(ErrNetClosing());
    (void)f->loop->Post([f] {
      if (f->pcb) tcp_shutdown(f->pcb, 0, 1);
    });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }

  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }

 private:
  // Under f.mu: copies what fits, and has the window opened by what was taken.
  static size_t Take(Flow& f, std::span<std::byte> p) {
    size_t n = 0;
    while (n < p.size() && !f.rx.empty()) {
      pbuf* front = f.rx.front();
      const size_t k = pbuf_copy_partial(front, p.data() + n,
                                         static_cast<u16_t>(std::min<size_t>(p.size() - n, 0xffff)),
                                         static_cast<u16_t>(f.rxOff));
      n += k;
      f.rxOff += k;
      if (f.rxOff >= front->tot_len) {
        f.drained.push_back(front);
        f.rx.pop_front();
        f.rxOff = 0;
      }
      if (k == 0) break;
    }
    f.unacked += n;
    if (!f.windowPosted) {
      f.windowPosted = true;
      auto self = f.shared_from_this();
      if (!f.loop->Post([self] { self->OpenWindow(); })) f.windowPosted = false;
    }
    return n;
  }

  std::shared_ptr<Flow> f_;
  netio::Addr local_, remote_;
};

}  // namespace

netio::ConnPtr AttachConn(tcp_pcb* pcb, std::shared_ptr<Loop> loop, netio::Addr local, netio::Addr remote) {
  auto f = std::make_shared<Flow>();
  f->loop = std::move(loop);
  f->pcb = pcb;
  f->self = f;
  tcp_arg(pcb, f.get());
  tcp_recv(pcb, &Flow::OnRecv);
  tcp_sent(pcb, &Flow::OnSent);
  tcp_err(pcb, &Flow::OnErr);
  tcp_nagle_disable(pcb);
  return std::make_shared<LwipConn>(std::move(f), std::move(local), std::move(remote));
}

}  // namespace zelk::tun::userspace
