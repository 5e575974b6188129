// In front of a ShadowQUIC server's socket: a client whose first Initials carry a ClientHello
// that proves none of the users never reaches the QUIC server. Its datagrams, the first
// included, are relayed to the JLS upstream (a real QUIC site) and the site's answers sent
// back from our socket, so that a prober meets that site. Clients that proved a user pass
// through, and so does whatever belongs to a connection the server already has. A hello
// spread over several datagrams holds them back until it is whole.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/jls/proof.h"

namespace zelk::shadowquic {

struct UpstreamSite {
  netio::PacketConnPtr pc;  // where the relayed datagrams go, one socket per client
  netio::Addr to;           // the site
};
// Called on the strand the relay then runs on.
using OpenUpstream = std::function<Result<UpstreamSite>(const boost::asio::any_io_executor& strand)>;

class JLSGate final : public netio::PacketConn {
 public:
  static constexpr auto kRelayIdle = std::chrono::seconds(60);
  // Relays at once; further unproven clients are dropped, so a flood of forged Initials
  // cannot open flows without bound.
  static constexpr size_t kMaxRelays = 1024;
  // Datagrams of one client waiting for the rate limit; more are dropped.
  static constexpr int kMaxWaiting = 64;
  // Clients whose hello is still coming, the datagrams each may hold back, and how long a
  // hello may take; a hello not whole by then counts as proving no user.
  static constexpr size_t kMaxPending = 256;
  static constexpr size_t kMaxHeld = 8;
  static constexpr auto kHelloTime = std::chrono::seconds(10);

  // `rate_bps` limits each relay, each way, to that many bits per second (0: no limit), so a
  // prober cannot use the server as a fast path to the site.
  JLSGate(netio::PacketConnPtr inner, std::vector<jls::User> users, OpenUpstream open, uint64_t rate_bps = 0);
  ~JLSGate() override;

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  struct Relay;
  struct Pending;
  // Clients whose datagrams go to the upstream now.
  size_t Relayed();
  // The relay of `key` ended (when it still is that one).
  void Forget(const std::string& key, const std::shared_ptr<Relay>& r);

 private:
  // True when the datagram from `from` is for the server; false when it was relayed or held.
  netio::Task<bool> Admit(std::span<const std::byte> datagram, const netio::Addr& from);
  // Where the datagrams of a client go once its hello is whole (or given up on).
  netio::Task<void> Decide(const netio::Addr& from, std::shared_ptr<Pending> pending, bool proven);
  // Relays the datagram, opening the client's relay first when there is none.
  netio::Task<void> ToSite(std::span<const std::byte> datagram, const netio::Addr& from);

  const netio::PacketConnPtr inner_;
  const std::vector<jls::User> users_;
  const OpenUpstream open_;
  const uint64_t rate_bps_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;     // under mu_, by client address
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // read loop only, by client address
  // Held datagrams of proven clients, for the server's next reads (read loop only).
  std::deque<std::pair<std::vector<std::byte>, netio::Addr>> released_;
};

}  // namespace zelk::shadowquic
