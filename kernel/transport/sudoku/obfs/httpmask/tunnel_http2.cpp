// The tunnel client's requests as streams of one HTTP/2 connection (see tunnel_http.h).
#include <boost/beast/http/status.hpp>

#include <cctype>
#include <charconv>

#include "kernel/transport/mux/h2_session.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_http.h"

namespace zelk::sudoku::httpmask {
namespace {

// A PING after this long without a frame, so that a connection a middle box dropped ends
// (and with it its requests, which are then retried on a new one).
constexpr auto kH2PingInterval = std::chrono::seconds(30);

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields that belong to one HTTP/1.1 connection and are not allowed in HTTP/2.
bool connectionSpecific(std::string_view lower) {
  return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te" || lower == "content-length";
}

std::string statusLine(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

// The reply body: the stream's reads; closing it ends the exchange.
class h2ReplyBody final : public netio::Conn {
 public:
  h2ReplyBody(mux::H2StreamPtr stream, std::function<void()> onClose)
      : stream_(std::move(stream)), on_close_(std::move(onClose)) {}
  ~h2ReplyBody() override { (void)Close(); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return stream_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrClosedPipe()); }
  Result<void> Close() override {
    if (auto f = std::exchange(on_close_, nullptr)) {
      (void)stream_->Close();
      f();
    }
    return {};
  }
  netio::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  mux::H2StreamPtr stream_;
  std::function<void()> on_close_;
};

}  // namespace

tunnelHTTPClient::~tunnelHTTPClient() {
  if (h2_) h2_->Close();
}

std::shared_ptr<mux::H2Session> tunnelHTTPClient::liveH2() const {
  std::lock_guard lock(mu_);
  return h2_ && !h2_->Draining() ? h2_ : nullptr;
}

bool tunnelHTTPClient::usesHTTP2() const { return liveH2() != nullptr; }

Result<std::shared_ptr<mux::H2Session>> tunnelHTTPClient::adoptH2(netio::ConnPtr conn,
                                                                  const boost::asio::any_io_executor& ex) {
  // Requests that raced to the first connections: the first HTTP/2 one serves them all.
  if (auto s = liveH2()) {
    (void)conn->Close();
    return s;
  }
  mux::H2Options options;
  options.auto_respond = false;
  options.require_ok = false;
  options.label = "httpmask";
  options.ping_interval = kH2PingInterval;
  // The session's loops do the connection's I/O, on the executor it was dialled on.
  auto started = mux::StartHttp2(conn, mux::Role::kClient, std::move(options), ex);
  if (!started) {
    (void)conn->Close();
    return started;
  }
  std::shared_ptr<mux::H2Session> use = *started;
  std::shared_ptr<mux::H2Session> spare;
  {
    std::lock_guard lock(mu_);
    if (h2_ && !h2_->Draining()) {
      spare = std::exchange(use, h2_);  // lost the race meanwhile
    } else {
      // An ended or departing connection's exchanges finish on their own; none counts here.
      h2_ = use;
      h2_active_ = 0;
    }
  }
  if (spare) spare->Close();
  return use;
}

void tunnelHTTPClient::releaseH2(const std::shared_ptr<mux::H2Session>& session) {
  std::shared_ptr<mux::H2Session> done;
  {
    std::lock_guard lock(mu_);
    if (h2_ != session || h2_active_ == 0) return;
    if (--h2_active_ == 0 && closed_) done = std::exchange(h2_, nullptr);
  }
  if (done) done->Close();
}

void tunnelHTTPClient::close() {
  dialer_->close();
  std::shared_ptr<mux::H2Session> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (h2_active_ == 0) idle = std::exchange(h2_, nullptr);
  }
  if (idle) idle->Close();
}

void tunnelHTTPClient::clearIdle() {
  dialer_->clearIdle();
  closeIdle();
}

void tunnelHTTPClient::closeIdle() {
  std::shared_ptr<mux::H2Session> idle;
  {
    std::lock_guard lock(mu_);
    if (h2_ && h2_->Draining()) {
      h2_ = nullptr;  // its open exchanges end on their own
      h2_active_ = 0;
    } else if (h2_active_ == 0) {
      idle = std::exchange(h2_, nullptr);
    }
  }
  if (idle) idle->Close();
}

netio::Task<Result<HTTPResponse>> tunnelHTTPClient::doH2(Context ctx, std::shared_ptr<mux::H2Session> session,
                                                         HTTPRequest req, std::string target) {
  mux::Headers fields = {{":method", req.method}, {":scheme", "https"}, {":authority", req.host}, {":path", target}};
  for (const auto& [name, values] : req.header) {
    std::string lower = lowerCase(name);
    if (connectionSpecific(lower)) continue;
    for (const auto& v : values) fields.emplace_back(lower, v);
  }
  if (req.method != "GET" || !req.body.empty()) fields.emplace_back("content-length", std::to_string(req.body.size()));
  Result<mux::H2StreamPtr> opened = Fail(ErrNetClosing());
  {
    std::lock_guard lock(mu_);
    if (h2_ == session) {
      opened = session->Request(fields);
      if (opened) ++h2_active_;
    }
  }
  if (!opened) {
    closeIdle();  // an ended connection: the next request dials a new one
    co_return Fail(std::move(opened.error()));
  }
  auto stream = *opened;
  auto done = [self = shared_from_this(), session] { self->releaseH2(session); };
  auto stop = ctx.AfterFunc([stream] { (void)stream->Close(); });
  auto fail = [&](Error e) -> Result<HTTPResponse> {
    stop.StopAndWait();
    (void)stream->Close();
    done();
    if (auto ce = ctx.Err()) return Fail(*ce);
    return Fail(std::move(e));
  };
  if (!req.body.empty()) {
    if (auto w = co_await stream->Write(std::as_bytes(std::span(req.body))); !w) co_return fail(w.error());
  }
  if (auto c = stream->CloseWrite(); !c) co_return fail(c.error());
  headTimer waiting([stream] { (void)stream->Close(); });
  auto head = co_await stream->Head();
  if (!head) co_return fail(waiting.stop() ? errAwaitingResponseHeaders() : head.error());
  if (waiting.stop()) co_return fail(errAwaitingResponseHeaders());
  HTTPResponse out;
  if (const auto* status = mux::FindHeader(*head, ":status")) {
    std::from_chars(status->data(), status->data() + status->size(), out.status);
  }
  out.statusText = statusLine(out.status);
  for (const auto& [name, value] : *head) {
    if (!name.empty() && name.front() != ':') out.header[ws::CanonicalHeaderKey(name)].push_back(value);
  }
  out.body = std::make_shared<h2ReplyBody>(stream, [stop, done] {
    stop.StopAndWait();
    done();
  });
  out.trailer = [stream](std::string_view name) {
    const mux::Headers trailers = stream->Trailers();
    const auto* v = mux::FindHeader(trailers, lowerCase(name));
    return v ? *v : std::string();
  };
  co_return out;
}

}  // namespace zelk::sudoku::httpmask
