/*
 * Keeps one QUIC connection for a proxy and opens a stream on it for each proxied connection or
 * UDP association. Both entry points go through GetConn, which reuses the live connection or dials
 * a new one on its own strand, then starts the optional rate negotiation as a detached task. Work
 * on the connection itself is sent to that strand. The mutex mu_ guards the current connection and
 * the closed flag for short sections, while the async lock dialing_ is held across the whole dial.
 */
#include "kernel/transport/shadowquic/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::shadowquic {
namespace {

namespace asio = boost::asio;
namespace types = tuic::types;

// Covers writing the request and reading the answer; the clock starts only once the stream is
// open.
constexpr auto kNegotiationTime = std::chrono::seconds(10);

// Takes the shared pointer by value, so the coroutine frame keeps the connection alive while it
// waits.
netio::Task<Result<std::shared_ptr<quic::Stream>>> OpenOn(std::shared_ptr<quic::Connection> c) {
  co_return co_await c->OpenStream(true);
}

// Bounds an awaited step by the context: the stream or connection it waits on is closed when
// the context ends first.
netio::Task<Result<std::shared_ptr<quic::Stream>>> OpenWithin(Context ctx, const QuicLive& live) {
  auto opened = co_await types::OnStrand(live.strand, OpenOn(live.conn));
  // When the context has ended, its error replaces the stream error, which would only be a
  // consequence.
  if (!opened) {
    if (auto err = ctx.Err()) co_return Fail(*err);
  }
  co_return opened;
}

// Any failure here just returns or falls through to the cleanup, leaving the controller that
// GetConn posted in charge.
netio::Task<void> Negotiate(std::shared_ptr<ConnState> state, ClientOption option) {
  const QuicLive live = state->Live();
  auto s = co_await types::OnStrand(live.strand, OpenOn(live.conn));
  if (!s) co_return;
  auto conn = NewStreamConn(live, std::move(*s));
  const auto deadline = Clock::now() + kNegotiationTime;
  (void)conn->SetDeadline(deadline);
  // The stream wrapper's deadline does not wake a read already waiting: a timer closes it.
  auto timer = std::make_shared<asio::steady_timer>(live.strand, kNegotiationTime);
  // The handler owns conn until it fires or is cancelled; cancellation sets ec, so only a real
  // expiry closes the stream.
  timer->async_wait([conn](const boost::system::error_code& ec) {
    if (!ec) (void)conn->Close();
  });
  const Bytes request = EncodeBrutalRequest(option.ReceiveBPS);
  if (auto w = co_await conn->Write(request); w) {
    if (auto answer = co_await ReadBrutalFrame(*conn); answer) {
      const uint64_t rate = NegotiatedSendRate(option.SendBPS, *answer);
      // The controller is swapped on the strand, and the values are captured by copy because this
      // coroutine may finish first.
      asio::post(live.strand, [live, rate, bbr = answer->ServerChoseBBR(), option] {
        if (bbr || rate == 0) {
          quic::congestion::SetCongestionController(*live.conn, "bbr", option.CWND, option.BBRProfile);
        } else {
          live.conn->SetCongestionController(quic::congestion::NewBrutalSender(static_cast<int64_t>(rate)));
        }
      });
    }
  }
  timer->cancel();
  (void)conn->CloseWrite();
  (void)conn->Close();
}

}  // namespace

Error ErrNoDial() { return Error("shadowquic: dial function is nil"); }

// An upload rate of 50,000,000 against an answer of 20,000,000 gives 20,000,000, and against an
// answer of 0 gives 50,000,000. With no upload rate the result is 0 whatever the answer.
uint64_t NegotiatedSendRate(uint64_t send_bps, const BrutalFrame& answer) {
  uint64_t rate = answer.rate;
  if (rate == 0 || send_bps < rate) rate = send_bps;
  return rate;
}

Client::~Client() { (void)Close(); }

std::shared_ptr<ConnState> Client::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

netio::Task<Result<std::shared_ptr<ConnState>>> Client::GetConn(Context ctx) {
  // Later callers wait here during a dial and then find its connection below. After a failed dial
  // the next waiter dials for itself.
  co_await dialing_.Lock();
  AsyncLockGuard guard(&dialing_);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
    if (conn_ && !conn_->Done()) co_return conn_;
  }
  if (!option_.Dial) co_return Fail(ErrNoDial());
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto conn = co_await types::OnStrand(strand, option_.Dial(ctx));
  if (!conn) co_return Fail(conn.error());
  QuicLive live{*conn, strand};
  auto state = ConnState::Start(live);
  // Posted before Negotiate is started, so a negotiated controller replaces this one and not the
  // reverse.
  asio::post(strand, [live, o = option_] {
    quic::congestion::SetCongestionController(*live.conn, o.CongestionController, o.CWND, o.BBRProfile);
  });
  {
    std::lock_guard lock(mu_);
    // Close takes only mu_, so it can run while the dial is in flight; the new connection must
    // then be ended here, as nobody else holds it.
    if (closed_) {
      state->CloseWithError(0, "client closed");
      co_return Fail(ErrNetClosing());
    }
    conn_ = state;
  }
  if (option_.SendBPS != 0 || option_.ReceiveBPS != 0) types::Detach(strand, Negotiate(state, option_));
  co_return state;
}

netio::Task<Result<netio::ConnPtr>> Client::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto state = co_await GetConn(ctx);
  if (!state) co_return Fail(state.error());
  auto form = MetadataAddr(*metadata);
  if (!form) co_return Fail(form.error());
  auto stream = co_await OpenWithin(ctx, (*state)->Live());
  if (!stream) co_return Fail(stream.error());
  auto conn = NewStreamConn((*state)->Live(), std::move(*stream));
  auto request = EncodeRequest(kCommandConnect, *form);
  if (auto w = co_await conn->Write(*request); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return conn;
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx, api::MetadataPtr) {
  auto state = co_await GetConn(ctx);
  if (!state) co_return Fail(state.error());
  const QuicLive live = (*state)->Live();
  auto stream = co_await OpenWithin(ctx, live);
  if (!stream) co_return Fail(stream.error());
  auto request =
      EncodeRequest(option_.UDPOverStream ? kCommandAssociateStream : kCommandAssociateDatagram, UnspecifiedAddr());
  auto control = NewStreamConn(live, std::move(*stream));
  if (auto w = co_await control->Write(*request); !w) {
    (void)control->CloseWrite();
    co_return Fail(w.error());
  }
  // The association takes over the control stream, whose lifetime bounds the association's own.
  netio::PacketConnPtr assoc = Association::New(*state, std::move(control), option_.UDPOverStream);
  co_return assoc;
}

Result<void> Client::Close() {
  std::shared_ptr<ConnState> state;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moving the pointer out leaves conn_ null, so a second Close has nothing to end, and the
    // connection is closed outside the lock.
    state = std::move(conn_);
  }
  if (state) state->CloseWithError(0, "client closed");
  return {};
}

netio::Task<Result<std::shared_ptr<quic::Connection>>> DialEachVersion(std::vector<uint32_t> versions,
                                                                       DialVersionFunc dial) {
  Result<std::shared_ptr<quic::Connection>> last = Fail(Error("shadowquic: no QUIC version to dial with"));
  for (const uint32_t v : versions) {
    last = co_await dial(v);
    // Success stops the loop, and so does any error other than a version refusal: with two
    // versions, a timeout on the first is returned without trying the second.
    if (last || !quic::IsVersionRefused(last.error())) break;
  }
  co_return last;
}

}  // namespace zelk::shadowquic
