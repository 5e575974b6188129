/*
 * Runs the server's side of an HTTP/3 connection. StartServerSession sends the control stream's
 * opening bytes and leaves a detached task that accepts the peer's unidirectional streams and
 * hands each to a reader by its type. Violations found there close the whole connection, while
 * ReadRequestHead and WriteResponse work on one request stream and return their errors to the
 * caller.
 */
#include "kernel/transport/quic/http3/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/quic/http3/frame_reader.h"

namespace zelk::quic::http3 {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kMaxControlFrameSize = 16 * 1024;

// The lambda owns a reference to the stream, so the stream lives as long as the reader does.
FrameReader ReaderOf(std::shared_ptr<Stream> s, wire::Bytes read) {
  return FrameReader([s = std::move(s)](std::span<std::byte> p) { return s->Read(p); }, std::move(read));
}

// The next frame's type and payload (payload at most `limit` bytes).
netio::Task<Result<std::pair<uint64_t, wire::Bytes>>> WholeFrame(FrameReader& in, uint64_t limit) {
  auto h = co_await in.Head();
  if (!h) co_return Fail(h.error());
  // Even a clean end between frames is a failure here, because the callers need another frame.
  if (!*h) co_return Fail(Error("http3: stream ended inside a frame"));
  // The peer chooses the length, so it is checked before Payload buffers that many bytes.
  if ((*h)->length > limit) co_return Fail(Error("http3: frame too large"));
  auto payload = co_await in.Payload((*h)->length);
  if (!payload) co_return Fail(payload.error());
  co_return std::pair{(*h)->type, std::move(*payload)};
}

// `in` is taken by value because this runs detached and outlives the loop pass that created the
// reader.
netio::Task<void> ReadControl(std::shared_ptr<Connection> conn, FrameReader in) {
  bool first = true;
  for (;;) {
    auto f = co_await WholeFrame(in, kMaxControlFrameSize);
    if (!f) {
      if (!conn->CloseReason())
        (void)conn->CloseWithError(error::kClosedCriticalStream, "http3: the control stream ended");
      co_return;
    }
    const uint64_t type = f->first;
    if (first && type != frame::kSettings) {
      (void)conn->CloseWithError(error::kMissingSettings, "http3: the control stream does not start with SETTINGS");
      co_return;
    }
    // The check above lets only SETTINGS through as the first frame, so SETTINGS with `first`
    // already cleared is a repeat.
    if (type == frame::kSettings && (!first || !DecodeSettings(f->second))) {
      (void)conn->CloseWithError(error::kSettingsError, "http3: malformed or repeated SETTINGS");
      co_return;
    }
    // What passes this check, such as GOAWAY, MAX_PUSH_ID or an unknown type, has been read whole
    // and is dropped.
    if (type == frame::kData || type == frame::kHeaders || type == frame::kPushPromise || IsHttp2Type(type)) {
      (void)conn->CloseWithError(error::kFrameUnexpected, "http3: frame not allowed on the control stream");
      co_return;
    }
    first = false;
  }
}

// Discards the peer's QPACK instructions until a read fails. The SETTINGS sent below leave the
// table capacity at 0, so there is no dynamic table for them to fill.
netio::Task<void> Drain(std::shared_ptr<Stream> s) {
  std::byte sink[4096];
  while (co_await s->Read(sink)) {
  }
}

netio::Task<void> ReadPeerStreams(std::shared_ptr<Connection> conn) {
  bool have_control = false;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->AcceptStream(false);
    if (!s) co_return;
    FrameReader in = ReaderOf(*s, {});
    auto type = co_await in.Varint();
    // A stream that ends before its type is complete is passed over without closing the
    // connection.
    if (!type) continue;
    if (*type == stream_type::kControl && !have_control) {
      have_control = true;
      // The reader itself moves into the task, since the read that brought the type may also have
      // buffered the first control frames.
      asio::co_spawn(ex, ReadControl(conn, std::move(in)), asio::detached);
    } else if (*type == stream_type::kQpackEncoder || *type == stream_type::kQpackDecoder) {
      asio::co_spawn(ex, Drain(*s), asio::detached);
    } else if (*type == stream_type::kControl) {
      (void)conn->CloseWithError(error::kStreamCreationError, "http3: a second control stream");
      co_return;
    } else {
      (*s)->CancelRead(error::kStreamCreationError);
    }
  }
}

}  // namespace

netio::Task<Result<void>> StartServerSession(std::shared_ptr<Connection> conn) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return Fail(control.error());
  wire::Bytes preface;
  wire::Writer(preface).Varint(stream_type::kControl);
  // Default settings encode to an empty payload, so the whole preface is 00 04 00: stream type,
  // frame type, length 0.
  AppendFrame(preface, frame::kSettings, EncodeSettings(Settings{}));
  if (auto w = co_await (*control)->Write(std::as_bytes(std::span(preface))); !w) co_return Fail(w.error());
  auto ex = co_await asio::this_coro::executor;
  // The control stream stays open for the connection's life: the task below holds it.
  asio::co_spawn(
      ex, [conn, c = *control]() -> netio::Task<void> { co_await ReadPeerStreams(conn); }, asio::detached);
  // Success means our SETTINGS were written; the peer's may not have arrived yet.
  co_return Result<void>{};
}

netio::Task<Result<ServerRequest>> ReadRequestHead(std::shared_ptr<Stream> s, wire::Bytes read, size_t max_size) {
  FrameReader in = ReaderOf(std::move(s), std::move(read));
  for (;;) {
    auto f = co_await WholeFrame(in, max_size);
    if (!f) co_return Fail(f.error());
    // Reserved types may come before HEADERS and are skipped, each still held to `max_size`; other
    // types fail the request.
    if (IsReservedType(f->first)) continue;
    if (f->first != frame::kHeaders) co_return Fail(Error("http3: a request must start with HEADERS"));
    // The limit is passed on as well because a compressed field section can grow when decoded.
    auto fields = qpack::DecodeFieldSection(f->second, max_size);
    if (!fields) co_return Fail(fields.error());
    ServerRequest req;
    for (auto& field : *fields) {
      if (field.name == ":method")
        req.method = field.value;
      else if (field.name == ":scheme")
        req.scheme = field.value;
      else if (field.name == ":authority")
        req.authority = field.value;
      else if (field.name == ":path")
        req.path = field.value;
      else if (!field.name.empty() && field.name[0] == ':')
        co_return Fail(Error("http3: unknown pseudo-header " + field.name));
      else
        req.headers.push_back(std::move(field));
    }
    // Of the four pseudo-headers only :method is required, so callers must cope with the others
    // unset; a plain CONNECT carries no :scheme or :path.
    if (req.method.empty()) co_return Fail(Error("http3: a request without :method"));
    co_return req;
  }
}

netio::Task<Result<void>> WriteResponse(std::shared_ptr<Stream> s, int status, std::vector<qpack::Field> fields,
                                        std::string body) {
  // HTTP/3 requires pseudo-headers ahead of ordinary fields, hence the insert at the front.
  fields.insert(fields.begin(), {":status", std::to_string(status)});
  wire::Bytes out;
  AppendFrame(out, frame::kHeaders, qpack::EncodeFieldSection(fields));
  // An empty body gets no DATA frame; a 5-byte one adds 00 05 and its bytes after HEADERS, all
  // sent in a single write.
  if (!body.empty()) AppendFrame(out, frame::kData, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  if (auto w = co_await s->Write(std::as_bytes(std::span(out))); !w) co_return Fail(w.error());
  // Ends the response, so nothing more can follow on this stream; after a failed write this is not
  // reached.
  co_return s->CloseWrite();
}

}  // namespace zelk::quic::http3
