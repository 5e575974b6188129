// The DoQ dial's socket and the context that ends the dial on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "kernel/component/ca/tls_config.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/dns/doq.h"
#include "kernel/dns/testing_io_thread.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

// A dial's socket whose Close, called on a thread other than the one that opened it, keeps
// that thread a while after closing the socket: long enough for the dial to see the close and
// end meanwhile, as a loaded machine may let it. It records the thread it is destroyed on.
class LingeringClosePacketConn final : public netio::PacketConn {
 public:
  LingeringClosePacketConn(netio::PacketConnPtr inner, std::shared_ptr<std::promise<std::thread::id>> destroyedOn)
      : inner_(std::move(inner)), destroyed_on_(std::move(destroyedOn)) {}
  ~LingeringClosePacketConn() override { destroyed_on_->set_value(std::this_thread::get_id()); }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return inner_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override {
    auto r = inner_->Close();
    if (std::this_thread::get_id() != opened_on_) std::this_thread::sleep_for(500ms);
    return r;
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  netio::PacketConnPtr inner_;
  std::shared_ptr<std::promise<std::thread::id>> destroyed_on_;
  const std::thread::id opened_on_ = std::this_thread::get_id();
};

class LingeringCloseDialer final : public UpstreamDialer {
 public:
  explicit LingeringCloseDialer(std::shared_ptr<std::promise<std::thread::id>> destroyedOn)
      : destroyed_on_(std::move(destroyedOn)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(Error("not used"));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string) override {
    auto pc = co_await dialer::ListenPacket(std::move(ctx), std::move(network), "", {}, {});
    if (!pc) co_return Fail(pc.error());
    co_return netio::PacketConnPtr(std::make_shared<LingeringClosePacketConn>(std::move(*pc), destroyed_on_));
  }

 private:
  std::shared_ptr<std::promise<std::thread::id>> destroyed_on_;
};

// The context ends on another thread while the handshake waits for a server that is not
// there: the dial fails, and its socket goes on the dial's own thread, however long the
// ending thread holds it.
TEST(DoQDial, ASocketClosedByTheEndingThreadIsDestroyedOnTheDialsThread) {
  auto destroyedOn = std::make_shared<std::promise<std::thread::id>>();
  auto destroyed = destroyedOn->get_future();
  UpstreamDialerPtr dialer = std::make_shared<LingeringCloseDialer>(destroyedOn);
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "dns.example.test";
  tls->NextProtos = {"doq"};
  const auto remote =
      netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), quic::testing::FreeUdpPort());
  testing::IoThread io;
  std::thread::id dialThread;
  std::thread ender;
  auto got = io.Run([&]() -> Task<Result<std::shared_ptr<quic::Connection>>> {
    dialThread = std::this_thread::get_id();
    auto [ctx, cancel] = WithCancel(Context());
    ender = std::thread([cancel = std::move(cancel)] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    co_return co_await dialQUICUpstream(ctx, dialer, remote, tls);
  });
  ender.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled()) << got.error().Message();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), dialThread);
}

}  // namespace
}  // namespace zelk::dns
