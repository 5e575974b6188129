// What a Trojan client sends a server, read by the server's request reader. Byte 0 sets the
// size of the stream's pieces. Checked against a model of the header (56 key bytes, CRLF, a
// command, a SOCKS-form address, CRLF): the reader accepts exactly the inputs the model
// accepts, returns the model's key, command and address, and leaves the bytes behind the
// header on the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::trojan {
namespace {

// The header's length when the model accepts the input.
std::optional<size_t> ModelLength(std::string_view in) {
  constexpr size_t head = kKeyLength + 3;
  if (in.size() < head + 1 || in.substr(kKeyLength, 2) != "\r\n") return std::nullopt;
  size_t addr = 0;
  switch (uint8_t(in[head])) {
    case 1:
      addr = 1 + 4 + 2;
      break;
    case 4:
      addr = 1 + 16 + 2;
      break;
    case 3:
      if (in.size() < head + 2) return std::nullopt;
      addr = 1 + 1 + uint8_t(in[head + 1]) + 2;
      break;
    default:
      return std::nullopt;
  }
  if (in.size() < head + addr + 2 || in.substr(head + addr, 2) != "\r\n") return std::nullopt;
  return head + addr + 2;
}

void Run(size_t piece, std::string_view in) {
  auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadRequest(c); });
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
