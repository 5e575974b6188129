// Cost of the ShadowsocksR protocol framing: 16 KiB writes through a client Conn and back out
// of the server Conn, over an in-memory pipe, per plugin. "origin" frames nothing and is the
// baseline of the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace {

using zelk::Result;
using zelk::TimePoint;
using zelk::netio::Task;
namespace ssr = zelk::ssr::protocol;

// One direction of bytes in memory: writes append, reads take from the front.
class MemPipe final : public zelk::netio::Conn {
 public:
  // Copies out as much as fits and never waits: an empty pipe gives end of file, so a write has to
  // come first. With 100 bytes held and room for 64, the reads give 64, then 36, then end of file.
  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    // Once everything is read, both go back to the start, so the buffer does not grow with each
    // iteration.
    if (off_ == buf_.size()) buf_.clear(), off_ = 0;
    if (n == 0) co_return zelk::Fail(zelk::ErrEOF());
    co_return n;
  }
  // Appends behind any unread bytes, which keeps the order, and always takes the whole span.
  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    buf_.insert(buf_.end(), p.begin(), p.end());
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  zelk::netio::Addr LocalAddr() const override { return {}; }
  zelk::netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::vector<std::byte> buf_;
  // Bytes of buf_ before this offset have been read already; it never passes the buffer's size.
  size_t off_ = 0;
};

void BM_Protocol(benchmark::State& state, const char* name) {
  ssr::Base cb{.key = zelk::shadowsocks::core::Kdf("bench", 16), .overhead = 0, .param = ""};
  // Copied before cb is handed over, so both sides start from equal values in separate objects.
  ssr::Base sb = cb;
  auto iv = ssr::Bytes(16, std::byte{1});
  auto pipe = std::make_shared<MemPipe>();
  // Both ends wrap the same pipe with the same iv. One queue is enough because the benchmark only
  // writes at the client and reads at the server.
  auto client = (*ssr::PickProtocol(name, cb))->StreamConn(pipe, iv);
  auto server = (*ssr::PickServerProtocol(name, sb))->StreamConn(pipe, iv);
  std::vector<std::byte> chunk(16 * 1024, std::byte{7});
  std::vector<std::byte> in(32 * 1024);
  zelk::testing::RunTask([&]() -> Task<void> {
    for (auto _ : state) {
      if (!co_await client->Write(chunk)) state.SkipWithError("write");
      // The server may return the 16,384 bytes in several reads, so they are summed. Each chunk is
      // fully drained before the next write.
      for (size_t got = 0; got < chunk.size();) {
        auto n = co_await server->Read(in);
        if (!n) {
          state.SkipWithError("read");
          break;
        }
        got += *n;
      }
    }
  });
  // Counts payload only, not framing bytes, so the plugins' rates compare directly with origin.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}

BENCHMARK_CAPTURE(BM_Protocol, origin, "origin");
BENCHMARK_CAPTURE(BM_Protocol, auth_sha1_v4, "auth_sha1_v4");
BENCHMARK_CAPTURE(BM_Protocol, auth_aes128_md5, "auth_aes128_md5");
BENCHMARK_CAPTURE(BM_Protocol, auth_aes128_sha1, "auth_aes128_sha1");
BENCHMARK_CAPTURE(BM_Protocol, auth_chain_a, "auth_chain_a");
BENCHMARK_CAPTURE(BM_Protocol, auth_chain_b, "auth_chain_b");

}  // namespace

BENCHMARK_MAIN();
