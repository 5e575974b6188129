#include "kernel/transport/tlsmirror/mirror.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace zelk::tlsmirror {

struct mirrorConn::Capture {
  record first;
  Bytes held;  // the part of the first record not forwarded yet
  std::shared_ptr<net::BufferedReader> rest;
};

Error ErrHandshakeRandomNotReady() { return Error("tlsmirror: handshake random is not ready"); }

std::shared_ptr<mirrorConn> mirrorConn::New(const Context& parent, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                            messageHook onC2SMessage, messageHook onS2CMessage, const Config& config) {
  std::shared_ptr<mirrorConn> m(new mirrorConn());
  std::tie(m->ctx_, m->cancel_) = WithCancel(parent);
  m->clientConn_ = std::move(clientConn);
  m->serverConn_ = std::move(serverConn);
  m->onC2SMessage_ = std::move(onC2SMessage);
  m->onS2CMessage_ = std::move(onS2CMessage);
  m->explicitSuites_ = {config.ExplicitNonceCipherSuites.begin(), config.ExplicitNonceCipherSuites.end()};
  m->c2sInsert_ = std::make_unique<mekya::WaitQueue<writeTask>>(kInsertQueueCapacity);
  m->s2cInsert_ = std::make_unique<mekya::WaitQueue<writeTask>>(kInsertQueueCapacity);
  return m;
}

mirrorConn::~mirrorConn() {
  cancel_();
  std::lock_guard lock(drainMu_);
  drainLimit_.Stop();
}

void mirrorConn::SetTransmitHooks(transmitHook onC2SMessageTx, transmitHook onS2CMessageTx) {
  onC2SMessageTx_ = std::move(onC2SMessageTx);
  onS2CMessageTx_ = std::move(onS2CMessageTx);
}

void mirrorConn::SetOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

void mirrorConn::start(const boost::asio::any_io_executor& executor) {
  executor_ = executor;
  // The close watcher: both connections go when the scope ends, which wakes every task.
  ctx_.AfterFunc([onClose = onClose_, client = clientConn_, server = serverConn_, done = done_] {
    if (onClose) onClose();
    (void)client->Close();
    (void)server->Close();
    done->Close();
  });
  auto self = shared_from_this();
  boost::asio::co_spawn(executor, worker(self, Direction::kC2S), boost::asio::detached);
  boost::asio::co_spawn(executor, worker(self, Direction::kS2C), boost::asio::detached);
}

void mirrorConn::CloseAfterDrain(Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  (c2s ? c2sDrain_ : s2cDrain_)->Close();
  // Without a writer nothing queued can go out.
  if (!(c2s ? c2sWriterStarted_ : s2cWriterStarted_).load()) {
    Close();
    return;
  }
  std::lock_guard lock(drainMu_);
  if (drainLimit_.Pending()) return;
  drainLimit_ = AfterFunc(kDrainLimit, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Close();
  });
}

Result<std::pair<Random, Random>> mirrorConn::handshakeRandom() const {
  std::shared_lock lock(randomMu_);
  if (!clientRandomReady_ || !serverRandomReady_) return Fail(ErrHandshakeRandomNotReady());
  return std::pair{clientRandom_, serverRandom_};
}

netio::Task<size_t> mirrorConn::explicitNonceOverhead() {
  if (!explicitReady_->Closed()) (void)co_await notify::WaitAny({explicitReady_, done_});
  if (!explicitReady_->Closed()) co_return 0;
  std::shared_lock lock(randomMu_);
  co_return tls12Explicit_ ? 8 : 0;
}

netio::Task<Result<void>> mirrorConn::Insert(Direction direction, record rec, Context ctx,
                                             std::shared_ptr<notify::Signal> deadline) {
  writeTask task;
  task.rec = std::move(rec);
  mekya::Until until{ctx, std::move(deadline), done_, std::nullopt};
  switch (co_await queue(direction).Push(std::move(task), until)) {
    case mekya::WaitEnd::kItem:
      co_return Result<void>{};
    case mekya::WaitEnd::kDeadline:
      co_return Fail(ErrTimeout());
    case mekya::WaitEnd::kGone:
      co_return Fail(ctx_.Err().value_or(ErrCanceled()));
    default:
      co_return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

netio::Task<std::optional<mirrorConn::Capture>> mirrorConn::captureFirstHandshakeRecord(
    std::shared_ptr<mirrorConn> self, netio::ConnPtr src, netio::ConnPtr dst) {
  Bytes buf(kMirrorBufferSize);
  size_t have = 0, forwarded = 0;
  for (;;) {
    auto n = co_await src->Read(std::as_writable_bytes(std::span(buf).subspan(have)));
    if (!n) {
      self->Close();
      co_return std::nullopt;
    }
    have += *n;
    auto examined = peekFirstHandshakeRecord(std::span(buf).first(have));
    if (!examined) {
      // Not TLS: everything goes on as it came.
      auto rest = std::make_shared<net::BufferedReader>(src, kMirrorBufferSize);
      co_await fallbackDirectCopy(self, dst, Bytes(buf.begin() + long(forwarded), buf.begin() + long(have)), rest);
      co_return std::nullopt;
    }
    if (*examined == FirstRecord::kNeedMore) {
      // The first record streams through while it is still incomplete.
      if (!co_await writeRawFlush(dst, std::span(buf).subspan(forwarded, have - forwarded))) {
        self->Close();
        co_return std::nullopt;
      }
      forwarded = have;
      continue;
    }
    Capture c{FirstRecordOf(std::span(buf).first(have)), {}, nullptr};
    const size_t end = kRecordHeaderLen + c.first.fragment().size();
    if (forwarded < end) c.held.assign(buf.begin() + long(forwarded), buf.begin() + long(end));
    // Earlier reads all ended inside the record, so forwarded < end.
    c.rest = std::make_shared<net::BufferedReader>(src, std::as_bytes(std::span(buf).subspan(end, have - end)),
                                                   kMirrorBufferSize);
    co_return c;
  }
}

netio::Task<void> mirrorConn::fallbackDirectCopy(std::shared_ptr<mirrorConn> self, netio::ConnPtr dst, Bytes held,
                                                 std::shared_ptr<net::BufferedReader> rest) {
  if (co_await writeRawFlush(dst, held)) (void)co_await copyFlush(dst, std::move(rest));
  self->Close();
}

netio::Task<void> mirrorConn::fallbackQueuedCopy(std::shared_ptr<mirrorConn> self, Direction direction,
                                                 std::optional<record> rec, std::shared_ptr<net::BufferedReader> rest) {
  writeTask task;
  task.rec = std::move(rec);
  task.fallback = std::move(rest);
  mekya::Until until{self->ctx_, nullptr, nullptr, std::nullopt};
  if (co_await self->queue(direction).Push(std::move(task), until) != mekya::WaitEnd::kItem) self->Close();
}

netio::Task<void> mirrorConn::queueLast(std::shared_ptr<mirrorConn> self, Direction direction,
                                        std::shared_ptr<net::BufferedReader> ended) {
  writeTask task;
  const auto rest = ended->BufferedBytes();
  task.raw.assign(reinterpret_cast<const uint8_t*>(rest.data()), reinterpret_cast<const uint8_t*>(rest.data()) + rest.size());
  task.last = true;
  mekya::Until until{self->ctx_, nullptr, nullptr, std::nullopt};
  if (co_await self->queue(direction).Push(std::move(task), until) != mekya::WaitEnd::kItem) self->Close();
}

bool mirrorConn::analyseFirstRecord(Direction direction, const record& first) {
  if (direction == Direction::kC2S) {
    auto random = ClientHelloRandom(first.fragment());
    if (!random) return false;
    std::unique_lock lock(randomMu_);
    clientRandom_ = *random;
    clientRandomReady_ = true;
    return true;
  }
  auto hello = ParseServerHello(first.fragment());
  if (!hello) return false;
  {
    std::unique_lock lock(randomMu_);
    serverRandom_ = hello->random;
    serverRandomReady_ = true;
    tls12Explicit_ = explicitSuites_.contains(hello->cipherSuite);
  }
  explicitReady_->Close();
  return true;
}

netio::Task<void> mirrorConn::worker(std::shared_ptr<mirrorConn> self, Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  netio::ConnPtr src = c2s ? self->clientConn_ : self->serverConn_;
  netio::ConnPtr dst = c2s ? self->serverConn_ : self->clientConn_;
  auto captured = co_await captureFirstHandshakeRecord(self, src, dst);
  if (!captured) co_return;
  auto reader = captured->rest;
  if (!self->analyseFirstRecord(direction, captured->first)) {
    co_await fallbackDirectCopy(self, dst, std::move(captured->held), reader);
    co_return;
  }
  // The server hello is always forwarded; its hook only looks (enrollment registration).
  if (!c2s && self->onS2CMessage_) {
    if (!co_await self->onS2CMessage_(&captured->first)) {
      co_await fallbackDirectCopy(self, dst, std::move(captured->held), reader);
      co_return;
    }
  }
  if (!co_await writeRawFlush(dst, captured->held)) {
    self->Close();
    co_return;
  }
  (c2s ? self->c2sWriterStarted_ : self->s2cWriterStarted_).store(true);
  boost::asio::co_spawn(self->executor_, recordWriter(self, direction), boost::asio::detached);

  const messageHook& hook = c2s ? self->onC2SMessage_ : self->onS2CMessage_;
  bool afterCCS = false;
  while (!self->ctx_.Done()) {
    auto rec = co_await readRecord(reader);
    if (!rec) {
      // A record too large for TLS is not a reason to stop: the rest goes on raw. Otherwise the
      // side is gone (a closed stream is never read again): what arrived of a last record goes
      // out behind the queued ones, then the mirror ends.
      if (rec.error() == ErrRecordTooLarge()) {
        co_await fallbackQueuedCopy(self, direction, std::nullopt, reader);
      } else {
        co_await queueLast(self, direction, reader);
      }
      co_return;
    }
    const uint8_t type = rec->recordType;
    if (type == kRecordHandshake && afterCCS) {
      auto f = rec->fragment();
      if (f.size() < 8 || std::any_of(f.begin(), f.begin() + 8, [](uint8_t b) { return b != 0; })) {
        co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
        co_return;
      }
    }
    if (c2s && type == kRecordChangeCipherSpec && !self->explicitReady_->Closed()) {
      co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
      co_return;
    }
    if (hook) {
      auto consumed = co_await hook(&*rec);
      if (!consumed) {
        co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
        co_return;
      }
      if (*consumed) continue;
    }
    if (!co_await self->Insert(direction, std::move(*rec), self->ctx_, nullptr)) {
      self->Close();
      co_return;
    }
    bool explicitSession;
    {
      std::shared_lock lock(self->randomMu_);
      explicitSession = self->tls12Explicit_;
    }
    if (type == kRecordChangeCipherSpec && explicitSession) {
      afterCCS = true;
      continue;
    }
    if (type == kRecordApplicationData || (type == kRecordHandshake && afterCCS)) self->Ready(direction)->Close();
    afterCCS = false;
  }
}

void mirrorConn::fillExplicitNonce(Direction direction, record& rec) {
  if (!rec.inserted || rec.fragment().size() < 8 || !explicitReady_->Closed()) return;
  if (rec.recordType != kRecordAlert && rec.recordType != kRecordApplicationData) return;
  {
    std::shared_lock lock(randomMu_);
    if (!tls12Explicit_) return;
  }
  const auto& n = (direction == Direction::kC2S ? c2sExplicitNonce_ : s2cExplicitNonce_).Next();
  std::copy(n.begin(), n.end(), rec.fragment().begin());
}

netio::Task<void> mirrorConn::recordWriter(std::shared_ptr<mirrorConn> self, Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  netio::ConnPtr dst = c2s ? self->serverConn_ : self->clientConn_;
  const transmitHook& tx = c2s ? self->onC2SMessageTx_ : self->onS2CMessageTx_;
  mekya::Until until{self->ctx_, nullptr, c2s ? self->c2sDrain_ : self->s2cDrain_, std::nullopt};
  for (;;) {
    auto [end, task] = co_await self->queue(direction).Pop(until);
    if (end != mekya::WaitEnd::kItem) {
      // A drain asked for by a closing connection is complete once nothing is left.
      if (end == mekya::WaitEnd::kGone) self->Close();
      co_return;
    }
    if (task->rec) {
      record& rec = *task->rec;
      self->fillExplicitNonce(direction, rec);
      if (tx) {
        auto consumed = tx(rec);
        if (!consumed) {
          self->Close();
          co_return;
        }
        if (*consumed) continue;
      }
      if (!co_await writeRecord(dst, &rec)) {
        self->Close();
        co_return;
      }
      // An alert in either direction ends the whole mirror.
      if (rec.recordType == kRecordAlert) {
        self->Close();
        co_return;
      }
    }
    if (!task->raw.empty() && !co_await writeRawFlush(dst, task->raw)) {
      self->Close();
      co_return;
    }
    const bool ends = task->fallback || task->last;
    if (task->fallback) (void)co_await copyFlush(dst, std::move(task->fallback));
    if (ends) {
      self->Close();
      co_return;
    }
  }
}

}  // namespace zelk::tlsmirror
