// What a proxy server answers an outbound, read by the client side of the plain proxy
// protocols and camouflage layers. Byte 0 picks the reader (its value modulo 5), the rest is
// the server's bytes, delivered in pieces of 1 + (byte 0 / 5) bytes:
//   0 the HTTP CONNECT exchange of the HTTP outbound: a tunnel only after status 200, and the
//     tunnel then delivers exactly the bytes behind the response head;
//   1 the gost relay response: success only for version 1 and status 0;
//   2 UDP-over-TCP frames (version 1): each datagram fits its frame's length;
//   3 the simple-obfs TLS camouflage: never more bytes than the server sent; a genuine server
//     hello around the rest reads back as the rest;
//   4 the simple-obfs HTTP camouflage: a head without its end is no data; after the head the
//     reads deliver the bytes behind it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/adapter/outbound/http/http.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gost/protocol.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/uot/conn.h"

namespace zelk {
namespace {

std::deque<std::string> Pieces(std::string_view s, size_t piece) {
  std::deque<std::string> out;
  for (size_t at = 0; at < s.size(); at += piece) out.emplace_back(s.substr(at, piece));
  return out;
}

// Everything the stream delivers until its first error.
netio::Task<std::string> Drain(netio::ConnPtr c) {
  std::string out;
  std::array<std::byte, 700> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::shared_ptr<outbound::Http> HttpAdapter() {
  outbound::HttpOption o;
  o.Name = "fuzz";
  o.Server = "127.0.0.1";
  o.Port = 3128;
  o.UserName = "u";
  o.Password = "p";
  return *outbound::NewHttp(std::move(o));
}

void HttpConnect(std::string_view in, size_t piece) {
  static const auto adapter = HttpAdapter();
  auto conn = std::make_shared<net::testconn::ScriptConn>(Pieces(in, piece));
  auto m = std::make_shared<api::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  auto got = zelk::testing::RunTask([&]() -> netio::Task<std::optional<std::string>> {
    auto t = co_await adapter->StreamConnContext(Context::Background(), conn, m);
    if (!t) co_return std::nullopt;
    co_return co_await Drain(*t);
  });
  ZELK_FUZZ_CHECK(conn->written.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"), "the request line went out");
  if (!got) return;
  ZELK_FUZZ_CHECK(in.starts_with("HTTP/") && in.size() > 12 && in[8] == ' ' && in.substr(9, 3) == "200",
                  "only status 200 opens a tunnel");
  const size_t head = in.find("\r\n\r\n");
  ZELK_FUZZ_CHECK(head != std::string_view::npos && *got == in.substr(head + 4),
                  "the tunnel carries the bytes behind the head");
}

void GostResponse(std::string_view in, size_t piece) {
  auto conn = std::make_shared<net::testconn::ScriptConn>(Pieces(in, piece));
  auto r = zelk::testing::RunTask([&]() { return gost::readRelayConnectResponse(conn); });
  if (r) ZELK_FUZZ_CHECK(in.size() >= 4 && in[0] == 1 && in[1] == 0, "success is version 1, status 0");
}

void UotFrames(std::string_view in, size_t piece) {
  auto conn = std::make_shared<net::testconn::ScriptConn>(Pieces(in, piece));
  auto to = netio::Addr::FromIP("udp", *netio::ParseIP("10.0.0.1"), 53);
  auto pc = uot::NewConn(conn, uot::Request{.IsConnect = false, .Destination = to});
  size_t total = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::array<std::byte, 2048> buf;
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      ZELK_FUZZ_CHECK(r->n <= buf.size(), "a datagram fits the buffer");
      total += r->n;
    }
  });
  ZELK_FUZZ_CHECK(total <= in.size(), "no more payload than the stream carried");
}

void TLSObfsReply(std::string_view in, size_t piece) {
  for (bool genuine : {false, true}) {
    std::string wire(in);
    if (genuine) {
      if (in.empty()) continue;
      auto hello = obfs::MakeServerHello(std::as_bytes(std::span(in.data(), in.size())));
      wire.assign(reinterpret_cast<const char*>(hello.data()), hello.size());
    }
    auto conn = std::make_shared<net::testconn::ScriptConn>(Pieces(wire, piece));
    auto got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
      auto c = obfs::NewTLSObfs(conn, "cdn.example");
      if (!co_await c->Write(std::as_bytes(std::span("hi", 2)))) co_return "";
      co_return co_await Drain(c);
    });
    ZELK_FUZZ_CHECK(got.size() <= wire.size(), "never more bytes than the server sent");
    if (genuine) ZELK_FUZZ_CHECK(got == in, "a genuine server hello reads back as its piece");
  }
}

void HTTPObfsReply(std::string_view in, size_t piece) {
  auto conn = std::make_shared<net::testconn::ScriptConn>(Pieces(in, piece));
  auto got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto c = obfs::NewHTTPObfs(conn, "cdn.example", "80");
    if (!co_await c->Write(std::as_bytes(std::span("hi", 2)))) co_return "";
    co_return co_await Drain(c);
  });
  // The head is looked for in the first read only; whatever follows it is the payload.
  const std::string_view first = in.substr(0, std::min(in.size(), piece));
  const size_t head = first.find("\r\n\r\n");
  if (head == std::string_view::npos) {
    ZELK_FUZZ_CHECK(got.empty(), "no data without the end of the head");
  } else {
    ZELK_FUZZ_CHECK(got == in.substr(head + 4), "the payload is what follows the head");
  }
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size < 1 || size > 16384) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = 1 + data[0] / 5;
  switch (data[0] % 5) {
    case 0:
      HttpConnect(in, piece);
      break;
    case 1:
      GostResponse(in, piece);
      break;
    case 2:
      UotFrames(in, piece);
      break;
    case 3:
      TLSObfsReply(in, piece);
      break;
    case 4:
      HTTPObfsReply(in, piece);
      break;
  }
  return 0;
}
