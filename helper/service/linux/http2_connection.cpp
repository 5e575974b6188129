/*
 * Serves one HTTP/2 connection with nghttp2, which does the framing while this code moves the
 * bytes. The reader passes socket bytes to nghttp2, whose callbacks gather each request in its
 * stream entry and dispatch it once complete. A handler coroutine awaits the routes and submits
 * the reply; the writer sends what nghttp2 has queued, keeps the idle deadline and ends the
 * session. They share the session's state without a lock, so they must run on the connection's
 * strand. Code that queues frames while the writer sleeps must wake it.
 */
#include "helper/service/linux/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

namespace zelk::helper_linux {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace net::experimental::awaitable_operators;

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Must be owned by a shared_ptr, because Dispatch takes shared_from_this to keep the session alive
// for its handlers.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<Connection> c, std::shared_ptr<hub::HelperRoutes> routes, std::chrono::milliseconds idle)
      : c_(std::move(c)), routes_(std::move(routes)), idle_(idle), wake_(c_->stream.get_executor()) {}
  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  net::awaitable<void> Run(std::string received);

 private:
  // State of one request and its reply. The map keeps it from the request headers until nghttp2
  // reports the stream closed, which may be before its handler is done.
  struct Stream {
    hub::HttpRequest request;
    size_t header_bytes = 0;
    bool head = false;
    std::optional<hub::HttpResponse> early;  // decided while reading: too large, malformed
    bool dispatched = false;
    std::string body;  // of the reply, kept until the stream closes
    size_t sent = 0;
  };

  bool Setup();
  net::awaitable<void> Reader();
  net::awaitable<void> Writer();
  net::awaitable<void> HandleStream(int32_t id, hub::HttpRequest request, std::optional<hub::HttpResponse> early);
  void Dispatch(int32_t id, Stream& s);
  void Respond(int32_t id, Stream& s, hub::HttpResponse reply);
  void Feed(std::string_view bytes);
  void BeginDrain();
  // Two counts are needed because either can end first: a finished handler may leave a reply still
  // being sent, and a peer may reset a stream whose handler still runs.
  bool Busy() const { return handlers_ > 0 || dispatched_open_ > 0; }
  void Settle() {
    if (!Busy()) idle_deadline_ = Clock::now() + idle_;
  }
  // Cancelling the wait sends the writer round its loop again. With no wait pending this does
  // nothing, and the writer looks for output before it sleeps anyway.
  void Wake() { wake_.cancel(); }
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud);

  std::shared_ptr<Connection> c_;
  std::shared_ptr<hub::HelperRoutes> routes_;
  std::chrono::milliseconds idle_;
  net::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  int handlers_ = 0;         // stream handlers still running
  int dispatched_open_ = 0;  // streams whose request is complete and not yet closed
  Clock::time_point idle_deadline_;
  bool closed_ = false;  // the socket is done: peer gone, fatal error, or session over
  bool idle_closed_ = false;
  std::array<char, 16 * 1024> read_buf_{};
};

int Http2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Self(ud).streams_.try_emplace(frame->hd.stream_id);
  }
  return 0;
}

int Http2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  Stream* s = Self(ud).Find(frame->hd.stream_id);
  if (!s || s->early) return 0;
  // The same budget as an HTTP/1.1 header block: "name: value\r\n".
  s->header_bytes += namelen + valuelen + 4;
  // The field ":method" with "GET" counts 7 + 3 + 4 = 14 bytes. The sum over the stream's fields
  // may reach 16384 but not pass it. The error reply then waits in early until the request ends.
  if (s->header_bytes > kMaxHeader) {
    s->early = hub::error_response("invalidRequest", "malformed HTTP request", 400);
    return 0;
  }
  std::string_view n = View(name, namelen), v = View(value, valuelen);
  if (n == ":method") {
    s->request.method = v;
    s->head = v == "HEAD";
  } else if (n == ":path") {
    s->request.target = v;
  } else if (n == "content-type" && !s->request.content_type) {
    s->request.content_type = std::string(v);
  }
  return 0;
}

int Http2Session::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  Http2Session& self = Self(ud);
  Stream* s = self.Find(id);
  // After dispatch the request has been moved to its handler, so later body bytes must not be
  // added here.
  if (!s || s->early || s->dispatched) return 0;
  if (s->request.body.size() + len > kMaxBody) {
    // Answered at once, as over HTTP/1.1; the rest of the body is dropped.
    s->early = hub::error_response("invalidRequest", "request body too large", 413);
    s->request.body.clear();
    self.Dispatch(id, *s);
    return 0;
  }
  s->request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    Http2Session& self = Self(ud);
    if (Stream* s = self.Find(frame->hd.stream_id); s && !s->dispatched) {
      self.Dispatch(frame->hd.stream_id, *s);
    }
  }
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  Http2Session& self = Self(ud);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  if (it->second.dispatched) --self.dispatched_open_;
  self.streams_.erase(it);
  self.Settle();
  return 0;
}

ssize_t Http2Session::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source*, void* ud) {
  Stream* s = Self(ud).Find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // For a 40000-byte body and a length of 16384, the calls give 16384, 16384 and 7232 bytes, and
  // the last one sets EOF.
  size_t n = std::min(length, s->body.size() - s->sent);
  std::memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Both counts go up before the handler starts, so the session is busy from here on and is not
// closed as idle. The completion handler holds the session until the coroutine ends.
void Http2Session::Dispatch(int32_t id, Stream& s) {
  s.dispatched = true;
  ++dispatched_open_;
  ++handlers_;
  net::co_spawn(c_->stream.get_executor(), HandleStream(id, std::move(s.request), std::move(s.early)),
                [self = shared_from_this()](std::exception_ptr) {});
}

net::awaitable<void> Http2Session::HandleStream(int32_t id, hub::HttpRequest request,
                                                std::optional<hub::HttpResponse> early) {
  std::optional<hub::HttpResponse> reply = std::move(early);
  // A throwing route must still reach the count below, or the writer would wait for this handler
  // without end. The empty reply then becomes a stream reset.
  try {
    if (!reply) reply = co_await routes_->Handle(std::move(request));
  } catch (...) {
    reply.reset();
  }
  --handlers_;
  // The stream may have closed during the wait, so it is looked up again by its ID, and the reply
  // is dropped when it is gone.
  if (Stream* s = Find(id)) {
    if (reply) {
      Respond(id, *s, std::move(*reply));
    } else {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  Settle();
  Wake();
}

void Http2Session::Respond(int32_t id, Stream& s, hub::HttpResponse reply) {
  // Header names go lower-case on HTTP/2; the length is the one an HTTP/1.1 reply carries,
  // also for HEAD, which sends no body.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(reply.status));
  for (auto& [name, value] : reply.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    fields.emplace_back(std::move(lower), std::move(value));
  }
  fields.emplace_back("content-length", std::to_string(reply.body.size()));
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (auto& [name, value] : fields) {
    // The entries only point into fields, which must stay unchanged until the submit, where
    // nghttp2 copies names and values.
    nv.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // ReadBody runs later, while the writer collects output, so the body must live in the stream
  // entry and not in this call.
  s.body = std::move(reply.body);
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  // Without a provider the HEADERS frame itself ends the stream, as HEAD and empty bodies need.
  const bool has_body = !s.head && !s.body.empty();
  nghttp2_submit_response(session_, id, nv.data(), nv.size(), has_body ? &body : nullptr);
}

void Http2Session::Feed(std::string_view bytes) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) closed_ = true;  // what nghttp2 queued (a GOAWAY) is still sent
}

void Http2Session::BeginDrain() {
  // Streams up to the last one processed may still finish. After that nghttp2 wants neither to
  // read nor to write, and the writer ends the session.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Wake();
}

bool Http2Session::Setup() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeader},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

net::awaitable<void> Http2Session::Run(std::string received) {
  if (!Setup()) co_return;
  // With a shared pointer here, the connection would hold the session through drain while the
  // session holds the connection, and neither would be freed.
  std::weak_ptr<Http2Session> weak = weak_from_this();
  c_->drain = [weak] {
    if (auto self = weak.lock()) self->BeginDrain();
  };
  // Shutdown may have been asked before drain was set, when there was nothing to call.
  if (c_->closing) BeginDrain();
  idle_deadline_ = Clock::now() + idle_;
  Feed(received);
  // Returns when both have ended: the writer closes the socket, which ends the reader's pending
  // read.
  co_await (Reader() && Writer());
  c_->drain = nullptr;
}

net::awaitable<void> Http2Session::Reader() {
  boost::system::error_code ec;
  while (!closed_) {
    size_t n = co_await c_->stream.socket().async_read_some(net::buffer(read_buf_),
                                                            net::redirect_error(net::use_awaitable, ec));
    if (ec || n == 0) {
      closed_ = true;
    } else {
      Feed(std::string_view(read_buf_.data(), n));
    }
    Wake();
  }
}

net::awaitable<void> Http2Session::Writer() {
  boost::system::error_code ec;
  std::string out;
  bool socket_open = true;
  for (;;) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      // The data is valid only until the next call, so each chunk is copied into out.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) closed_ = true;
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty() && socket_open) {
      c_->stream.expires_after(kWriteTimeout);
      co_await net::async_write(c_->stream, net::buffer(out), net::redirect_error(net::use_awaitable, ec));
      if (ec) closed_ = true;
      // Frames queued during the write found no sleeping writer to wake, so output is collected
      // again before anything else is decided.
      if (!closed_) continue;
    }
    // Neither is wanted once the session is over, for example when a GOAWAY was sent and the last
    // stream has closed.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      closed_ = true;
    }
    if (closed_ && socket_open) {
      socket_open = false;
      c_->stream.socket().shutdown(net::local::stream_protocol::socket::shutdown_send, ec);
      c_->stream.socket().close(ec);  // ends the reader
    }
    // Running handlers still use the session, so the loop stays until the last one has ended and
    // woken it.
    if (closed_ && handlers_ == 0) break;
    if (!closed_ && !Busy() && !idle_closed_ && Clock::now() >= idle_deadline_) {
      // Keeps the idle close to a single time. The call queues a GOAWAY, which the next round
      // sends before it finds the session over.
      idle_closed_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      continue;
    }
    if (closed_ || Busy() || idle_closed_) {
      // Nothing is due at a set time here, so the wait lasts until a Wake.
      wake_.expires_at(Clock::time_point::max());
    } else {
      wake_.expires_at(idle_deadline_);
    }
    co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

net::awaitable<void> ServeHttp2(std::shared_ptr<Connection> connection, std::string received,
                                std::shared_ptr<hub::HelperRoutes> routes, std::chrono::milliseconds idle_timeout) {
  auto session = std::make_shared<Http2Session>(std::move(connection), std::move(routes), idle_timeout);
  co_await session->Run(std::move(received));
}

}  // namespace zelk::helper_linux
