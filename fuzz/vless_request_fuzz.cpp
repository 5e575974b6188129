// The VLESS header readers over arbitrary streams. Byte 0: bit 0 picks the server's request
// reader or the client's response reader, the other bits the size of the pieces the stream
// arrives in (1 + bits). The rest is what the peer sends.
// Checked: a request that reads encodes back to a header that reads as the same request, and
// the reader took exactly the header, so the stream behind it arrives whole; a response with
// version 0 delivers exactly the bytes behind its addons, any other version fails with
// "unexpected response version".
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/server.h"

namespace zelk::vless {
namespace {

std::shared_ptr<net::testconn::ScriptConn> Script(std::string_view s, size_t piece) {
  std::deque<std::string> chunks;
  for (size_t p = 0; p < s.size(); p += piece) chunks.emplace_back(s.substr(p, piece));
  return std::make_shared<net::testconn::ScriptConn>(std::move(chunks));
}

void CheckRequest(std::string_view stream, size_t piece) {
  auto any_user = [](const utils::UUID& id) { return id.Bytes()[0] != 0xFF; };
  testing::RunTask([&]() -> netio::Task<void> {
    auto conn = Script(stream, piece);
    auto req = co_await ReadRequest(conn, any_user);
    if (!req) co_return;
    std::vector<std::byte> addons;
    if (req->RequestAddons) addons = req->RequestAddons->Marshal();
    ZELK_FUZZ_CHECK(addons.size() <= 255, "decoded addons encode within a length byte");
    std::string header(RequestHeaderLen(req->Dst, addons.size()), '\0');
    PutRequestHeader(std::as_writable_bytes(std::span(header)), req->User, addons, req->Dst);
    auto again = co_await ReadRequest(Script(header, header.size()), any_user);
    ZELK_FUZZ_CHECK(again, "an encoded request reads");
    ZELK_FUZZ_CHECK(again->User == req->User && again->Command == req->Command && again->Dst == req->Dst,
                    "an encoded request reads as the same request");
    ZELK_FUZZ_CHECK(again->RequestAddons.value_or(Addons()) == req->RequestAddons.value_or(Addons()),
                    "the addons survive their encoding");
    auto rest = co_await net::testconn::ReadAll(*conn);
    ZELK_FUZZ_CHECK(stream.ends_with(rest), "the stream behind the header arrives whole");
    size_t consumed = stream.size() - rest.size();
    size_t addons_len = size_t(uint8_t(stream[17]));
    ZELK_FUZZ_CHECK(consumed == RequestHeaderLen(req->Dst, addons_len), "the reader took exactly the header");
  });
}

void CheckResponse(std::string_view stream, size_t piece) {
  testing::RunTask([&]() -> netio::Task<void> {
    DstAddr dst{.AddrType = AtypIPv4, .Addr = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}, .Port = 1};
    auto c = Client(utils::UUID(), std::nullopt).StreamConn(Script(stream, piece), dst);
    ZELK_FUZZ_CHECK(c, "a plain client conn is made");
    std::array<std::byte, 64> b;
    auto first = co_await (*c)->Read(b);
    if (stream.size() >= 2 && stream[0] != 0) {
      ZELK_FUZZ_CHECK(!first && first.error().Message() == "unexpected response version", "a wrong version fails");
      co_return;
    }
    if (stream.size() < 2) {
      ZELK_FUZZ_CHECK(!first, "a cut response fails");
      co_return;
    }
    size_t skip = 2 + size_t(uint8_t(stream[1]));
    std::string want = skip < stream.size() ? std::string(stream.substr(skip)) : std::string();
    std::string got = first ? net::testconn::AsString(std::span(b).first(*first)) : std::string();
    if (first) got += co_await net::testconn::ReadAll(**c);
    ZELK_FUZZ_CHECK(got == want, "the data behind the response arrives whole");
  });
}

}  // namespace
}  // namespace zelk::vless

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t piece = 1 + size_t(data[0] >> 1);
  if (data[0] & 1) {
    zelk::vless::CheckResponse(stream, piece);
  } else {
    zelk::vless::CheckRequest(stream, piece);
  }
  return 0;
}
