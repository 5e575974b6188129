// The visit on a connection that reached the real site: HTTP/2 with prior knowledge, written
// by hand (a preface, the settings, one GET), enough to look like a browser's first request.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/utils/random.h"
#include "kernel/component/tls/reality.h"

namespace zelk::tlsclient {
namespace {

using Bytes = std::vector<uint8_t>;

// An HPACK integer with an n-bit prefix (RFC 7541 section 5.1).
void PutInt(Bytes& out, uint8_t first, int prefixBits, size_t value) {
  const size_t max = (1u << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<uint8_t>(first | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// A literal header field without indexing whose name is the static table's entry.
void PutLiteral(Bytes& out, size_t nameIndex, std::string_view value) {
  PutInt(out, 0x00, 4, nameIndex);
  PutInt(out, 0x00, 7, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void PutFrame(Bytes& out, uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  const size_t n = payload.size();
  out.insert(out.end(), {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), type,
                         flags, static_cast<uint8_t>(stream >> 24), static_cast<uint8_t>(stream >> 16),
                         static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream)});
  out.insert(out.end(), payload.begin(), payload.end());
}

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kGoAway = 7, kWindowUpdate = 8;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

Bytes Request(const std::string& host, const std::string& userAgent) {
  Bytes out;
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.insert(out.end(), preface.begin(), preface.end());
  // HEADER_TABLE_SIZE 65536, ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 6291456,
  // MAX_HEADER_LIST_SIZE 262144.
  PutFrame(out, kSettings, 0, 0, {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 0x60, 0, 0, 0, 6, 0, 4, 0, 0});
  PutFrame(out, kWindowUpdate, 0, 0, {0x00, 0xEF, 0x00, 0x01});
  Bytes block;
  block.push_back(0x82);       // :method GET
  PutLiteral(block, 1, host);  // :authority
  block.push_back(0x87);       // :scheme https
  block.push_back(0x84);       // :path /
  PutLiteral(block, 58, userAgent);
  PutLiteral(block, 32, "padding=" + std::string(30 + utils::RandomBelow(32), '0'));  // cookie
  PutFrame(out, kHeaders, kEndStream | kEndHeaders, 1, block);
  return out;
}

// Reads frames until the response's headers arrive, answering the server's settings.
netio::Task<Result<void>> AwaitResponse(tls::Conn& conn) {
  Bytes pending;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    while (pending.size() >= 9) {
      const size_t len = size_t{pending[0]} << 16 | size_t{pending[1]} << 8 | pending[2];
      if (pending.size() < 9 + len) break;
      const uint8_t type = pending[3], flags = pending[4];
      const uint32_t stream =
          (uint32_t{pending[5]} << 24 | uint32_t{pending[6]} << 16 | uint32_t{pending[7]} << 8 | pending[8]) &
          0x7FFFFFFF;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(9 + len));
      if (type == kSettings && !(flags & kAck)) {
        Bytes ack;
        PutFrame(ack, kSettings, kAck, 0, {});
        auto w = co_await conn.Write(std::as_bytes(std::span(ack)));
        if (!w) co_return Fail(w.error());
      } else if (type == kGoAway) {
        co_return Failf("http2: server sent GOAWAY");
      } else if ((type == kHeaders || type == kData) && stream == 1) {
        co_return Result<void>{};
      }
    }
    auto n = co_await conn.Read(buf);
    if (!n) co_return Fail(n.error());
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    pending.insert(pending.end(), p, p + *n);
  }
}

}  // namespace

netio::Task<void> realityClientFallback(std::shared_ptr<tls::Conn> conn, std::string serverName, Profile profile) {
  const Bytes request = Request(serverName, profile.Client);
  (void)conn->SetDeadline(Clock::now() + std::chrono::seconds(10));
  auto w = co_await conn->Write(std::as_bytes(std::span(request)));
  Result<void> answered = w ? co_await AwaitResponse(*conn) : Result<void>(Fail(w.error()));
  if (answered) {
    (void)conn->SetDeadline(netio::kNoDeadline);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(5 + utils::RandomBelow(10)));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  (void)conn->Close();
}

}  // namespace zelk::tlsclient
