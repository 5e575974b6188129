/*
 * Runs the client end of one OpenVPN session as coroutines that share a PacketMux and a
 * ControlChannel. New picks the control protection and starts the mux and the ACK loop. Handshake
 * must come next: it does the reset, TLS, key exchange and push, installs the first data key and
 * hands over to watchControl, which repeats the exchange for a soft reset from the server. Packets
 * are then sealed and opened under the key chosen from the state behind data_lock_, the previous
 * key staying usable for a time. Close cancels run_ctx_, which ends the ACK loop and watchControl.
 */
#include "kernel/transport/openvpn/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/timer.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/openvpn/control_crypt.h"

namespace zelk::transport::openvpn {
namespace {

using namespace std::chrono_literals;

constexpr auto kRekeyHandshakeTimeout = 30s;
// Longest time, counted from outbound_start_, that sending stays on the previous key when nothing
// has arrived under the new one.
constexpr auto kOutboundAgeLimit = 60s;
// The terminating zero is part of the message on the wire: 12 letters and the zero make the 13
// bytes.
constexpr std::array<uint8_t, 13> kPushRequest = {'P', 'U', 'S', 'H', '_', 'R', 'E', 'Q', 'U', 'E', 'S', 'T', 0};

// Raw steady_clock ticks, kept as an integer so that they fit an atomic. SinceSend and
// SinceReceive read a difference of two stamps as nanoseconds, so they rely on a clock that ticks
// in nanoseconds.
int64_t Stamp() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Sleeps for d; false when ctx ends first.
Task<bool> SleepFor(Context ctx, Duration d) {
  // Both callbacks hold the waker by value, so one that runs after the coroutine has resumed still
  // finds it alive. The value passed to Wake tells which of them ended the wait.
  auto w = notify::Waker::Make();
  auto timer = AfterFunc(d, [w] { w->Wake(0); });
  auto stop = ctx.AfterFunc([w] { w->Wake(1); });
  const int i = co_await w->Wait();
  timer.Stop();
  (void)stop();
  co_return i == 0;
}

// Waits for the signal; 0 when it fired, 1 when ctx or the session ended.
Task<int> WaitSignal(std::shared_ptr<notify::Signal> s, Context ctx, Context session) {
  auto w = notify::Waker::Make();
  s->Subscribe(w, 0);
  auto stop = ctx.AfterFunc([w] { w->Wake(1); });
  auto stopSession = session.AfterFunc([w] { w->Wake(1); });
  const int i = co_await w->Wait();
  (void)stop();
  (void)stopSession();
  // The signal can outlive this wait, so the waker is taken off it when a context ended the wait.
  s->Unsubscribe(w.get());
  co_return i;
}

// Clears the control channel's deadline when the scope ends.
struct ControlDeadlineReset {
  ControlChannel& control;
  // Running in the destructor covers the early error returns as well, so a failed step leaves no
  // old deadline on the control channel.
  ~ControlDeadlineReset() { control.SetDeadline({}); }
};

// Prefers the recorded cause over the plain context error, and falls back to ErrCanceled when the
// context has neither.
Error Cause(const Context& ctx) { return ctx.Cause().value_or(ctx.Err().value_or(ErrCanceled())); }

// Depth-first search through the wrapped causes, so an error is recognised however deeply it was
// wrapped.
bool Matches(const Error& e, const Error& target) {
  if (e == target) return true;
  for (const auto& c : e.Causes())
    if (c && Matches(*c, target)) return true;
  return false;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> config, PacketIOPtr link,
                                            boost::asio::any_io_executor ex) {
  if (!config) return Fail(Error("nil openvpn client config"));
  if (!link) return Fail(Error("nil openvpn packet io"));
  std::shared_ptr<ControlCryptor> crypt;
  // The first protection configured wins, in the order tls-crypt-v2, tls-crypt, tls-auth. One v2
  // field alone is enough to enter this branch, so a half-filled v2 pair goes to TLSCryptV2::New
  // instead of falling through to TLSCryptKey. With no key at all crypt stays null.
  if (!config->TLSCryptV2Key.empty() || !config->TLSCryptV2WrappedKey.empty()) {
    auto c = TLSCryptV2::New(config->TLSCryptV2Key, config->TLSCryptV2WrappedKey);
    if (!c) return Fail(std::move(c.error()));
    crypt = *c;
  } else if (!config->TLSCryptKey.empty()) {
    auto c = TLSCrypt::New(config->TLSCryptKey, true);
    if (!c) return Fail(std::move(c.error()));
    crypt = *c;
  } else if (!config->TLSAuthKey.empty()) {
    auto c = TLSAuth::New(config->TLSAuthKey, config->KeyDirection, config->Auth);
    if (!c) return Fail(std::move(c.error()));
    crypt = *c;
  }
  // This random id names our side of the session and later goes into the data key derivation, so
  // New fails rather than go on without random bytes.
  SessionID local{};
  if (RAND_bytes(local.data(), static_cast<int>(local.size())) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  std::shared_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  c->ex_ = ex;
  auto [run, cancel] = WithCancel(Context::Background());
  c->run_ctx_ = run;
  c->cancel_.emplace(std::move(cancel));
  c->mux_ = PacketMux::New(std::move(link));
  // Captures the mux alone, so this coroutine does not keep the Client alive; Close ends it by
  // closing the mux.
  boost::asio::co_spawn(
      ex, [mux = c->mux_]() -> Task<void> { co_await mux->Run(); }, boost::asio::detached);
  c->control_ = std::make_shared<ControlChannel>(c->mux_, std::move(crypt), local);
  c->auth_user_ = std::string(utils::TrimSpace(c->config_->Username));
  c->auth_pass_ = c->config_->Password;
  // Both stamps start at creation, so the idle times count from here and not from the clock's
  // epoch.
  c->last_send_ = c->last_receive_ = Stamp();
  // Started last because it uses control_ and run_ctx_ at once. It holds a strong reference, so
  // dropping the outside pointers does not end a running session: the owner has to call Close.
  boost::asio::co_spawn(ex, flushAcks(c), boost::asio::detached);
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  // The context is cancelled before the mux closes, so a loop whose read or write fails because of
  // the closing already sees run_ctx_ done and does not report that failure as a session error.
  if (cancel_) (*cancel_)();
  if (mux_) mux_->closeWithErrorMode(ErrNetClosing(), false);
}

Task<void> Client::flushAcks(std::shared_ptr<Client> self) {
  // Holds the session only while it runs: Close ends the wait.
  while (co_await self->control_->WaitAck(self->run_ctx_)) {
    // One wake-up may stand for several queued ACKs, so it sends until none is pending before
    // waiting again.
    while (self->control_->PendingACKs() > 0) {
      auto r = co_await self->control_->SendAck(self->run_ctx_);
      if (!r) {
        if (!self->run_ctx_.Done()) self->failControl(Errorf("send openvpn control ACK: {}", r.error()));
        co_return;
      }
    }
  }
}

void Client::failControl(Error e) {
  {
    std::lock_guard l(err_mu_);
    // The first error wins, and nothing is recorded once the session is ending. This has to happen
    // before Close, which makes run_ctx_ done; readError later adds the stored reason to what a
    // reader gets.
    if (!last_rekey_err_ && !run_ctx_.Done()) last_rekey_err_ = std::move(e);
  }
  Close();
}

std::optional<Error> Client::LastRekeyError() const {
  std::lock_guard l(err_mu_);
  return last_rekey_err_;
}

std::chrono::nanoseconds Client::SinceSend() const { return std::chrono::nanoseconds(Stamp() - last_send_.load()); }
std::chrono::nanoseconds Client::SinceReceive() const {
  return std::chrono::nanoseconds(Stamp() - last_receive_.load());
}

std::optional<Error> Client::controlOperationError(const Context& ctx) const {
  // The context's cause comes first, as it can hold the specific reason a retransmission failed; a
  // closed mux is reported only while the context is still live.
  if (ctx.Done()) return Cause(ctx);
  if (mux_->Closed()) return Errorf("openvpn transport terminated: {}", mux_->terminalError());
  return std::nullopt;
}

std::function<void()> Client::retransmitControl(Context ctx, std::shared_ptr<CancelCauseFunc> fail) {
  // rctx is a child of ctx, so the loop ends with the caller's context or through the returned
  // function. That function cancels with ErrRetransmitterStopped, which lets the loop tell a
  // normal stop from a failure.
  auto [rctx, rcancel] = WithCancelCause(ctx);
  auto stop = std::make_shared<CancelCauseFunc>(std::move(rcancel));
  auto self = shared_from_this();
  boost::asio::co_spawn(
      ex_,
      [self, rctx, fail]() -> Task<void> {
        while (co_await SleepFor(rctx, 1s)) {
          auto r = co_await self->control_->RetransmitPending(rctx);
          if (r) continue;
          // A failure while rctx is live is real and cancels the caller's exchange with its
          // reason. If the resend was merely cut short by the stop function, it counts only when
          // the transport has closed as well.
          if (!rctx.Done()) {
            (*fail)(Errorf("retransmit openvpn control packet: {}", r.error()));
          } else if (auto cause = rctx.Cause(); cause && *cause == ErrRetransmitterStopped()) {
            if (self->mux_->Closed())
              (*fail)(Errorf("retransmit openvpn control packet: {}", self->mux_->terminalError()));
          }
          co_return;
        }
      },
      boost::asio::detached);
  return [stop] { (*stop)(ErrRetransmitterStopped()); };
}

Task<Result<void>> Client::waitServerReset(Context ctx) {
  // Over UDP the reset itself may be lost, so each read lasts one second and a silent second
  // resends it: an answer after 3.5 s comes after three retransmits. Other transports just wait on
  // ctx.
  const bool udp = config_->Proto == "udp";
  for (int retransmits = 0;;) {
    Result<ReceivedControl> r;
    if (udp) {
      auto [rctx, cancel] = WithTimeout(ctx, 1s);
      r = co_await control_->Read(rctx);
      // Only the one-second timer leads to a resend. If ctx itself has ended, or the read failed
      // for another reason, control falls through to the error return.
      if (!r && rctx.Done() && !ctx.Done()) {
        if (auto rt = co_await control_->RetransmitPending(ctx); !rt)
          co_return Failf("retransmit hard reset: {}", rt.error());
        ++retransmits;
        continue;
      }
    } else {
      r = co_await control_->Read(ctx);
    }
    if (!r) co_return Failf("read hard reset response after {} retransmits: {}", retransmits, r.error());
    if (r->packet.opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1)
      co_return Fail(Error("openvpn server replied with unsupported key method 1 reset"));
    // A packet with another opcode is ignored and the loop reads on.
    if (r->packet.opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2) co_return Result<void>{};
  }
}

Task<Result<PushReply>> Client::Handshake(Context ctx) {
  if (auto r = co_await control_->SendReset(ctx); !r) co_return Failf("send hard reset: {}", r.error());
  if (auto r = co_await waitServerReset(ctx); !r) co_return Fail(std::move(r.error()));
  // A context of its own lets the retransmitter abort the TLS and push steps and leave its reason
  // as the cause.
  auto [hctx, hcancelRaw] = WithCancelCause(ctx);
  auto hcancel = std::make_shared<CancelCauseFunc>(std::move(hcancelRaw));
  std::function<void()> stopRetransmit = [] {};
  if (config_->Proto == "udp") stopRetransmit = retransmitControl(hctx, hcancel);
  auto epoch = co_await startTLSEpoch(hctx);
  Result<PushReply> reply = epoch ? co_await doKeyExchange(hctx) : Result<PushReply>(Fail(std::move(epoch.error())));
  // Stopped on success and failure alike, before the outcome is judged; otherwise the loop would
  // go on resending and hold the session.
  stopRetransmit();
  if (!reply) {
    // The step that failed often reports just a cancelled context, so the cause recorded in hctx
    // replaces its error. A bare ErrCanceled while the caller's ctx is live says nothing, and then
    // the step's own error is returned.
    if (auto cause = hctx.Cause(); cause && !(*cause == ErrCanceled() && !ctx.Done())) co_return Fail(*cause);
    co_return reply;
  }
  // A complete reply still fails if the retransmitter cancelled hctx or the transport closed in
  // the meantime.
  if (auto e = controlOperationError(hctx)) co_return Fail(*e);
  // An AUTH_PENDING notice may have put a deadline on the control channel, which must not cut off
  // the waits of watchControl.
  control_->SetDeadline({});
  (*hcancel)();
  // Started only now, because it reads the same control channel and TLS stream as the steps above
  // and would take their messages.
  boost::asio::co_spawn(ex_, watchControl(shared_from_this()), boost::asio::detached);
  co_return reply;
}

Task<Result<void>> Client::startTLSEpoch(Context ctx) {
  // The previous TLS session and its unread plaintext go first: bytes left from it must not be
  // parsed as the start of the new session's key record.
  tls_.reset();
  control_established_at_ = {};
  leftover_tls_.clear();
  auto tls = TLSStream::New(*config_, control_);
  if (!tls) co_return Fail(std::move(tls.error()));
  tls_ = std::move(*tls);
  if (auto r = co_await tls_->Handshake(ctx); !r) co_return r;
  // Control packets that arrived during the TLS handshake may still sit in the queue; they are fed
  // in now so that the next TLS read finds them.
  consumeQueuedControl();
  co_return Result<void>{};
}

void Client::consumeQueuedControl() {
  // ReadAll empties the queue, so whatever fails this test is dropped, as are payloads that come
  // while there is no TLS stream.
  for (const auto& p : control_->ReadAll())
    if (p.opcode == Opcode::P_CONTROL_V1 && !p.payload.empty() && tls_) tls_->Feed(p.payload);
}

Task<Result<void>> Client::readMoreTLS(Context ctx, Bytes& buf, std::optional<Error>& readErr) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto more = co_await tls_->Read(ctx);
  if (!more) {
    // A read failure is handed over through readErr with a successful result, so the caller
    // examines its buffer once more and then reports the failure in its own words. An ended ctx or
    // a failed append is returned directly.
    readErr = std::move(more.error());
    co_return Result<void>{};
  }
  co_return appendTLSControl(buf, *more);
}

Task<Result<KeyMethod2Record>> Client::readServerKeyMethod(Context ctx) {
  Bytes buf = std::move(leftover_tls_);
  leftover_tls_.clear();
  std::optional<Error> readErr;
  for (;;) {
    auto parsed = ParseServerKeyMethod2RecordConsumed(buf);
    if (parsed) {
      // The second value is the number of bytes the record used. What follows it belongs to the
      // next message: with 300 bytes read and a record of 260, 40 stay for readPushReply.
      leftover_tls_.assign(buf.begin() + static_cast<long>(parsed->second), buf.end());
      co_return std::move(parsed->first);
    }
    // Only a record that is still short keeps the loop going; a malformed one fails at once
    // instead of waiting for more bytes.
    if (!NeedsMoreKM2Bytes(parsed.error())) co_return Fail(std::move(parsed.error()));
    if (readErr) co_return Failf("read key method 2 server record: {}", *readErr);
    if (auto a = co_await readMoreTLS(ctx, buf, readErr); !a) co_return Fail(std::move(a.error()));
  }
}

Task<Result<PushReply>> Client::readPushReply(Context ctx) {
  Bytes buf = std::move(leftover_tls_);
  leftover_tls_.clear();
  if (buf.size() > kTLSControlLimit) co_return Failf("openvpn TLS control buffer exceeds {} bytes", kTLSControlLimit);
  Clock::time_point continuation{};
  std::optional<Error> readErr;
  for (;;) {
    // Looked at before takePushReply, which drops messages that are not a push reply, so an error
    // from the server is not lost among them.
    if (auto e = controlMessageError(buf)) co_return Fail(*e);
    auto taken = takePushReply(buf);
    if (taken.complete) {
      leftover_tls_ = std::move(taken.rest);
      // Parts collected in earlier rounds are joined with the last one, and push_pending_ is
      // emptied so that a later push starts afresh.
      auto result = mergePushReply(push_pending_, std::move(taken.reply));
      push_pending_.reset();
      applyAuthPendingTimeout(result);
      co_return std::move(*result);
    }
    buf = std::move(taken.rest);  // messages other than a push reply are done with
    if (taken.reply) {
      // The value 2 marks a part that more parts follow.
      const bool continued = taken.reply->PushContinuation == 2;
      applyAuthPendingTimeout(taken.reply);
      push_pending_ = mergePushReply(push_pending_, std::move(taken.reply));
      // Set at the first continued part only, so a server that keeps sending parts cannot push the
      // limit further out.
      if (continued && continuation == Clock::time_point{}) continuation = rekeyWaitDeadline(Clock::now());
    }
    if (readErr) co_return Failf("read push reply: {}", *readErr);
    // Only a continued reply or a pending authentication bounds the wait; otherwise ctx does.
    Clock::time_point until = continuation;
    // The earlier of the two limits applies: with a continuation limit 30 s away and a pending
    // authentication 20 s away, the read ends after 20 s.
    if (auto pending = authPendingDeadline();
        pending != Clock::time_point{} && (until == Clock::time_point{} || pending < until))
      until = pending;
    if (until != Clock::time_point{}) tls_->SetDeadline(until);
    if (auto a = co_await readMoreTLS(ctx, buf, readErr); !a) co_return Fail(std::move(a.error()));
  }
}

void Client::applyAuthPendingTimeout(std::optional<PushReply>& reply) {
  if (!reply || !reply->CarriesAuthPending()) return;
  // Turns the notice's timeout into a point in time counted from the end of the key exchange,
  // which is why doKeyExchange sets control_established_at_ before it reads any push.
  anchorAuthPendingDeadline(reply, control_established_at_);
  const uint8_t id = control_->KeyID();
  {
    std::unique_lock l(data_lock_);
    // If the control channel already uses the id of a key that is not installed, the deadline is
    // parked under that id, and installDataChannel takes it over when the ids match.
    if (data_ && data_->KeyID() == id) {
      deferred_until_ = reply->authPendingUntil;
    } else {
      pending_deferred_key_id_ = id;
      pending_deferred_until_ = reply->authPendingUntil;
      pending_deferred_set_ = true;
    }
  }
  control_->SetDeadline(reply->authPendingUntil);
}

Clock::time_point Client::authPendingDeadline() const {
  const uint8_t id = control_->KeyID();
  std::shared_lock l(data_lock_);
  // The parked record comes first because it belongs to the exchange in progress. While key 2 is
  // being negotiated and key 1 is installed, only a record for id 2 counts and key 1's deadline is
  // ignored.
  if (pending_deferred_set_ && pending_deferred_key_id_ == id) return pending_deferred_until_;
  if (data_ && data_->KeyID() == id) return deferred_until_;
  return {};
}

Clock::time_point Client::rekeyWaitDeadline(Clock::time_point t) const {
  const auto wait = t + kRekeyHandshakeTimeout;
  std::shared_lock l(data_lock_);
  // The later of the two: if the old key has 50 s left the wait is 50 s, and if it has 10 s left
  // it is still 30 s. A time that is not set compares as the smallest and leaves 30 s.
  return pending_retiring_expiry_ > wait ? pending_retiring_expiry_ : wait;
}

// After a renegotiation the server may push again on its own (a new token, peer id or
// cipher), possibly in parts: they are merged into the reply in force, which keeps what the
// first push gave.
Task<Result<void>> Client::consumeRekeyPush(Context ctx) {
  ControlDeadlineReset clear{*control_};
  PushReply peer;
  // The empty reply merged here carries the present peer id, so the merge cannot bring in a
  // different one.
  peer.PeerID = push_ ? push_->PeerID : 0xFFFFFF;
  auto base = mergePushReply(push_, std::move(peer));
  bool complete = false;
  if (auto e = controlMessageError(leftover_tls_)) co_return Fail(*e);
  // Plaintext left from the key exchange is parsed first; the TLS stream is read only if that did
  // not complete a reply.
  auto taken = takePushReply(leftover_tls_);
  leftover_tls_ = std::move(taken.rest);
  if (taken.reply) {
    const bool continued = taken.reply->PushContinuation == 2;
    applyAuthPendingTimeout(taken.reply);
    push_pending_ = mergePushReply(push_pending_, std::move(taken.reply));
    if (continued) push_continuation_pending_ = true;
  }
  if (taken.complete) {
    push_continuation_pending_ = false;
    complete = true;
  }
  if (auto e = controlMessageError(leftover_tls_)) co_return Fail(*e);
  if (!complete && tls_) {
    const auto wait = rekeyWaitDeadline(Clock::now());
    auto read = co_await readTokenPushReply(
        ctx, *tls_, std::move(leftover_tls_),
        {push_continuation_pending_ ? wait : Clock::time_point{}, control_established_at_, wait});
    leftover_tls_.clear();
    if (!read) co_return Fail(std::move(read.error()));
    leftover_tls_ = std::move(read->rest);
    if (read->reply) {
      const bool fromPush = read->reply->HasPushReply, continued = read->reply->PushContinuation == 2;
      applyAuthPendingTimeout(read->reply);
      push_pending_ = mergePushReply(push_pending_, std::move(read->reply));
      // An AUTH_PENDING notice alone neither completes a reply nor changes whether more parts are
      // expected.
      if (fromPush) {
        complete = !continued;
        push_continuation_pending_ = continued;
      }
    }
    if (push_continuation_pending_) co_return Fail(Error("openvpn continued push reply incomplete"));
  }
  if (!complete && push_pending_ && !push_pending_->HasPushReply) push_pending_.reset();  // auth-pending notices only
  if (complete && push_pending_) {
    base = mergePushReply(base, std::move(push_pending_));
    push_pending_.reset();
  }
  // Reached only when all steps succeeded, so an error above leaves the reply in force as it was.
  // Without a new push, base is the old reply again.
  push_ = std::move(base);
  if (auto [user, token, ok] = push_->AuthToken(); ok) {
    // The token takes the place of the password in the key method record of the next
    // renegotiation; the user name changes only if the server sent one.
    auth_pass_ = token;
    if (!user.empty()) auth_user_ = user;
  }
  co_return Result<void>{};
}

Task<Result<void>> Client::consumeParkedRekeyPush() {
  consumeQueuedControl();
  if (push_) co_return co_await consumeRekeyPush(run_ctx_);
  control_->SetDeadline({});
  co_return Result<void>{};
}

Task<Result<PushReply>> Client::doKeyExchange(Context ctx) {
  const ClientConfig& c = *config_;
  // The first configured data cipher is what the client announces. The cipher really used is
  // negotiated in build, after the server's push.
  const std::string cipher = c.DataCiphers.empty() ? c.Cipher : normalizeCipher(c.DataCiphers.front());
  auto record = NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, cipher, c.Auth, c.CompLZO),
                                          InstallScriptPeerInfo(cipher, c.DataCiphers, c.CompLZO, c.PeerInfo),
                                          auth_user_, auth_pass_);
  if (!record) co_return Fail(std::move(record.error()));
  if (auto w = co_await tls_->Write(ctx, record->MarshalClient()); !w)
    co_return Failf("write key method 2 client record: {}", w.error());
  auto server = co_await readServerKeyMethod(ctx);
  if (!server) co_return Fail(std::move(server.error()));
  KeySource2 sources{record->Sources.Client, server->Sources.Server};
  auto keys = DeriveClientKeyMaterial(sources, control_->LocalSessionID(), control_->RemoteSessionID(), 32);
  if (!keys) co_return Failf("derive data channel keys: {}", keys.error());
  // Must be set before any push is read, since AUTH_PENDING timeouts are counted from it.
  control_established_at_ = Clock::now();
  // A reply already in force marks a renegotiation, which sends no push request and does not need
  // an address in what the server pushes.
  const bool rekey = push_.has_value();
  if (!rekey) {
    if (auto w = co_await tls_->Write(ctx, kPushRequest); !w) co_return Failf("write push request: {}", w.error());
    auto reply = co_await readPushReply(ctx);
    if (!reply) co_return Fail(std::move(reply.error()));
    if (reply->Prefixes.empty()) co_return Fail(Error("openvpn push reply missing ifconfig address"));
    push_ = std::move(*reply);
  }
  // Reads push_ at the time of the call, so the second call below picks up a changed peer id or
  // cipher.
  auto build = [&]() -> Result<DataPtr> {
    auto negotiated = c.NegotiateCipher(push_->DataCiphers, push_->Cipher);
    if (!negotiated) return Failf("negotiate data cipher: {}", negotiated.error());
    negotiated_cipher_ = *negotiated;
    // Works on a copy cut to the cipher's key length, because the keys are derived before a first
    // push settles the cipher: a 16-byte cipher keeps the first 16 bytes. The uncut keys stay for
    // a second build with a longer key.
    KeyMaterial k = *keys;
    const size_t L = CipherKeyLength(*negotiated);
    k.SendCipherKey.resize(L);
    k.RecvCipherKey.resize(L);
    return DataChannel::New(k, *negotiated, c.Auth, push_->PeerID, control_->KeyID());
  };
  auto channel = build();
  if (!channel) co_return Fail(std::move(channel.error()));
  // The server sends under the new key as soon as its side is done: the key goes in before
  // the wait for a push of the renegotiation, which would otherwise drop those packets.
  installDataChannel(*channel);
  if (rekey) {
    // Saved beforehand, as consumeRekeyPush replaces push_ and the comparison needs the values the
    // installed channel was built with. If negotiation then fails, the cipher counts as unchanged.
    const uint32_t peer = push_->PeerID;
    const std::string cipher = negotiated_cipher_;
    if (auto r = co_await consumeRekeyPush(ctx); !r) co_return Failf("consume rekey push: {}", r.error());
    if (push_->PeerID != peer || c.NegotiateCipher(push_->DataCiphers, push_->Cipher).value_or(cipher) != cipher) {
      auto again = build();
      if (!again) co_return Fail(std::move(again.error()));
      std::unique_lock l(data_lock_);
      // The rebuilt channel takes the place of the one just installed, under the same key id.
      // Calling installDataChannel again would turn that one into the retiring key and lose the
      // real previous key. This test must come before data_ changes, and it leaves sending on the
      // old key if that is still in use.
      if (outbound_key_ == data_) outbound_key_ = *again;
      data_by_key_[(*again)->KeyID()] = *again;
      data_ = *again;
    }
  } else if (auto [user, token, ok] = push_->AuthToken(); ok) {
    auth_pass_ = token;
    if (!user.empty()) auth_user_ = user;
  }
  last_send_ = last_receive_ = Stamp();
  co_return *push_;
}

void Client::installDataChannel(DataPtr channel) {
  std::unique_lock l(data_lock_);
  DataPtr old = data_;
  const auto now = Clock::now();
  retiring_ = old;
  data_ = channel;
  // Receiving accepts the new key at once, but sending stays on the old one until switchLocked
  // allows the change, since the server may not be ready for the new key yet.
  outbound_key_ = old ? old : channel;
  // The age counts from the arrival of the soft reset, not from the installation: with a reset at
  // 0 s and the key installed at 5 s, sending moves after 60 s, not 65 s.
  outbound_start_ = old && pending_outbound_start_ != Clock::time_point{} ? pending_outbound_start_ : now;
  pending_outbound_start_ = {};
  deferred_until_ = {};
  const uint8_t id = channel->KeyID();
  if (pending_deferred_set_ && pending_deferred_key_id_ == id) deferred_until_ = pending_deferred_until_;
  pending_deferred_set_ = false;
  pending_deferred_until_ = {};
  pending_deferred_key_id_ = 0;
  // Only the previous and the new key keep a slot. After ids 1 and 2 are set, a packet under id 0
  // is refused as unknown. If both have the same id, the new key takes the slot.
  std::array<DataPtr, 8> keys{};
  if (old && old->KeyID() != id) keys[old->KeyID()] = old;
  keys[id] = channel;
  data_by_key_ = keys;
  if (old) {
    // Normally the deadline fixed when the reset arrived, so a slow exchange does not lengthen the
    // old key's life.
    retiring_expiry_ = pending_retiring_expiry_ != Clock::time_point{}
                           ? pending_retiring_expiry_
                           : now + std::chrono::duration_cast<Clock::duration>(config_->Window());
  } else {
    retiring_expiry_ = {};
  }
  // Clearing this ends the stall in sealDataPacket and decryptDataPacket. Closing the signal wakes
  // the waiting senders, who hold their own copy, and a fresh one is ready for the next stall.
  pending_retiring_expiry_ = {};
  data_changed_->Close();
  data_changed_ = notify::Signal::Make();
}

bool Client::switchLocked(Clock::time_point now) const {
  // The caller holds data_lock_, shared or exclusive, and has made sure that data_ is set. Sending
  // may leave the old key once the server has sent something under the new one, once the age limit
  // has passed, or once the old key has expired.
  if (data_->PeerActive()) return true;
  if (now - outbound_start_ > kOutboundAgeLimit) return true;
  return outbound_key_ == retiring_ && retiring_expiry_ != Clock::time_point{} && now > retiring_expiry_;
}

Task<Result<void>> Client::WriteIPPacket(Context ctx, std::span<const uint8_t> packet) {
  return writeDataPacket(std::move(ctx), packet, true);
}
Task<Result<void>> Client::WritePing(Context ctx) { return writeDataPacket(std::move(ctx), kPingPayload, false); }

Task<Result<void>> Client::writeDataPacket(Context ctx, std::span<const uint8_t> payload, bool ip) {
  auto sealed = co_await sealDataPacket(ctx, payload, ip);
  if (!sealed) co_return Fail(std::move(sealed.error()));
  auto w = co_await mux_->WriteDataPacket(std::move(ctx), std::move(*sealed));
  if (!w) {
    // A packet the link dropped counts as success for the caller, but last_send_ stays, because
    // nothing went out.
    if (IsPacketDropped(w.error())) co_return Result<void>{};
    co_return w;
  }
  last_send_ = Stamp();
  co_return Result<void>{};
}

Task<Result<void>> Client::WriteIPPackets(Context ctx, std::span<const std::span<const uint8_t>> packets) {
  std::vector<Bytes> sealed;
  sealed.reserve(packets.size());
  // All packets are sealed before the first one is written, so a failure here sends none of them.
  for (const auto& p : packets) {
    auto s = co_await sealDataPacket(ctx, p, true);
    if (!s) co_return Fail(std::move(s.error()));
    sealed.push_back(std::move(*s));
  }
  if (sealed.empty()) co_return Result<void>{};
  auto w = co_await mux_->WriteDataPackets(std::move(ctx), std::move(sealed));
  if (!w) {
    if (IsPacketDropped(w.error())) co_return Result<void>{};
    co_return w;
  }
  last_send_ = Stamp();
  co_return Result<void>{};
}

Task<Result<Bytes>> Client::sealDataPacket(Context ctx, std::span<const uint8_t> payload, bool ip) {
  Bytes framed;
  if (ip && config_->CompLZO == "yes") {
    framed.reserve(payload.size() + 1);
    framed.push_back(0xFA);
    framed.insert(framed.end(), payload.begin(), payload.end());
    // Now points into framed, which lives in the coroutine until the encryption is done. Pings
    // skip this step.
    payload = framed;
  }
  Result<Bytes> sealed;
  for (;;) {
    std::shared_ptr<notify::Signal> changed;
    {
      // The inner block ends the lock before the wait below: a thread lock must not be held across
      // co_await, and installDataChannel needs it to end the stall.
      std::shared_lock l(data_lock_);
      if (!data_) co_return Fail(Error("openvpn data channel is not ready"));
      const auto now = Clock::now();
      // The old key's time is over and the new key is not installed, so there is no key to send
      // with; the signal is taken under the lock, so it is the one the next installation closes.
      if (pending_retiring_expiry_ != Clock::time_point{} && now > pending_retiring_expiry_) {
        changed = data_changed_;
      } else {
        DataPtr candidate = outbound_key_ ? outbound_key_ : data_;
        if (candidate != data_ && switchLocked(now)) {
          // A shared lock cannot be upgraded. Another sender may make the switch between the two
          // locks, so the condition is tested again, and the loop then chooses the key afresh.
          l.unlock();
          std::unique_lock w(data_lock_);
          if (outbound_key_ && outbound_key_ != data_ && switchLocked(Clock::now())) {
            outbound_key_ = data_;
            outbound_start_ = Clock::now();
          }
          continue;
        }
        if (data_by_key_[candidate->KeyID()] != candidate) {
          // The previous key shares the new key's id: send with the new one.
          candidate = data_;
        }
        sealed = candidate->Encrypt(payload);
        if (!sealed) co_return Fail(std::move(sealed.error()));
        break;
      }
    }
    const int i = co_await WaitSignal(changed, ctx, run_ctx_);
    // WaitSignal gives 1 for either context, so the session is tested first and its end is
    // reported as a closed connection rather than as the caller's cancellation.
    if (run_ctx_.Done()) co_return Fail(ErrNetClosing());
    if (i != 0) co_return Fail(Cause(ctx));
  }
  co_return std::move(*sealed);
}

Result<Bytes> Client::decryptDataPacket(std::span<uint8_t> packet) {
  if (packet.empty()) return Fail(Error("empty openvpn data packet"));
  std::shared_lock l(data_lock_);
  const auto now = Clock::now();
  // The counterpart of the stall in sealDataPacket: past the deadline no packet is accepted, under
  // whichever key, until the new key is installed.
  if (pending_retiring_expiry_ != Clock::time_point{} && now > pending_retiring_expiry_)
    return Fail(Error("openvpn data packet after retiring deadline while rekey is in progress"));
  const uint8_t id = KeyIDOf(packet[0]);
  // The slot is compared as well, because a new key can have the retiring key's id; its packets
  // must not be refused for the old key's expiry.
  if (retiring_ && retiring_->KeyID() == id && retiring_expiry_ != Clock::time_point{} && now > retiring_expiry_ &&
      data_by_key_[id] == retiring_)
    return Fail(Error("openvpn data packet from expired retiring epoch"));
  DataPtr key = data_by_key_[id];
  if (!key) return Fail(Error("openvpn data packet with unknown key id"));
  auto plain = key->Decrypt(packet);
  // Only a packet that really decrypted under the new key proves that the server uses it. This is
  // what lets switchLocked move sending over before the age limit.
  if (plain && key == data_) key->MarkPeerActive();
  return plain;
}

Error Client::readError(Error e) const {
  if (Matches(e, ErrNetClosing())) {
    // Puts the stored reason for the session's end behind the general closing error, and keeps e
    // inside the new error.
    if (auto last = LastRekeyError()) return Error::Wrap(e.Message() + ": " + last->Message(), e);
  }
  return e;
}

std::optional<Result<Bytes>> Client::openDataPacket(Bytes& packet) {
  auto plain = decryptDataPacket(packet);
  if (!plain) return std::nullopt;
  // Set before the ping test, so pings count as received traffic; packets that fail to decrypt do
  // not.
  last_receive_ = Stamp();
  if (plain->size() == kPingPayload.size() && std::equal(plain->begin(), plain->end(), kPingPayload.begin()))
    return std::nullopt;
  if (config_->CompLZO == "yes" && !plain->empty()) return lzo1xDecompressSafe(*plain);
  return std::move(*plain);
}

Task<Result<Bytes>> Client::ReadIPPacket(Context ctx) {
  for (;;) {
    auto r = co_await mux_->ReadDataPacket(ctx);
    if (!r) co_return Fail(readError(std::move(r.error())));
    if (auto ip = openDataPacket(*r)) co_return std::move(*ip);
  }
}

Task<Result<void>> Client::ReadIPPackets(Context ctx, std::vector<Bytes>& out, size_t max) {
  std::vector<Bytes> sealed;
  for (;;) {
    sealed.clear();
    auto r = co_await mux_->ReadDataPackets(ctx, sealed, max);
    if (!r) co_return Fail(readError(std::move(r.error())));
    const size_t before = out.size();
    for (auto& p : sealed) {
      auto ip = openDataPacket(p);
      if (!ip) continue;
      if (!*ip) co_return Fail(std::move(ip->error()));
      out.push_back(std::move(**ip));
    }
    // A batch of nothing but pings and packets that did not open adds nothing, so the loop reads
    // again. Comparing sizes matters because out may hold packets from earlier calls.
    if (out.size() > before) co_return Result<void>{};
  }
}

Task<void> Client::watchControl(std::shared_ptr<Client> self) {
  const auto W = std::chrono::duration_cast<Clock::duration>(self->config_->Window());
  for (;;) {
    auto reset = co_await self->control_->waitForSoftReset(self->run_ctx_);
    // Tested before the error, so Close ends the loop quietly instead of being recorded as a
    // failure.
    if (self->run_ctx_.Done()) co_return;
    if (!reset) {
      // Not a failure: TLS data arrived without a soft reset. It is read under the present key,
      // and then the wait goes on.
      if (reset.error() == ErrParkedTLSControlPayload()) {
        if (auto r = co_await self->consumeParkedRekeyPush(); !r) {
          if (!self->run_ctx_.Done()) self->failControl(Errorf("consume parked rekey push: {}", r.error()));
          co_return;
        }
        continue;
      }
      self->failControl(Errorf("wait for soft reset: {}", reset.error()));
      co_return;
    }
    const auto at = reset->receivedAt == Clock::time_point{} ? Clock::now() : reset->receivedAt;
    const auto deadline = at + W;
    {
      std::unique_lock l(self->data_lock_);
      // From here the present key has a fixed end. With a window of 60 s and a reset that arrived
      // 2 s ago, 58 s remain for the exchange, after which data stalls until the new key is in.
      self->pending_retiring_expiry_ = deadline;
      self->pending_outbound_start_ = at;
    }
    self->consumeQueuedControl();
    // The last push messages of the old TLS session are taken in now, since renegotiate discards
    // that session.
    if (auto r = co_await self->consumeRekeyPush(self->run_ctx_); !r) {
      if (!self->run_ctx_.Done()) self->failControl(Errorf("consume queued rekey push: {}", r.error()));
      co_return;
    }
    if (auto r = co_await self->renegotiate(std::move(*reset), deadline); !r) {
      if (!self->run_ctx_.Done()) self->failControl(Errorf("renegotiate: {}", r.error()));
      co_return;
    }
    self->rekeys_.fetch_add(1);
  }
}

Task<Result<void>> Client::renegotiate(ReceivedControl reset, Clock::time_point deadline) {
  auto [rctx, rcancelRaw] = WithCancelCause(run_ctx_);
  auto rcancel = std::make_shared<CancelCauseFunc>(std::move(rcancelRaw));
  // The renegotiation's control traffic has 30 s, which a pending authentication may extend.
  control_->SetDeadline(Clock::now() + kRekeyHandshakeTimeout);
  ControlDeadlineReset clear{*control_};
  {
    std::unique_lock l(data_lock_);
    pending_retiring_expiry_ = deadline;
  }
  // Key ids have three bits, which fit the eight slots of data_by_key_. The id is adopted before
  // the reset's message is marked and acknowledged, because these belong to the new key's packet
  // sequence. doKeyExchange gives the data channel the same id.
  control_->AdoptKeyID(reset.packet.keyID & 7);
  control_->MarkReceived(reset.packet.messageID);
  control_->QueueAck(reset.packet.messageID);
  if (auto r = co_await control_->SendSoftReset(rctx); !r) co_return Failf("send soft reset: {}", r.error());
  std::function<void()> stop = [] {};
  if (config_->Proto == "udp") stop = retransmitControl(rctx, rcancel);
  auto epoch = co_await startTLSEpoch(rctx);
  // A placeholder that is not reported: if the TLS step fails, the code below returns that step's
  // error first.
  Result<PushReply> kx = Fail(Error(""));
  if (epoch) kx = co_await doKeyExchange(rctx);
  stop();
  if (!epoch || !kx) {
    // The same rule as in Handshake, with run_ctx_ as the outer context: a recorded cause such as
    // a failed retransmission goes before the step's own error.
    if (auto cause = rctx.Cause(); cause && !(*cause == ErrCanceled() && !run_ctx_.Done())) co_return Fail(*cause);
    if (!epoch) co_return Failf("tls epoch handshake: {}", epoch.error());
    co_return Failf("rekey exchange: {}", kx.error());
  }
  if (auto e = controlOperationError(rctx)) co_return Fail(*e);
  co_return Result<void>{};
}

}  // namespace zelk::transport::openvpn
