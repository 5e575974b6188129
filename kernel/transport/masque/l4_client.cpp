#include "kernel/transport/masque/l4_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/hysteria2/stream_conn.h"

namespace zelk::masque {
namespace {

namespace asio = boost::asio;

// How long a dial of the shared connection may take.
constexpr auto kDialTime = std::chrono::seconds(30);

quic::http3::DialConnFunc Counted(quic::http3::DialConnFunc dial, std::shared_ptr<std::atomic<int>> dials) {
  return [dial = std::move(dial), dials = std::move(dials)](Context ctx) {
    ++*dials;
    return dial(std::move(ctx));
  };
}

}  // namespace

L4Client::L4Client(quic::http3::DialConnFunc dial, Context runCtx)
    : client_(Counted(std::move(dial), dials_), kDialTime, std::move(runCtx)) {}

netio::Task<Result<netio::ConnPtr>> L4Client::DialContext(Context, std::string, std::string address) {
  auto opened = co_await client_.Open(quic::http3::Request{.method = "CONNECT", .authority = std::move(address)});
  if (!opened) co_return Fail(opened.error());
  auto stream = std::move(opened->stream);
  auto resp = co_await asio::co_spawn(opened->strand, stream->ReadResponse(), asio::use_awaitable);
  if (!resp || resp->status < 200 || resp->status > 299) {
    // The stream is let go on its strand.
    asio::post(opened->strand, [stream = std::move(stream), refused = resp.has_value()] {
      if (refused) stream->Cancel(0x100);
    });
    if (!resp) co_return Fail(resp.error());
    co_return Failf("CONNECT rejected with status {}", resp->status);
  }
  // Its reads and writes hop to the stream's strand; deadlines are the wrapper's.
  co_return deadline::NewConn(std::make_shared<hysteria2::StrandStreamConn<quic::http3::RequestStream>>(
      opened->strand, std::move(stream), std::move(opened->local), std::move(opened->remote)));
}

}  // namespace zelk::masque
