// Writing a head on a QUIC stream and reading the peer's head back: bytes are read until the
// parser has a whole head; what came after it is handed on. The context's end cancels the
// stream. Only the implementation files of this package include it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/context/context.h"
#include "kernel/transport/hysteria/core/protocol.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::hysteria {

template <class T>
struct HeadAndRest {
  T value;
  Bytes rest;
};

// Reads one head; "hysteria: the stream ended before its head" when the stream ends first.
template <class T>
netio::Task<Result<HeadAndRest<T>>> ReadHead(std::shared_ptr<quic::Stream> s, ParseResult<T> (*parse)(ByteView),
                                             Bytes buf = {}) {
  std::byte chunk[4096];
  for (;;) {
    auto parsed = parse(buf);
    if (!parsed) co_return Fail(parsed.error());
    if (*parsed) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*parsed)->consumed));
      co_return HeadAndRest<T>{std::move((*parsed)->value), std::move(buf)};
    }
    auto n = co_await s->Read(chunk);
    if (!n) {
      co_return Fail(n.error().Is(ErrorKind::kEof) ? Error("hysteria: the stream ended before its head") : n.error());
    }
    auto* b = reinterpret_cast<const uint8_t*>(chunk);
    buf.insert(buf.end(), b, b + *n);
  }
}

template <class T>
netio::Task<Result<HeadAndRest<T>>> WriteThenRead(Context ctx, std::shared_ptr<quic::Stream> s, Bytes head,
                                                  ParseResult<T> (*parse)(ByteView)) {
  auto stop = ctx.AfterFunc([weak = std::weak_ptr(s), ex = co_await boost::asio::this_coro::executor] {
    boost::asio::post(ex, [weak] {
      if (auto x = weak.lock()) {
        x->CancelRead(0);
        x->CancelWrite(0);
      }
    });
  });
  Result<HeadAndRest<T>> out = Fail(Error("hysteria: no answer"));
  if (auto w = co_await s->Write(std::as_bytes(std::span(head))); !w) {
    out = Fail(w.error());
  } else {
    out = co_await ReadHead<T>(s, parse);
  }
  stop();
  if (!out) {
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
  co_return out;
}

}  // namespace zelk::hysteria
