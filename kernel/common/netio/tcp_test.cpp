#include "kernel/common/netio/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/runtime/post_from_outside.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

// Accepted connections of a listener on the kernel's runtime go round its I/O threads, and
// each works from its own strand, with TCP_NODELAY (inherited from the listening socket),
// non-blocking and close-on-exec (a program the process starts inherits none of them).
TEST(TcpListener, AcceptedConnectionsGoRoundTheIoThreads) {
  Runtime rt(4);
  rt.Start();
  struct Seen {
    std::set<asio::io_context*> contexts;
    int echoed = 0;
    int addressed = 0;  // both ends name each other's address
    int noDelay = 0;
    int closeOnExec = 0;
    int nonBlocking = 0;
  };
  auto seen = asio::co_spawn(
                  rt.MakeStrand(),
                  []() -> Task<Seen> {
                    auto ex = co_await asio::this_coro::executor;
                    auto ln = ListenTCP(ex, Addr::FromIP("tcp", *ParseIP("127.0.0.1"), 0)).value();
                    Seen out;
                    for (int i = 0; i < 8; ++i) {
                      auto dialed = co_await DialTCP(ln->LocalAddr());
                      auto a = co_await ln->Accept();
                      if (!dialed || !a) break;
                      out.contexts.insert(IoContextOf(a->executor));
                      {
                        auto lease = a->conn->NativeHandle();
                        int on = 0;
                        socklen_t len = sizeof on;
                        if (::getsockopt(lease.Get(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on) ++out.noDelay;
                        const int fdFlags = ::fcntl(lease.Get(), F_GETFD);
                        if (fdFlags >= 0 && (fdFlags & FD_CLOEXEC)) ++out.closeOnExec;
                        const int statusFlags = ::fcntl(lease.Get(), F_GETFL);
                        if (statusFlags >= 0 && (statusFlags & O_NONBLOCK)) ++out.nonBlocking;
                      }
                      if (a->conn->RemoteAddr().String() == (*dialed)->LocalAddr().String() &&
                          (*dialed)->RemoteAddr().String() == ln->LocalAddr().String() &&
                          a->conn->LocalAddr().String() == ln->LocalAddr().String()) {
                        ++out.addressed;
                      }
                      std::array<std::byte, 1> one{std::byte(i)}, back{};
                      if (!co_await (*dialed)->Write(one)) break;
                      // The accepted side answers from its own strand.
                      bool answered = co_await asio::co_spawn(
                          a->executor,
                          [](ConnPtr c) -> Task<bool> {
                            std::array<std::byte, 1> b{};
                            auto n = co_await c->Read(b);
                            co_return n&& co_await c->Write(b);
                          }(a->conn),
                          asio::use_awaitable);
                      if (answered && co_await ReadFull(**dialed, back) && back == one) ++out.echoed;
                      (void)(*dialed)->Close();
                      (void)a->conn->Close();
                    }
                    (void)ln->Close();
                    co_return out;
                  }(),
                  asio::use_future)
                  .get();
  rt.Stop();
  EXPECT_EQ(seen.contexts.size(), 4u);
  EXPECT_EQ(seen.echoed, 8);
  EXPECT_EQ(seen.addressed, 8);
  EXPECT_EQ(seen.noDelay, 8);
  EXPECT_EQ(seen.closeOnExec, 8);
  EXPECT_EQ(seen.nonBlocking, 8);
}

// An accept still pending when the runtime goes holds a socket of another thread's context:
// the runtime ends every context's work before it destroys any (ASan sees the difference).
TEST(TcpListener, ARuntimeGoesWithAnAcceptPendingOntoAnotherThread) {
  std::promise<void> listening;
  auto ready = listening.get_future();
  auto held = std::make_shared<int>(0);  // held by the accepting task while it lives
  {
    Runtime rt(4);
    rt.Start();
    asio::co_spawn(
        rt.Executor(),
        [](std::promise<void>& up, std::shared_ptr<int>) -> Task<void> {
          auto ln = ListenTCP(co_await asio::this_coro::executor, Addr::FromIP("tcp", *ParseIP("127.0.0.1"), 0));
          up.set_value();
          if (ln) (void)co_await (*ln)->Accept();
        }(listening, held),
        asio::detached);
    ready.wait();
    rt.Stop();
    EXPECT_EQ(held.use_count(), 2);
  }
  // The pending accept and its task went with the runtime.
  EXPECT_EQ(held.use_count(), 1);
}

// A listener closed from another thread while its accept loop is pending or just starting
// (a configuration reload) closes its socket on the loop's strand: the pending accept ends as
// closed and the port is free again. ThreadSanitizer saw the two touch the socket at once.
TEST(TcpListener, ACloseFromAnotherThreadEndsThePendingAccept) {
  Runtime rt(2);
  rt.Start();
  for (int round = 0; round < 200; ++round) {
    auto ln = ListenTCP(rt.Executor(), Addr::FromIP("tcp", *ParseIP("127.0.0.1"), 0)).value();
    auto accepted = asio::co_spawn(
        rt.MakeStrand(),
        [](std::shared_ptr<TcpListener> l) -> Task<Result<TcpListener::Accepted>> {
          co_return co_await l->Accept();
        }(ln),
        asio::use_future);
    ASSERT_TRUE(ln->Close());
    auto r = accepted.get();
    ASSERT_FALSE(r) << round;
    EXPECT_NE(r.error().Message().find(ErrNetClosing().Message()), std::string::npos) << r.error().Message();
    auto again = ListenTCP(rt.Executor(), ln->LocalAddr());
    ASSERT_TRUE(again) << round << ": " << again.error().Message();
    (void)(*again)->Close();
  }
  rt.Stop();
}

// Clients that come one at a time (the accept waits for each), then a burst queued before any
// accept, then one at a time again: the listener takes every one, whichever way it expects
// the next.
TEST(TcpListener, AcceptsClientsOneAtATimeAndInABurst) {
  Runtime rt(2);
  rt.Start();
  auto accepted = asio::co_spawn(
                      rt.MakeStrand(),
                      []() -> Task<int> {
                        using namespace asio::experimental::awaitable_operators;
                        auto ex = co_await asio::this_coro::executor;
                        auto ln = ListenTCP(ex, Addr::FromIP("tcp", *ParseIP("127.0.0.1"), 0)).value();
                        int n = 0;
                        std::vector<ConnPtr> held;
                        auto oneAtATime = [&]() -> Task<void> {
                          for (int i = 0; i < 4; ++i) {
                            // The accept starts first: it is pending when the client dials.
                            auto [a, dialed] = co_await (ln->Accept() && DialTCP(ln->LocalAddr()));
                            if (!dialed || !a) co_return;
                            held.push_back(*dialed);
                            held.push_back(a->conn);
                            ++n;
                          }
                        };
                        co_await oneAtATime();
                        std::vector<ConnPtr> burst;
                        for (int i = 0; i < 16; ++i) {
                          auto dialed = co_await DialTCP(ln->LocalAddr());
                          if (dialed) burst.push_back(*dialed);
                        }
                        for (size_t i = 0; i < burst.size(); ++i) {
                          auto a = co_await ln->Accept();
                          if (!a) break;
                          held.push_back(a->conn);
                          ++n;
                        }
                        co_await oneAtATime();
                        for (auto& c : held) (void)c->Close();
                        for (auto& c : burst) (void)c->Close();
                        (void)ln->Close();
                        co_return n;
                      }(),
                      asio::use_future)
                      .get();
  rt.Stop();
  EXPECT_EQ(accepted, 4 + 16 + 4);
}

}  // namespace
}  // namespace zelk::netio
