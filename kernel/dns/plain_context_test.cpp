// A plain DNS exchange whose context ends on another thread, and who is then the connection's
// last owner.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/testing/lingering_close.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/testing_clients.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

// Dials a server that never answers, through a connection whose close lingers on a foreign
// thread.
class SilentServerDialer final : public UpstreamDialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    auto [client, server] = co_await zelk::testing::TcpPair();
    silent_ = std::move(server);
    auto lingering = std::make_shared<zelk::testing::LingeringCloseConn>(std::move(client));
    destroyed_on_ = lingering->DestroyedOn();
    co_return netio::ConnPtr(std::move(lingering));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string) override {
    co_return Fail(Error("not used"));
  }
  void CloseServer() {
    if (silent_) (void)silent_->Close();
    silent_.reset();
  }
  std::future<std::thread::id>& DestroyedOn() { return destroyed_on_; }

 private:
  netio::ConnPtr silent_;
  std::future<std::thread::id> destroyed_on_;
};

// The context ends on another thread while the exchange waits for its answer: the exchange
// fails, and its connection goes on the exchange's own thread, however long the ending thread
// holds it in its close.
TEST(PlainExchange, AConnectionClosedByTheEndingThreadIsDestroyedOnTheExchangesThread) {
  auto dialer = std::make_shared<SilentServerDialer>();
  std::thread::id exchangeThread;
  auto got = zelk::testing::RunTask([&]() -> Task<Result<Msg>> {
    exchangeThread = std::this_thread::get_id();
    auto c = std::make_shared<client>("127.0.0.1", "53", dialer, "tcp");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread ender([cancel = std::move(cancel)] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto reply = co_await c->ExchangeContext(ctx, testing::Question("silent.example.test."));
    ender.join();  // the ending thread is done with the connection by now, whoever holds it
    dialer->CloseServer();
    co_return reply;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled()) << got.error().Message();
  ASSERT_EQ(dialer->DestroyedOn().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dialer->DestroyedOn().get(), exchangeThread);
}

}  // namespace
}  // namespace zelk::dns
