/*
 * Sends tunnel requests as CONNECT over HTTP/3, leaving the connection to a SharedClient that is
 * given a dial function and a time limit. Open wraps the stream it gets back in an H3Flow, which
 * serves both as the returned connection and as the source of the response status. The dial
 * function applies the configured congestion controller to each new connection before handing it
 * over.
 */
#include "kernel/transport/trusttunnel/h3_round_tripper.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/shared_client.h"

namespace zelk::trusttunnel {
namespace {

namespace asio = boost::asio;
namespace h3 = quic::http3;

constexpr auto kH3DialTime = std::chrono::seconds(30);

// One request stream as the flow's connection, with the wait for its response's status.
class H3Flow final : public hysteria2::StrandStreamConn<h3::RequestStream> {
 public:
  explicit H3Flow(h3::OpenedRequest o)
      : StrandStreamConn(std::move(o.strand), std::move(o.stream), std::move(o.local), std::move(o.remote),
                         h3::error::kRequestCancelled) {}

  // The response is read on the stream's strand and the result comes back to the caller's
  // executor. The task uses this object throughout, so the flow must outlive it.
  netio::Task<Result<int>> Status() {
    auto head = co_await asio::co_spawn(Strand(), Stream()->ReadResponse(), asio::use_awaitable);
    if (!head) co_return Fail(head.error());
    co_return head->status;
  }
};

class H3RoundTripper final : public RoundTripper {
 public:
  explicit H3RoundTripper(const ClientOptions& o) : client_(Dial(o), kH3DialTime) {}

  // The caller's context is ignored, so cancelling it does not stop the request or a dial made for
  // it.
  netio::Task<Result<Opened>> Open(Context, std::string authority, std::string user_agent, std::string auth) override {
    auto opened = co_await client_.Open(
        h3::Request{.method = "CONNECT",
                    .authority = std::move(authority),
                    .headers = {{"user-agent", std::move(user_agent)}, {"proxy-authorization", std::move(auth)}}});
    if (!opened) co_return Fail(opened.error());
    auto flow = std::make_shared<H3Flow>(std::move(*opened));
    // The status function shares ownership of the flow, so it can still be called after the caller
    // has dropped the connection pointer.
    co_return Opened{flow, [flow]() { return flow->Status(); }};
  }

  void CloseConnections() override { client_.CloseConnection(); }

 private:
  // The options' QUIC dial, then their congestion controller.
  static h3::DialConnFunc Dial(const ClientOptions& o) {
    // With no QUIC dial set, construction still succeeds and the error comes from the attempt to
    // dial.
    if (!o.DialQUIC) {
      return [](Context) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
        co_return Fail(Error("trusttunnel: HTTP/3 needs a QUIC dial"));
      };
    }
    // The needed options are captured by value because the function outlives the reference o. A
    // failed dial is passed on unchanged, without touching a congestion controller.
    return [dial = o.DialQUIC, cc = o.QUICCongestionControl, cwnd = o.QUICCwnd,
            profile = o.QUICBBRProfile](Context ctx) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
      auto conn = co_await dial(std::move(ctx));
      if (conn) quic::congestion::SetCongestionController(**conn, cc, cwnd, profile);
      co_return conn;
    };
  }

  h3::SharedClient client_;
};

}  // namespace

std::unique_ptr<RoundTripper> NewH3RoundTripper(const ClientOptions& options) {
  return std::make_unique<H3RoundTripper>(options);
}

}  // namespace zelk::trusttunnel
