// Obfs connections read and written at once, the way a relay drives them: a writing task and a
// reading task on the connection's strand, whose handshake step (tls1.2_ticket_auth's finishing
// records, random_head's release of held data) meets the writer's bytes in the send queue.
// Several connections of one plugin run on strands of an I/O context with several threads.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/tls12_ticket_server.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

namespace asio = boost::asio;

constexpr size_t kStreamBytes = 1 << 20;

std::byte PatternAt(size_t i) { return std::byte(uint8_t(i * 31 + (i >> 8))); }

// random_head's server side for the test: take the head (bytes ended by the complement of
// their CRC-32, alone on the wire until answered), answer with a segment the client swallows,
// then echo. Only the end of what has come is checked: when the checksum's top byte is zero
// (1 head in 256), the bytes one place earlier match as well, because the CRC register run
// over its own low byte just shifts right by eight.
netio::Task<void> ServeRandomHead(netio::ConnPtr c) {
  std::vector<std::byte> head;
  std::array<std::byte, 128> buf;
  auto complete = [&] {
    const size_t n = head.size();
    return n >= 8 && tools::LE32(head.data() + n - 4) == ~tools::CRC32(std::span(head).first(n - 4));
  };
  while (!complete()) {
    auto n = co_await c->Read(buf);
    if (!n || head.size() + *n > 103) {
      ADD_FAILURE() << "no random head";
      (void)c->Close();
      co_return;
    }
    head.insert(head.end(), buf.begin(), buf.begin() + long(*n));
  }
  std::string_view camouflage = "server camouflage";
  if (!co_await c->Write(std::as_bytes(std::span(camouflage)))) co_return;
  co_await testing::Echo(c);
}

const std::string kObfsKey = "0123456789abcdef";

struct ObfsCase {
  std::string name;
  std::function<netio::Task<void>(netio::ConnPtr)> serve;
};

TEST(SSRObfsThreads, ReadAndWriteAtOnceOnManyConnections) {
  std::vector<std::byte> key(std::as_bytes(std::span(kObfsKey)).begin(), std::as_bytes(std::span(kObfsKey)).end());
  std::vector<ObfsCase> cases = {
      {"tls1.2_ticket_auth",
       [key](netio::ConnPtr c) { return testing::Echo(std::make_shared<TLS12TicketServerConn>(std::move(c), key)); }},
      {"random_head", ServeRandomHead},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto picked = PickObfs(tc.name, Base{.host = "proxy.example", .port = 443, .key = key, .iv_size = 16});
    ASSERT_TRUE(picked);
    auto obfs = picked->obfs;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    std::atomic<int> intact{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
      done.push_back(asio::co_spawn(
          asio::make_strand(io),
          [&]() -> netio::Task<void> {
            auto [a, b] = co_await testing::TcpPair();
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, tc.serve(b), asio::detached);
            auto c = obfs->StreamConn(a);
            // The writer: pieces of many sizes, so records and held data split everywhere.
            asio::co_spawn(
                ex,
                [c]() -> netio::Task<void> {
                  std::vector<std::byte> piece;
                  for (size_t at = 0; at < kStreamBytes;) {
                    size_t n = std::min(kStreamBytes - at, 1 + (at * 7919) % 9000);
                    piece.resize(n);
                    for (size_t j = 0; j < n; ++j) piece[j] = PatternAt(at + j);
                    if (!co_await c->Write(piece)) co_return;
                    at += n;
                  }
                },
                asio::detached);
            std::vector<std::byte> back(kStreamBytes);
            bool ok = bool(co_await netio::ReadFull(*c, back));
            for (size_t j = 0; ok && j < kStreamBytes; ++j) ok = back[j] == PatternAt(j);
            if (ok) ++intact;
            (void)c->Close();
          },
          asio::use_future));
    }
    for (auto& f : done) {
      if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        f.get();
      } else {
        ADD_FAILURE() << "a connection hangs";
      }
    }
    EXPECT_EQ(intact.load(), 6);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace zelk::ssr::obfs
