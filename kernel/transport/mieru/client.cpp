/*
 * Holds a checked profile and a dialer under one mutex, and opens a new raw connection for each
 * session. Store has to come before Start, and Start before Dial. Stop drops the dialer but keeps
 * the profile, so the client can be started again; sessions already handed out are not tracked.
 */
#include "kernel/transport/mieru/client.h"

#include <openssl/rand.h>

#include "kernel/common/netio/addr.h"

namespace zelk::mieru {
namespace {

// One limit for all the handshake's reads together, the SOCKS5 reply included; it is not renewed
// after each read.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

}  // namespace

// The checks come before the first assignment, so a refused profile leaves the earlier one and its
// ports in place.
Result<void> Client::Store(ClientConfig config) {
  if (config.binding.protocol != "TCP") return Fail(Error("mieru: the UDP transport is not available in this kernel"));
  auto ports = PortsOf(config.binding);
  if (!ports) return Fail(ports.error());
  std::lock_guard lock(mu_);
  ports_ = std::move(*ports);
  config_ = std::move(config);
  return {};
}

std::optional<ClientConfig> Client::Load() const {
  std::lock_guard lock(mu_);
  return config_;
}

Result<void> Client::Start(StreamDialFunc dial) {
  std::lock_guard lock(mu_);
  if (!config_) return Fail(Error("mieru: no client profile stored"));
  dial_ = std::move(dial);
  running_ = true;
  return {};
}

Result<void> Client::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  dial_ = nullptr;
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

netio::Task<Result<SessionPtr>> Client::Dial(Context ctx, uint8_t command, socks5::Addr target) {
  StreamDialFunc dial;
  ClientProfile profile;
  std::string address;
  {
    // Everything the dial needs is copied here, because a std::mutex must not stay locked across a
    // co_await. A Stop or Store during the dial therefore does not affect it.
    std::lock_guard lock(mu_);
    if (!running_ || !config_) co_return Fail(Error("mieru client is not running"));
    dial = dial_;
    profile = config_->profile;
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    address = netio::JoinHostPort(config_->host, ports_[r % ports_.size()]);
  }
  auto raw = co_await dial(ctx, address);
  if (!raw) co_return Fail(raw.error());
  // A server that never answers must not hold the dial for ever.
  (void)(*raw)->SetReadDeadline(zelk::Clock::now() + kHandshakeTimeout);
  auto s = co_await ClientOpen(*raw, profile, command, target);
  // ClientOpen does not call Close on raw when it fails, so that is done here.
  if (!s) {
    (void)(*raw)->Close();
    co_return s;
  }
  (void)(*raw)->SetReadDeadline(netio::kNoDeadline);
  co_return s;
}

}  // namespace zelk::mieru
