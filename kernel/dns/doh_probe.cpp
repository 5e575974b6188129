/*
 * Decides whether a DNS over HTTPS upstream is to be reached over HTTP/3, and at which address.
 * The dialer first settles the server's address; if TCP is not allowed, that address is returned
 * without a handshake. Otherwise a QUIC and a TLS handshake run side by side on strands of their
 * own, each storing its result in a shared record before waking the caller, and the first report
 * decides. An address means HTTP/3 is to be used, an error that it is not.
 */
#include "kernel/dns/doh_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/dns/doh_http3.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/frame.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One limit for the TCP dial and the TLS handshake together.
constexpr auto kTLSProbeTimeout = 10s;

std::string HostPort(const convert::URL& url) {
  // "example.test" becomes "example.test:443", while "example.test:8443" is used as it stands.
  return url.Port().empty() ? netio::JoinHostPort(url.Hostname(), "443") : url.host;
}

// Each probe reports once; the first report decides.
struct Race {
  std::shared_ptr<notify::Waker> waker = notify::Waker::Make();
  std::mutex mu;
  std::optional<Result<void>> quic, tls;  // under mu
};

constexpr int kQuicFirst = 0, kTLSFirst = 1;

std::string Elapsed(TimePoint start) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

netio::Task<Result<void>> ProbeQuic(Context ctx, UpstreamDialerPtr dialer, netio::Addr remote, convert::URL url,
                                    std::shared_ptr<const ca::TLSConfig> tls) {
  const auto start = Clock::now();
  // Only the handshake is of interest. The connection is closed again, and the HTTP/3 transport
  // later dials its own to the same address.
  auto conn = co_await dialDoHQuic(ctx, dialer, remote, url, std::move(tls));
  if (!conn) co_return Failf("opening QUIC connection to {}: {}", url.host, conn.error());
  (void)(*conn)->CloseWithError(0, "");
  log::Debugln("elapsed on establishing a QUIC connection: {}", Elapsed(start));
  co_return Result<void>{};
}

netio::Task<Result<void>> ProbeTLS(Context ctx, UpstreamDialerPtr dialer, convert::URL url,
                                   std::shared_ptr<const ca::TLSConfig> tls) {
  const auto start = Clock::now();
  auto [bounded, cancel] = WithTimeout(ctx, kTLSProbeTimeout);
  auto raw = co_await dialer->DialContext(bounded, "tcp", HostPort(url));
  if (!raw) co_return Failf("opening TLS connection: {}", raw.error());
  auto plan = tls::StandardClientHello(*tls);
  if (!plan) {
    (void)(*raw)->Close();
    co_return Failf("opening TLS connection: {}", plan.error());
  }
  // The handshake is given no context, so a timeout or cancel reaches it by closing the socket
  // under it.
  const AfterFuncGuard stop(bounded.AfterFunc([c = *raw] { (void)c->Close(); }));
  auto conn = co_await tls::Client(*raw, tls, std::move(*plan));
  stop();
  (void)(*raw)->Close();
  // If the bounded context has ended, its error is reported instead of the one caused by closing
  // the socket.
  if (!conn) co_return Failf("opening TLS connection: {}", bounded.Err().value_or(conn.error()));
  (void)(*conn)->Close();
  log::Debugln("elapsed on establishing a TLS connection: {}", Elapsed(start));
  co_return Result<void>{};
}

}  // namespace

netio::Task<Result<netio::Addr>> probeH3(Context ctx, UpstreamDialerPtr dialer, convert::URL url,
                                         std::shared_ptr<const ca::TLSConfig> tls, bool tcpAllowed) {
  // The dialer resolves the server (through the proxy when one is configured).
  auto resolved = co_await dialer->DialContext(ctx, "udp", HostPort(url));
  if (!resolved) co_return Failf("failed to dial: {}", resolved.error());
  // The socket serves only to learn the address and is closed unused.
  const netio::Addr remote = (*resolved)->RemoteAddr();
  (void)(*resolved)->Close();
  if (!remote.ip) co_return Failf("failed to dial: {} has no IP address", remote.String());
  if (!tcpAllowed) co_return remote;

  // Shared with both probes, because this coroutine returns on the first report while the slower
  // probe still has its result to write.
  auto race = std::make_shared<Race>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      NewStrandOf(ex),
      [](std::shared_ptr<Race> race, Context ctx, UpstreamDialerPtr dialer, netio::Addr remote, convert::URL url,
         std::shared_ptr<const ca::TLSConfig> tls) -> netio::Task<void> {
        auto r = co_await ProbeQuic(ctx, dialer, remote, url, tls);
        {
          std::lock_guard lock(race->mu);
          race->quic = std::move(r);
        }
        // Only after the result is stored, since the woken caller reads it straight away.
        race->waker->Wake(kQuicFirst);
      }(race, ctx, dialer, remote, url, tls),
      asio::detached);
  asio::co_spawn(
      NewStrandOf(ex),
      [](std::shared_ptr<Race> race, Context ctx, UpstreamDialerPtr dialer, convert::URL url,
         std::shared_ptr<const ca::TLSConfig> tls) -> netio::Task<void> {
        auto r = co_await ProbeTLS(ctx, dialer, url, tls);
        {
          std::lock_guard lock(race->mu);
          race->tls = std::move(r);
        }
        race->waker->Wake(kTLSFirst);
      }(race, ctx, dialer, url, tls),
      asio::detached);
  const int first = co_await race->waker->Wait();
  std::lock_guard lock(race->mu);
  if (first == kQuicFirst && race->quic) {
    // A QUIC failure that comes first rules HTTP/3 out, without waiting for TLS.
    if (!*race->quic) co_return Fail(race->quic->error());
    co_return remote;
  }
  if (first == kTLSFirst && race->tls) {
    if (!*race->tls) {
      log::Debugln("probing TLS: {}", race->tls->error());
      // HTTP/3 is chosen here although QUIC has not reported yet; if it does not work either, that
      // shows when the transport dials.
      co_return remote;
    }
    co_return Fail(Error("TLS was faster than QUIC, prefer it"));
  }
  // Reached when the wait ended without a stored report to match it.
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace zelk::dns
