// What a Snell client sends a server after the stream's decryption, read by the server's
// request reader. Byte 0 sets the size of the stream's pieces. Checked against a model of the
// request (version 1; command; for all but ping a client ID; for the two connect commands a
// non-empty host and a port): the reader accepts exactly the inputs the model accepts, returns
// the model's fields, and leaves the bytes behind the request on the stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "kernel/transport/snell/server.h"

namespace zelk::snell {
namespace {

struct Model {
  Request request;
  size_t length = 0;
};

std::optional<Model> ModelOf(std::string_view in) {
  if (in.size() < 2 || uint8_t(in[0]) != 1) return std::nullopt;
  Model m;
  m.request.command = uint8_t(in[1]);
  if (m.request.command == kCommandPing) return Model{m.request, 2};
  const bool connect = m.request.command == kCommandConnect || m.request.command == kCommandConnectV2;
  if (!connect && m.request.command != kCommandUDP) return std::nullopt;
  if (in.size() < 3 || in.size() < 3 + size_t(uint8_t(in[2]))) return std::nullopt;
  const size_t id = uint8_t(in[2]);
  m.request.client_id = std::string(in.substr(3, id));
  size_t at = 3 + id;
  if (!connect) return Model{m.request, at};
  if (in.size() < at + 1 || in[at] == 0) return std::nullopt;
  const size_t host = uint8_t(in[at]);
  if (in.size() < at + 1 + host + 2) return std::nullopt;
  m.request.host = std::string(in.substr(at + 1, host));
  m.request.port = uint16_t(uint8_t(in[at + 1 + host]) << 8 | uint8_t(in[at + 2 + host]));
  return Model{m.request, at + 1 + host + 2};
}

void Run(size_t piece, std::string_view in) {
  auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadRequest(c); });
  const auto want = ModelOf(in);
  ZELK_FUZZ_CHECK(got.has_value() == want.has_value(), "the reader accepts what the model accepts");
  if (!got) return;
  ZELK_FUZZ_CHECK(got->command == want->request.command, "the command is the second byte");
  ZELK_FUZZ_CHECK(got->client_id == want->request.client_id, "the client ID is the model's");
  ZELK_FUZZ_CHECK(got->host == want->request.host && got->port == want->request.port, "the target is the model's");
  ZELK_FUZZ_CHECK(rest == in.substr(want->length), "the bytes behind the request stay on the stream");
}

}  // namespace
}  // namespace zelk::snell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::snell::Run(size_t(data[0] % 97) + 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
