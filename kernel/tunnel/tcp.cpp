// TCP connection handling: admit, pre-handle, sniff, peek early, select, dial with retry
// (sending early client bytes to outbounds that need them for their handshake), track, relay.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/conn.h"
#include "kernel/common/net/relay.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

namespace {

// Runs a clean-up on every way out of a scope, suspension points included.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

// One read from the client into the inbound's buffer, bounded by 200 ms, so that bytes sent
// during the dial are at hand for outbounds that carry them in their handshake.
netio::Task<void> EarlyPeek(net::BufferedConnPtr inbound, std::shared_ptr<notify::AsyncMutex> lock) {
  Finally unlock{[&] { lock->Unlock(); }};
  (void)inbound->SetReadDeadline(Clock::now() + Tunnel::kEarlyPeekTimeout);
  (void)co_await inbound->Peek(1);
  (void)inbound->SetReadDeadline(netio::kNoDeadline);
}

bool ChainHas(const api::Chain& chain, std::string_view name) {
  return std::find(chain.begin(), chain.end(), name) != chain.end();
}

}  // namespace

netio::Task<void> Tunnel::HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) {
  auto self = weak_from_this().lock();  // kept alive for the connection's life when shared
  if (!metadata) metadata = std::make_shared<api::Metadata>();
  co_await handleTCPConn(context::NewConnContext(std::move(conn), std::move(metadata)));
}

netio::Task<Result<api::ConnPtr>> Tunnel::dialTCP(Context ctx, api::ProxyPtr proxy, api::MetadataPtr dialMetadata,
                                                  net::BufferedConnPtr inbound,
                                                  std::shared_ptr<notify::AsyncMutex> peekLock,
                                                  std::shared_ptr<int64_t> earlyUpload) {
  auto dialed = co_await proxy->DialContext(ctx, dialMetadata);
  if (!dialed) co_return Fail(dialed.error());
  api::ConnPtr remote = *dialed;
  if (!remote) co_return Fail(Error("dial returned no connection"));
  if (!net::NeedHandshake(remote)) co_return remote;

  // Waits for the early peek (when one runs), then hands the outbound everything the client
  // sent so far.
  if (peekLock && !co_await peekLock->Lock()) {
    (void)remote->Close();
    co_return Fail(ErrCanceled());
  }
  Finally unlock{[&] {
    if (peekLock) peekLock->Unlock();
  }};
  const size_t n = inbound->Buffered();
  auto peeked = co_await inbound->Peek(n);
  auto written = co_await remote->Write(peeked.bytes);
  if (!written) {
    (void)remote->Close();
    // A rejecting outbound is still a dialled connection: it is logged and tracked, and the
    // relay ends at once on it.
    if (ChainHas(remote->Chains(), "REJECT")) co_return remote;
    co_return Fail(written.error());
  }
  *earlyUpload = static_cast<int64_t>(n);
  (void)co_await inbound->Discard(n);
  co_return remote;
}

netio::Task<void> Tunnel::handleTCPConn(context::ConnContextPtr connCtx) {
  net::BufferedConnPtr inbound = connCtx->Conn();
  api::MetadataPtr metadata = connCtx->Metadata();
  if (!isHandle(metadata->Type)) {
    (void)inbound->Close();
    co_return;
  }
  Finally closeInbound{[&] { (void)inbound->Close(); }};

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataRecord(*metadata));
    co_return;
  }
  fixMetadata(*metadata);
  bool preHandleFailed = false;
  if (auto r = preHandleMetadata(*metadata); !r) {
    log::Debugln("[Metadata PreHandle] error: {}", r.error().Message());
    preHandleFailed = true;
  }

  inbound->ResetPeeked();
  if (auto sniffer = sniffer_.Load(); sniffer && sniffing_.load() && sniffer->Enable()) {
    if (co_await sniffer->TCPSniff(inbound, *metadata)) preHandleFailed = false;
  }
  if (preHandleFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  auto selected = co_await resolveMetadata(metadata);
  if (!selected) {
    log::Warnln("[Metadata] parse failed: {}", selected.error().Message());
    co_return;
  }

  // DIRECT sends nothing of its own before the client's bytes: it needs no early peek (a
  // task, a timer and a read per connection), nor the lock that the dial takes against it.
  std::shared_ptr<notify::AsyncMutex> peekLock;
  if (!inbound->Peeked() && selected->Proxy && selected->Proxy->Type() != api::AdapterType::Direct) {
    peekLock = std::make_shared<notify::AsyncMutex>();
    (void)co_await peekLock->Lock();  // a fresh lock: taken at once
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, EarlyPeek(inbound, peekLock), boost::asio::detached);
  }
  // Without an early peek the outbound has been sent nothing yet, so it holds nothing either.
  const auto right_first = peekLock ? net::RightFirst::kWait : net::RightFirst::kNothingYet;
  auto dialed = co_await dialTracked(inbound, metadata, selected->Proxy, selected->Rule, std::move(peekLock));
  if (!dialed) co_return;
  Finally release{[&] {
    (void)dialed->tracked->Close();
    dialed->release();
  }};
  // The client has most likely sent its first bytes by now: a proxy client as soon as its
  // handshake was answered (the local listeners answer before the dial), a redirected one with
  // its connection. One that waits for the server to speak first costs a read that finds none.
  co_await net::Relay(inbound, dialed->tracked, net::LeftFirst::kReadAtOnce, right_first);
}

netio::Task<std::optional<Tunnel::DialedTCP>> Tunnel::dialTracked(net::BufferedConnPtr inbound,
                                                                  api::MetadataPtr metadata, api::ProxyPtr proxy,
                                                                  api::RulePtr rule,
                                                                  std::shared_ptr<notify::AsyncMutex> peekLock) {
  api::MetadataPtr dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    auto dns = GetDNS();
    if (dns.HostsTable) {
      auto found = dns.HostsTable->Search(metadata->Host, false);
      std::optional<netio::IPAddr> ip = found.second && found.first ? found.first->RandIP() : std::nullopt;
      if (ip && !(dns.Mapper && dns.Mapper->IsFakeIP(*ip))) {
        metadata->DstIP = *ip;
        metadata->DNSMode = api::DNSMode::Hosts;
        dialMetadata = metadata->Clone();
        dialMetadata->Host.clear();
      }
    }
  }

  auto timeout = WithTimeout(Context::Background(), kDialTimeout);
  const Context ctx = timeout.first;
  CancelFunc cancel = std::move(timeout.second);
  api::ConnPtr tracker;
  bool handedOver = false;
  Finally release{[&] {
    if (handedOver) return;
    if (tracker) (void)tracker->Close();
    cancel();
  }};
  auto earlyUpload = std::make_shared<int64_t>(0);
  auto attempt = [this, proxy, dialMetadata, inbound, peekLock, earlyUpload](Context c) {
    return dialTCP(std::move(c), proxy, dialMetadata, inbound, peekLock, earlyUpload);
  };
  auto onFailure = [this, metadata, rule, proxy](const Error& err) { logMetadataErr(*metadata, rule, *proxy, err); };
  auto remote = co_await retry<api::ConnPtr>(ctx, attempt, onFailure, GetRetryPolicy());
  if (!remote) co_return std::nullopt;

  auto tracked = statistic::NewTCPTracker(*remote, Manager(), metadata, rule, *earlyUpload, 0, true);
  logMetadata(*metadata, rule, tracked->Info()->Chain);
  tracker = std::move(tracked);

  // Ends a peek still waiting for the client and waits for its task to let go; nothing takes
  // the lock after that, so the relay runs without it.
  if (peekLock) {
    (void)inbound->SetReadDeadline(Clock::now());
    if (!co_await peekLock->Lock()) co_return std::nullopt;
    peekLock->Unlock();
    (void)inbound->SetReadDeadline(netio::kNoDeadline);
  }
  handedOver = true;
  co_return DialedTCP{std::move(tracker), std::move(cancel)};
}

}  // namespace zelk::tunnel
