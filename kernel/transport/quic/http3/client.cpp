/*
 * Runs the client side of HTTP/3 on one QUIC connection. Client::New sends the control stream type
 * and SETTINGS, then starts detached loops that accept the server's streams and, if enabled, its
 * datagrams; the control stream's loop fills in the peer settings. These loops, the Client and its
 * requests share one ClientState, which has no lock and so relies on the single strand. The first
 * protocol error is stored there and closes the connection. On a request, ReadResponse must return
 * the final head before Read gives body bytes, while datagrams are routed to it by stream ID.
 */
#include "kernel/transport/quic/http3/client.h"

#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/http3/frame_reader.h"

namespace zelk::quic::http3 {

namespace asio = boost::asio;

namespace {

// Per request, not per connection: the 129th waiting datagram pushes out the first, so a slow
// reader costs bounded memory.
constexpr size_t kMaxDatagramsQueued = 128;
// ReadControl buffers a whole payload, so this caps what one frame can make it allocate: 16384
// bytes pass, 16385 fail.
constexpr uint64_t kMaxControlFrame = 16 * 1024;

// The reader of a QUIC stream's frames.
FrameReader ReaderOf(std::shared_ptr<Stream> s) {
  // The lambda owns a reference to the stream, so the reader stays usable after the caller's
  // pointer is gone.
  return FrameReader([s = std::move(s)](std::span<std::byte> p) { return s->Read(p); });
}

Error ProtocolError(std::string_view what) { return Error("http3: " + std::string(what)); }

}  // namespace

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  std::shared_ptr<Connection> conn;
  ClientOptions options;
  asio::any_io_executor ex;
  std::optional<Settings> peer_settings;
  std::optional<Error> failed;
  // Wakes PeerSettings; requests waiting for a datagram use the list in their own State.
  Waiters waiters;
  std::shared_ptr<Stream> control;
  // Keyed by the full stream ID. Weak, so that the map does not keep a dropped request's state
  // alive.
  std::map<uint64_t, std::weak_ptr<RequestStream::State>> by_stream;

  // The first error wins. It is stored before the waiters run, so they find the reason when they
  // check again. Requests waiting for a datagram are not woken here but by ReadDatagrams, once
  // closing the connection ends its receive.
  void Fail(uint64_t code, Error why) {
    if (failed) return;
    failed = why;
    (void)conn->CloseWithError(code, why.Message());
    waiters.NotifyAll();
  }
  netio::Task<void> ReadPeerStreams(std::shared_ptr<ClientState> self);
  netio::Task<void> ReadControl(std::shared_ptr<ClientState> self, std::shared_ptr<Stream> s, FrameReader* reader);
  netio::Task<void> ReadDatagrams(std::shared_ptr<ClientState> self);
};

struct RequestStream::State {
  std::optional<FrameReader> reader;
  uint64_t data_left = 0;  // of the DATA frame being read
  bool head_read = false;
  // Once set, Read reports the end without asking the reader again.
  bool body_done = false;
  std::deque<wire::Bytes> datagrams;
  bool cancelled = false;  // by Cancel: datagrams end too
  Waiters waiters;
};

// The coroutine frame holds self, which keeps this object alive while the detached loop runs, even
// after the Client is destroyed.
netio::Task<void> ClientState::ReadPeerStreams(std::shared_ptr<ClientState> self) {
  bool have_control = false;
  for (;;) {
    auto s = co_await conn->AcceptStream(false);
    if (!s) co_return;
    auto reader = std::make_shared<FrameReader>(ReaderOf(*s));
    // The stream type comes first (RFC 9114 section 6.2).
    auto stream_type = co_await reader->Varint();
    if (!stream_type) continue;
    const uint64_t type = *stream_type;
    if (type == stream_type::kControl) {
      if (have_control) {
        Fail(error::kStreamCreationError, ProtocolError("a second control stream"));
        co_return;
      }
      have_control = true;
      // The reader that consumed the type is passed on, so parsing goes on right behind it.
      // ReadControl gets a bare pointer; the captured shared_ptr keeps the reader alive until it
      // returns.
      asio::co_spawn(
          ex, [self, s = *s, reader]() -> netio::Task<void> { co_await self->ReadControl(self, s, reader.get()); },
          asio::detached);
    } else if (type == stream_type::kQpackEncoder || type == stream_type::kQpackDecoder) {
      // With a table capacity of 0 these carry nothing that needs an answer: drained.
      asio::co_spawn(
          ex,
          [s = *s]() -> netio::Task<void> {
            std::byte sink[4096];
            while (co_await s->Read(sink)) {
            }
          },
          asio::detached);
    } else if (type == stream_type::kPush) {
      Fail(error::kIdError, ProtocolError("push stream without MAX_PUSH_ID"));
      co_return;
    } else {
      (*s)->CancelRead(error::kStreamCreationError);  // unknown types are refused (section 6.2.3)
    }
  }
}

netio::Task<void> ClientState::ReadControl(std::shared_ptr<ClientState>, std::shared_ptr<Stream>, FrameReader* reader) {
  bool first = true;
  for (;;) {
    auto h = co_await reader->Head();
    // An error and a clean end count alike: the control stream must last as long as the
    // connection.
    if (!h || !*h) {
      Fail(error::kClosedCriticalStream, ProtocolError("the control stream ended"));
      co_return;
    }
    const uint64_t type = (*h)->type, len = (*h)->length;
    // Checked before the payload is read and before the type is looked at, so unknown frame types
    // are bounded too.
    if (len > kMaxControlFrame) {
      Fail(error::kFrameError, ProtocolError("control frame too large"));
      co_return;
    }
    auto payload = co_await reader->Payload(len);
    if (!payload) {
      Fail(error::kClosedCriticalStream, payload.error());
      co_return;
    }
    if (first && type != frame::kSettings) {
      Fail(error::kMissingSettings, ProtocolError("the control stream does not start with SETTINGS"));
      co_return;
    }
    if (type == frame::kSettings) {
      if (!first) {
        Fail(error::kFrameUnexpected, ProtocolError("a second SETTINGS frame"));
        co_return;
      }
      auto s = DecodeSettings(*payload);
      if (!s) {
        Fail(error::kSettingsError, ProtocolError("malformed SETTINGS"));
        co_return;
      }
      // Stored before the wake-up, since PeerSettings checks this field again when it resumes.
      peer_settings = *s;
      waiters.NotifyAll();
    } else if (type == frame::kData || type == frame::kHeaders || type == frame::kPushPromise || IsHttp2Type(type)) {
      Fail(error::kFrameUnexpected, ProtocolError("frame not allowed on the control stream"));
      co_return;
    }
    // GOAWAY, CANCEL_PUSH, MAX_PUSH_ID and unknown types need nothing from a client that
    // opens no new requests after a GOAWAY on its own.
    first = false;
  }
}

netio::Task<void> ClientState::ReadDatagrams(std::shared_ptr<ClientState>) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) {
      // The connection ended: requests waiting for a datagram learn it now.
      for (auto& [id, weak] : by_stream) {
        if (auto st = weak.lock()) st->waiters.NotifyAll();
      }
      co_return;
    }
    wire::Reader r(*d);
    uint64_t quarter = 0;
    if (!r.Varint(quarter)) {
      Fail(error::kDatagramError, ProtocolError("datagram without a stream id"));
      co_return;
    }
    // Undoes the division in SendDatagram: quarter ID 2 belongs to stream 8. A varint holds at
    // most 2^62 - 1, so the product fits in 64 bits.
    auto it = by_stream.find(quarter * 4);
    if (it == by_stream.end()) continue;  // for a request that is gone: dropped
    auto st = it->second.lock();
    if (!st) continue;
    if (st->datagrams.size() >= kMaxDatagramsQueued) st->datagrams.pop_front();
    auto rest = r.Rest();
    st->datagrams.emplace_back(rest.begin(), rest.end());
    st->waiters.NotifyAll();
  }
}

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
Client::~Client() = default;
Connection& Client::Conn() { return *state_->conn; }
std::optional<Error> Client::Failure() const { return state_->failed; }

netio::Task<Result<std::shared_ptr<Client>>> Client::New(std::shared_ptr<Connection> conn, ClientOptions options) {
  auto st = std::make_shared<ClientState>();
  st->conn = std::move(conn);
  st->options = options;
  st->ex = co_await asio::this_coro::executor;
  auto control = co_await st->conn->OpenStream(false);
  if (!control) co_return zelk::Fail(control.error());
  st->control = *control;
  Settings ours;
  ours.max_field_section_size = options.max_field_section_size;
  ours.h3_datagram = options.enable_datagrams;
  ours.extra = options.extra_settings;
  wire::Bytes preface;
  wire::Writer(preface).Varint(stream_type::kControl);
  AppendFrame(preface, frame::kSettings, EncodeSettings(ours));
  // The loops start only after this write, so a failure here returns with nothing left running.
  if (auto w = co_await st->control->Write(std::as_bytes(std::span(preface))); !w) co_return zelk::Fail(w.error());
  asio::co_spawn(st->ex, st->ReadPeerStreams(st), asio::detached);
  if (options.enable_datagrams) asio::co_spawn(st->ex, st->ReadDatagrams(st), asio::detached);
  co_return std::make_shared<Client>(st);
}

// Settings that have arrived are returned even if the connection failed since. The loop checks
// again after a wake-up because a failure wakes it as well.
netio::Task<Result<Settings>> Client::PeerSettings() {
  auto st = state_;
  while (!st->peer_settings) {
    if (st->failed) co_return zelk::Fail(*st->failed);
    if (auto reason = st->conn->CloseReason()) co_return zelk::Fail(*reason);
    co_await st->waiters.Wait(st->ex);
  }
  co_return *st->peer_settings;
}

// Only extended CONNECT waits for the server's SETTINGS; other requests go out at once.
netio::Task<Result<std::shared_ptr<RequestStream>>> Client::OpenRequest(Request req) {
  auto st = state_;
  if (st->failed) co_return zelk::Fail(*st->failed);
  if (!req.protocol.empty()) {
    // Extended CONNECT needs the server's consent first (RFC 9220 section 3).
    auto settings = co_await PeerSettings();
    if (!settings) co_return zelk::Fail(settings.error());
    if (!settings->enable_connect_protocol)
      co_return zelk::Fail(ProtocolError("the server does not offer extended CONNECT"));
    req.method = "CONNECT";
  }
  std::vector<qpack::Field> fields = {{":method", req.method}};
  // Plain CONNECT names only an authority, so it leaves out :scheme and :path; extended CONNECT
  // carries both. Pseudo-headers must come before the caller's headers.
  if (req.method != "CONNECT" || !req.protocol.empty()) {
    fields.push_back({":scheme", req.scheme});
    fields.push_back({":path", req.path});
  }
  fields.push_back({":authority", req.authority});
  if (!req.protocol.empty()) fields.push_back({":protocol", req.protocol});
  for (auto& h : req.headers) fields.push_back(std::move(h));
  wire::Bytes head;
  AppendFrame(head, frame::kHeaders, qpack::EncodeFieldSection(fields));
  auto s = co_await st->conn->OpenStream(true);
  if (!s) co_return zelk::Fail(s.error());
  if (auto w = co_await (*s)->Write(std::as_bytes(std::span(head))); !w) co_return zelk::Fail(w.error());
  auto rs = std::make_shared<RequestStream>(st, *s);
  co_return rs;
}

RequestStream::RequestStream(std::shared_ptr<ClientState> client, std::shared_ptr<Stream> stream)
    : client_(std::move(client)), stream_(std::move(stream)), state_(std::make_shared<State>()) {
  state_->reader.emplace(ReaderOf(stream_));
  client_->by_stream[stream_->Id()] = state_;
}

// From here on ReadDatagrams finds no entry for the ID and drops what still arrives.
RequestStream::~RequestStream() { client_->by_stream.erase(stream_->Id()); }

uint64_t RequestStream::StreamId() const { return stream_->Id(); }

// Loops until a final head: a 103 followed by a 200 returns only the 200, and the 103's fields are
// discarded.
netio::Task<Result<Response>> RequestStream::ReadResponse() {
  if (state_->head_read) co_return zelk::Fail(ProtocolError("the response head was read already"));
  for (;;) {
    auto h = co_await state_->reader->Head();
    if (!h) co_return zelk::Fail(h.error());
    if (!*h) co_return zelk::Fail(ProtocolError("the response ended before its head"));
    const uint64_t type = (*h)->type, len = (*h)->length;
    if (type != frame::kHeaders) {
      if (type == frame::kData || IsHttp2Type(type)) {
        co_return zelk::Fail(ProtocolError("DATA before the response head"));
      }
      auto skip = co_await state_->reader->Skip(len);  // unknown and reserved frames
      if (!skip) co_return zelk::Fail(skip.error());
      continue;
    }
    // Checked before the payload is buffered. The decoder gets the same limit because a small
    // encoded section can expand.
    if (len > client_->options.max_field_section_size) co_return zelk::Fail(ProtocolError("response head too large"));
    auto payload = co_await state_->reader->Payload(len);
    if (!payload) co_return zelk::Fail(payload.error());
    auto fields = qpack::DecodeFieldSection(*payload, client_->options.max_field_section_size);
    if (!fields) co_return zelk::Fail(fields.error());
    Response resp;
    for (auto& f : *fields) {
      if (f.name == ":status") {
        resp.status = std::atoi(f.value.c_str());
      } else {
        resp.headers.push_back(std::move(f));
      }
    }
    // A missing or non-numeric :status leaves 0 and is caught here.
    if (resp.status < 100 || resp.status > 999) co_return zelk::Fail(ProtocolError("response without a valid :status"));
    if (resp.status < 200) continue;  // informational
    state_->head_read = true;
    co_return resp;
  }
}

// Keeps its place in the current DATA frame across calls: a 5-byte frame read into a 3-byte buffer
// can give 3 bytes and leave data_left at 2, so the next call parses no frame head. The loop
// passes over empty DATA frames.
netio::Task<Result<size_t>> RequestStream::Read(std::span<std::byte> p) {
  auto& st = *state_;
  if (!st.head_read) co_return zelk::Fail(ProtocolError("read the response head first"));
  if (p.empty()) co_return size_t{0};
  while (st.data_left == 0) {
    if (st.body_done) co_return zelk::Fail(ErrEOF());
    auto h = co_await st.reader->Head();
    if (!h) co_return zelk::Fail(h.error());
    if (!*h) {
      st.body_done = true;
      co_return zelk::Fail(ErrEOF());
    }
    const uint64_t type = (*h)->type, len = (*h)->length;
    if (type == frame::kData) {
      st.data_left = len;
      continue;
    }
    if (type == frame::kHeaders) {
      // Trailers end the body; they are not kept, but bounded as the head is.
      if (len > client_->options.max_field_section_size)
        co_return zelk::Fail(ProtocolError("response trailers too large"));
      auto t = co_await st.reader->Skip(len);
      if (!t) co_return zelk::Fail(t.error());
      st.body_done = true;
      continue;
    }
    if (IsHttp2Type(type)) co_return zelk::Fail(ProtocolError("HTTP/2 frame on a request stream"));
    auto skip = co_await st.reader->Skip(len);
    if (!skip) co_return zelk::Fail(skip.error());
  }
  // data_left caps the read, so it cannot run into the next frame's head.
  auto n = co_await st.reader->Some(p, st.data_left);
  if (!n) co_return zelk::Fail(n.error());
  st.data_left -= *n;
  co_return *n;
}

// Frame head and payload are two awaited writes, so calls must not overlap on one stream, or
// another call's bytes could land between them. An empty p sends a DATA frame of length 0.
netio::Task<Result<void>> RequestStream::Write(std::span<const std::byte> p) {
  wire::Bytes head;
  wire::Writer w(head);
  w.Varint(frame::kData);
  w.Varint(p.size());
  if (auto r = co_await stream_->Write(std::as_bytes(std::span(head))); !r) co_return r;
  co_return co_await stream_->Write(p);
}

Result<void> RequestStream::CloseWrite() { return stream_->CloseWrite(); }

void RequestStream::Cancel(uint64_t code) {
  stream_->CancelWrite(code);
  stream_->CancelRead(code);
  // Set before the wake-up so that ReceiveDatagram sees it; datagrams already queued are still
  // delivered first.
  state_->cancelled = true;
  state_->waiters.NotifyAll();
}

void RequestStream::CancelRead(uint64_t code) { stream_->CancelRead(code); }

Result<void> RequestStream::SendDatagram(std::span<const std::byte> p) {
  if (!client_->options.enable_datagrams) return zelk::Fail(ProtocolError("HTTP datagrams are off"));
  // Does not wait: until the server's SETTINGS arrive this refuses, so a caller that must send
  // early awaits PeerSettings first.
  if (!client_->peer_settings || !client_->peer_settings->h3_datagram) {
    return zelk::Fail(ProtocolError("the server does not take HTTP datagrams"));
  }
  wire::Bytes d;
  wire::Writer w(d);
  w.Varint(stream_->Id() / 4);  // the quarter stream ID (RFC 9297 section 2.1)
  w.Append({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  return client_->conn->SendDatagram(std::as_bytes(std::span(d)));
}

netio::Task<Result<std::vector<uint8_t>>> RequestStream::ReceiveDatagram() {
  auto st = state_;
  while (st->datagrams.empty()) {
    if (st->cancelled) co_return zelk::Fail(Error("http3: the request was cancelled", ErrorKind::kClosed));
    if (client_->failed) co_return zelk::Fail(*client_->failed);
    if (auto reason = client_->conn->CloseReason()) co_return zelk::Fail(*reason);
    co_await st->waiters.Wait(client_->ex);
  }
  auto d = std::move(st->datagrams.front());
  st->datagrams.pop_front();
  co_return d;
}

}  // namespace zelk::quic::http3
