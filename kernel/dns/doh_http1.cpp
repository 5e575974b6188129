#include "kernel/dns/doh_http1.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelk::dns {
namespace {

namespace bhttp = boost::beast::http;

std::string DoHRequestHead(std::string_view host, std::string_view target) {
  std::string head;
  head.reserve(target.size() + host.size() + 64);
  head.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  head.append("\r\nAccept: application/dns-message\r\n\r\n");
  return head;
}

}  // namespace

netio::Task<http1Outcome> http1Get(netio::ConnPtr conn, std::string host, std::string target) {
  http1Outcome out;
  const std::string head = DoHRequestHead(host, target);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) {
    out.nothingReceived = true;
    out.response = Fail(w.error());
    co_return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kDoHMaxBody);
  parser.eager(true);
  // A failure once the head is in is one of reading the body.
  auto fail = [&](Error e) {
    if (parser.is_header_done()) {
      out.response = dohResponse{.status = static_cast<int>(parser.get().result_int()), .readError = std::move(e)};
    } else {
      out.response = Fail(std::move(e));
    }
  };
  // Bytes read but not yet taken: the parser takes a head only once it is whole.
  std::string pending;
  std::byte chunk[4096];
  bool any = false;
  while (!parser.is_done()) {
    auto n = co_await conn->Read(chunk);
    boost::beast::error_code ec;
    if (!n) {
      if (!n.error().Is(ErrorKind::kEof)) {
        out.nothingReceived = !any;
        fail(n.error());
        co_return out;
      }
      if (!any) {
        out.nothingReceived = true;
        fail(Error("server closed the connection before the response", ErrorKind::kEof));
        co_return out;
      }
      // A body that runs to the connection's end; anything else cut short is malformed.
      parser.put_eof(ec);
      if (ec) {
        fail(Error(fmt::format("malformed HTTP response: {}", ec.message()), ErrorKind::kUnexpectedEof));
        co_return out;
      }
      break;
    }
    any = any || *n > 0;
    pending.append(reinterpret_cast<const char*>(chunk), *n);
    while (!pending.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        fail(Errorf("malformed HTTP response: {}", ec.message()));
        co_return out;
      }
      if (used == 0) break;
    }
  }
  auto& msg = parser.get();
  // Bytes after the response mean a server that does not wait for requests: not reused.
  out.reusable = parser.keep_alive() && pending.empty();
  out.response = dohResponse{.status = static_cast<int>(msg.result_int()), .body = std::move(msg.body())};
  co_return out;
}

}  // namespace zelk::dns
