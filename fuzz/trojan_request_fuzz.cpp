// What a Trojan client sends a server, read by the server's request reader. Byte 0 sets the
// size of the stream's pieces. Checked against a model of the header (56 key bytes, CRLF, a
// command, a SOCKS-form address, CRLF): the reader accepts exactly the inputs the model
// accepts, returns the model's key, command and address, and leaves the bytes behind the
// header on the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::trojan {
namespace {

// The header's length when the model accepts the input.
std::optional<size_t> ModelLength(std::string_view in) {
  constexpr size_t head = kKeyLength + 3;
  if (in.size() < head + 1 || in.substr(kKeyLength, 2) != "\r\n") return std::nullopt;
  size_t addr = 0;
  switch (uint8_t(in[head])) {
    case 1: addr = 1 + 4 + 2; break;
    case 4: addr = 1 + 16 + 2; break;
    case 3:
      if (in.size() < head + 2) return std::nullopt;
      addr = 1 + 1 + uint8_t(in[head + 1]) + 2;
      break;
    default: return std::nullopt;
  }
  if (in.size() < head + addr + 2 || in.substr(head + addr, 2) != "\r\n") return std::nullopt;
  return head + addr + 2;
}

void Run(size_t piece, std::string_view in) {
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += piece) pieces.emplace_back(in.substr(p, piece));
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  std::optional<Request> got;
  std::string rest;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto r = co_await ReadRequest(*conn);
    if (!r) co_return;
    got = std::move(*r);
    rest = co_await net::testconn::ReadAll(*conn);
  });
  const auto want = ModelLength(in);
  ZELK_FUZZ_CHECK(got.has_value() == want.has_value(), "the reader accepts what the model accepts");
  if (!got) return;
  ZELK_FUZZ_CHECK(std::memcmp(got->key.data(), in.data(), kKeyLength) == 0, "the key is the first 56 bytes");
  ZELK_FUZZ_CHECK(got->command == uint8_t(in[kKeyLength + 2]), "the command follows the CRLF");
  const std::string_view addr = in.substr(kKeyLength + 3, *want - kKeyLength - 5);
  ZELK_FUZZ_CHECK(net::testconn::AsString(got->target) == addr, "the address is the model's");
  ZELK_FUZZ_CHECK(rest == in.substr(*want), "the bytes behind the header stay on the stream");
}

}  // namespace
}  // namespace zelk::trojan

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::trojan::Run(size_t(data[0] % 97) + 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
