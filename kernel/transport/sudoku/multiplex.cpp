#include "kernel/transport/sudoku/multiplex.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/utils/text.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/kip.h"

namespace zelk::sudoku {

netio::Task<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(Context ctx, netio::ConnPtr conn) {
  if (!conn) co_return Fail(Error("nil conn"));
  if (auto w = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {}); !w) {
    co_return Failf("write mux start failed: {}", w.error());
  }
  if (auto e = ctx.Err()) co_return Failf("warm mux tunnel failed: {}", *e);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<MultiplexClient>(mux::StartSudokuSession(std::move(conn), mux::Role::kClient, ex));
}

netio::Task<Result<netio::ConnPtr>> MultiplexClient::Dial(Context ctx, std::string address) {
  if (IsClosed()) co_return Fail(Error("multiplex session is closed"));
  if (utils::TrimSpace(address).empty()) co_return Fail(Error("target address cannot be empty"));
  auto payload = EncodeAddress(address);
  if (!payload) co_return Failf("encode target address failed: {}", payload.error());
  if (auto e = ctx.Err()) co_return Fail(std::move(*e));
  co_return sess_->OpenWith(*payload);
}

netio::Task<Result<std::shared_ptr<MultiplexServer>>> AcceptMultiplexServer(netio::ConnPtr conn) {
  if (!conn) co_return Fail(Error("nil conn"));
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<MultiplexServer>(mux::StartSudokuSession(std::move(conn), mux::Role::kServer, ex));
}

netio::Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail(Error("nil session"));
  auto s = co_await sess_->Accept();
  if (!s) co_return Fail(std::move(s.error()));
  // The opening's payload, the target, is what the stream reads first.
  auto target = co_await DecodeAddress(s->get());
  if (!target) {
    (void)(*s)->Close();
    co_return Fail(std::move(target.error()));
  }
  co_return Accepted{std::move(*s), std::move(*target)};
}

Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexBaseDialer dialBase) {
  if (!dialBase) return Fail(Error("nil multiplex base dialer"));
  return std::make_shared<MultiplexDialer>(std::move(dialBase));
}

netio::Task<Result<std::shared_ptr<MultiplexClient>>> MultiplexDialer::getOrCreateClient(Context ctx) {
  for (;;) {
    std::shared_ptr<notify::Signal> wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      if (client_ && !client_->IsClosed()) co_return client_;
      if (creating_) {
        wait = createDone_;
      } else {
        creating_ = true;
        createDone_ = notify::Signal::Make();
      }
    }
    if (wait) {
      // Another task is creating the session: use its result, or start again.
      auto w = notify::Waker::Make();
      wait->Subscribe(w, 0);
      int index = co_await w->Wait();
      wait->Unsubscribe(w.get());
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
      if (auto e = ctx.Err()) co_return Fail(std::move(*e));
      continue;
    }
    Result<std::shared_ptr<MultiplexClient>> made = Fail(ErrNetClosing());
    auto base = co_await dialBase_(ctx);
    if (!base) {
      made = Fail(std::move(base.error()));
    } else {
      made = co_await StartMultiplexClient(ctx, *base);
      if (!made) (void)(*base)->Close();
    }
    std::shared_ptr<notify::Signal> done;
    {
      std::lock_guard lock(mu_);
      creating_ = false;
      done = std::move(createDone_);
      if (made && closed_) {
        (*made)->Close();
        made = Fail(ErrNetClosing());
      } else if (made) {
        client_ = *made;
      }
    }
    done->Close();
    co_return made;
  }
}

void MultiplexDialer::discardClient(const std::shared_ptr<MultiplexClient>& c) {
  std::lock_guard lock(mu_);
  if (client_ == c) client_.reset();
}

netio::Task<Result<netio::ConnPtr>> MultiplexDialer::Dial(Context ctx, std::string address) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await getOrCreateClient(ctx);
    if (!c) co_return Fail(std::move(c.error()));
    auto s = co_await (*c)->Dial(ctx, address);
    if (s) co_return s;
    // A refusal on a live session is the caller's (a bad target); a dead session is replaced.
    if (!(*c)->IsClosed()) co_return Fail(std::move(s.error()));
    discardClient(*c);
    last = std::move(s.error());
  }
  co_return Failf("multiplex open stream failed: {}", *last);
}

Result<void> MultiplexDialer::Close() {
  std::shared_ptr<MultiplexClient> c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    c = std::move(client_);
  }
  if (c) c->Close();
  return {};
}

}  // namespace zelk::sudoku
