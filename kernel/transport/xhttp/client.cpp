/*
 * Turns each dial into one or two HTTP requests and joins them into a single connection. New
 * settles the configuration and the transport makers, and Dial picks the routine for the mode.
 * Each routine starts its first request through Dialing on a separate task and returns as soon as
 * that request has a connection, so the reply body reaches the reader later. Writes go into a pipe
 * that serves as a request body, or to a PacketUpWriter. Each connection's context descends from
 * the client's, so Close ends them all.
 */
#include "kernel/transport/xhttp/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/xhttp/conn.h"
#include "kernel/transport/xhttp/packet_up_writer.h"

namespace zelk::xhttp {

Result<std::shared_ptr<Client>> Client::New(Config cfg, TransportMaker makeTransport,
                                            TransportMaker makeDownloadTransport, bool reality) {
  std::shared_ptr<Client> c(new Client());
  c->mode_ = cfg.EffectiveMode(reality);
  // Dial relies on this check: it treats whatever is neither stream-one nor stream-up as
  // packet-up.
  if (c->mode_ != "stream-one" && c->mode_ != "stream-up" && c->mode_ != "packet-up")
    return Failf("xhttp mode {} is not implemented yet", c->mode_);
  auto post = cfg.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto interval = cfg.GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());
  auto gen = cfg.GetGenerateSessionID();
  if (!gen) return Fail(gen.error());
  std::tie(c->ctx_, c->cancel_) = WithCancel(Context::Background());
  c->sc_max_each_post_bytes_ = *post;
  c->sc_min_posts_interval_ms_ = *interval;
  c->generate_session_id_ = std::move(*gen);
  c->make_transport_ = std::move(makeTransport);
  c->make_download_transport_ = std::move(makeDownloadTransport);
  if (cfg.Reuse) {
    // The manager receives the plain maker first; only then is make_transport_ redirected, so that
    // getTransport goes through the manager from here on.
    auto up = ReuseManager::New(cfg.Reuse.get(), c->make_transport_);
    if (!up) return Fail(up.error());
    c->upload_manager_ = *up;
    c->make_transport_ = [m = c->upload_manager_] { return m->GetTransport(); };
    if (cfg.DownloadConfig) {
      if (!c->make_download_transport_) return Fail(Error("xhttp: download manager requires download transport maker"));
      auto down = ReuseManager::New(cfg.DownloadConfig->Reuse.get(), c->make_download_transport_);
      if (!down) return Fail(down.error());
      c->download_manager_ = *down;
      // Without a download manager the plain download maker stays in place.
      if (c->download_manager_) c->make_download_transport_ = [m = c->download_manager_] { return m->GetTransport(); };
    }
  }
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { (void)Close(); }

Result<void> Client::Close() {
  // Requests are cancelled before the managers close, and the second manager is closed even when
  // the first one fails. Two failures are joined; a single one is returned as it is.
  cancel_();
  auto a = upload_manager_ ? upload_manager_->Close() : Result<void>{};
  auto b = download_manager_ ? download_manager_->Close() : Result<void>{};
  if (!a && !b) return Fail(JoinErrors(a.error(), b.error()));
  return a ? b : a;
}

std::pair<RoundTripperPtr, RoundTripperPtr> Client::getTransport() const {
  auto up = make_transport_();
  if (make_download_transport_) return {up, make_download_transport_()};
  // With no download maker both requests travel over the one upload transport, the download
  // through a wrapper of its own.
  return {up, std::make_shared<onlyRoundTripper>(up)};
}

Request Client::NewRequest(const Config& cfg, std::string method) const {
  Request req;
  req.Method = std::move(method);
  req.Url.Host = cfg.Host;
  req.Url.Path = cfg.NormalizedPath();
  req.Host = cfg.Host;
  return req;
}

// What one dial builds before it knows whether the first request got a connection.
struct Client::Dialing {
  Context ctx;  // per connection
  CancelFunc cancel;
  std::shared_ptr<httputils::NetAddr> addr = std::make_shared<httputils::NetAddr>();
  std::shared_ptr<WaitReadCloser> reader = std::make_shared<WaitReadCloser>();
  std::shared_ptr<notify::Signal> got = notify::Signal::Make();
  AfterFuncStop stopDialWatch;

  // The dial context may end the connection only while the dial is under way.
  Dialing(const Context& parent, const Context& dialCtx) {
    std::tie(ctx, cancel) = WithCancel(parent);
    // The callback holds a bare this, so the destructor stops the watch before the members go
    // away.
    stopDialWatch = dialCtx.AfterFunc([this] { cancel(); });
  }
  ~Dialing() { stopDialWatch(); }

  // Starts the first request on a task of its own; its reply (status accepted by ok) becomes
  // the reader's source.
  void Start(boost::asio::any_io_executor ex, RoundTripperPtr t, Request req, std::function<bool(int)> ok,
             std::string what) {
    auto rc = httputils::NewAddrContext(addr, ctx);
    // GotConn fires when the HTTP client obtains a connection, well before a reply may arrive;
    // this is what lets Wait return early.
    rc = httputils::WithClientTrace(std::move(rc),
                                    {.GotConn = [got = got](const httputils::GotConnInfo&) { got->Close(); }});
    boost::asio::co_spawn(
        ex,
        [t, rc, req = std::move(req), ok, what, reader = reader]() mutable -> netio::Task<void> {
          auto resp = co_await t->RoundTrip(rc, std::move(req));
          // The task holds the reader by shared pointer and not the Dialing. A transport error or
          // a refused status is stored in the reader; if Wait has already returned true by then,
          // the connection's user meets it on a read.
          if (!resp) {
            reader->CloseWithError(resp.error());
          } else if (ok(resp->Status)) {
            reader->Set(resp->Body);
          } else {
            (void)resp->Body->Close();
            reader->CloseWithError(Errorf("{}: {}", what, resp->StatusLine));
          }
        },
        boost::asio::detached);
  }

  // True once the HTTP client has a connection; false when the request failed before.
  netio::Task<bool> Wait() {
    int which = co_await notify::WaitAny({got, reader->Ready()});
    stopDialWatch();
    // Both signals may be set by the time this task resumes, for example when a refused status
    // follows quickly. Checking got again makes that count as connected, so false means no
    // connection was ever obtained.
    if (which == 0 || got->Closed()) co_return true;
    co_return false;
  }
};

namespace {
bool Accept2xx(int s) { return s >= 200 && s <= 299; }
bool Accept200(int s) { return s == 200; }

// Reads the dial's stored error out of the waiting reader.
netio::Task<Error> StoredError(const std::shared_ptr<WaitReadCloser>& reader) {
  // Called after Wait returned false, when the reader holds the failure, so a one-byte read brings
  // it out. Should the read succeed, a closed-connection error stands in, because the caller needs
  // some error to return.
  std::byte one[1];
  auto r = co_await reader->Read(one);
  if (r) co_return ErrNetClosing();
  co_return r.error();
}
}  // namespace

netio::Task<Result<netio::ConnPtr>> Client::Dial(Context ctx) {
  if (mode_ == "stream-one") co_return co_await DialStreamOne(std::move(ctx));
  if (mode_ == "stream-up") co_return co_await DialStreamUp(std::move(ctx));
  co_return co_await DialPacketUp(std::move(ctx));
}

netio::Task<Result<netio::ConnPtr>> Client::DialStreamOne(Context dialCtx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [up, down] = getTransport();
  (void)down;
  auto d = std::make_shared<Dialing>(ctx_, dialCtx);
  auto [writeEnd, readEnd] = deadline::Pipe();
  Request req = NewRequest(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
  // The body must be attached before FillStreamRequest, which asks HasBody() to decide on the
  // Content-Type. Bytes written to writeEnd then leave as the request body.
  req.BodyStream = readEnd;
  auto cleanup = [up, readEnd, writeEnd, d] {
    (void)writeEnd->Close();
    (void)readEnd->Close();
    httputils::CloseTransport(up);
    d->cancel();
  };
  // The empty session id makes ApplyMetaToRequest attach nothing: a single two-way request has no
  // partner to be matched with.
  if (auto r = cfg_.FillStreamRequest(req, ""); !r) {
    cleanup();
    co_return Fail(r.error());
  }
  d->Start(ex, up, std::move(req), Accept2xx, "xhttp stream-one bad status");
  if (!co_await d->Wait()) {
    auto err = co_await StoredError(d->reader);
    cleanup();
    co_return Fail(err);
  }
  co_return netio::ConnPtr(std::make_shared<Conn>(SinkOf(writeEnd), d->reader, cleanup, d->addr));
}

netio::Task<Result<netio::ConnPtr>> Client::DialStreamUp(Context dialCtx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [up, down] = getTransport();
  auto d = std::make_shared<Dialing>(ctx_, dialCtx);
  // The same id goes into the download and the upload, which is what ties the two requests
  // together.
  const std::string session = generate_session_id_();
  auto [writeEnd, readEnd] = deadline::Pipe();
  auto cleanup = [up, down, readEnd, writeEnd, d] {
    (void)writeEnd->Close();
    (void)readEnd->Close();
    httputils::CloseTransport(down);
    httputils::CloseTransport(up);
    d->cancel();
  };
  // The download goes first, and the upload is not built until it has a connection. It uses the
  // download configuration's host, path and headers where there is one.
  Request get = NewRequest(DownloadCfg(), "GET");
  if (auto r = DownloadCfg().FillStreamRequest(get, session); !r) {
    cleanup();
    co_return Fail(r.error());
  }
  d->Start(ex, down, std::move(get), Accept200, "xhttp stream-up download bad status");
  if (!co_await d->Wait()) {
    auto err = co_await StoredError(d->reader);
    cleanup();
    co_return Fail(err);
  }
  Request upload = NewRequest(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
  upload.BodyStream = readEnd;
  // The download is already running here, so cleanup must cancel it as well as close the pipe.
  if (auto r = cfg_.FillStreamRequest(upload, session); !r) {
    cleanup();
    co_return Fail(r.error());
  }
  boost::asio::co_spawn(
      ex,
      [up, upload = std::move(upload), readEnd, ctx = d->ctx]() mutable -> netio::Task<void> {
        // The upload runs under the connection's context, so d->cancel() in cleanup reaches it
        // too.
        auto resp = co_await up->RoundTrip({ctx, nullptr}, std::move(upload));
        if (!resp) {
          (void)readEnd->Close();
          co_return;
        }
        co_await DrainAndClose(resp->Body);
        // Either way the upload is over: later writes fail.
        (void)readEnd->Close();
      },
      boost::asio::detached);
  co_return netio::ConnPtr(std::make_shared<Conn>(SinkOf(writeEnd), d->reader, cleanup, d->addr));
}

netio::Task<Result<netio::ConnPtr>> Client::DialPacketUp(Context dialCtx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [up, down] = getTransport();
  auto d = std::make_shared<Dialing>(ctx_, dialCtx);
  const std::string session = generate_session_id_();
  // The post size is drawn once for the whole connection, while the interval is handed over as a
  // range. The writer hangs on the client's context, not on d->ctx, so d->cancel() does not reach
  // it and it has to be closed separately.
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, sc_max_each_post_bytes_.Rand(), sc_min_posts_interval_ms_,
                                                 session, up, ex);
  // Used only when the dial fails; a finished connection gets the narrower hook below.
  auto cleanup = [writer, down, d] {
    (void)writer->Close();
    httputils::CloseTransport(down);
    d->cancel();
  };
  Request get = NewRequest(DownloadCfg(), "GET");
  if (auto r = DownloadCfg().FillStreamRequest(get, session); !r) {
    cleanup();
    co_return Fail(r.error());
  }
  d->Start(ex, down, std::move(get), Accept200, "xhttp packet-up download bad status");
  if (!co_await d->Wait()) {
    auto err = co_await StoredError(d->reader);
    cleanup();
    co_return Fail(err);
  }
  // The writer is closed by the connection's Close (before the reader), not by the hook.
  auto hook = [down, d] {
    httputils::CloseTransport(down);
    d->cancel();
  };
  co_return netio::ConnPtr(std::make_shared<Conn>(writer, d->reader, hook, d->addr));
}

}  // namespace zelk::xhttp
