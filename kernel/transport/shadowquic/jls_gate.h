// In front of a ShadowQUIC server's socket: a client whose first Initial carries a ClientHello
// that proves none of the users never reaches the QUIC server. Its datagrams, the first
// included, are relayed to the JLS upstream (a real QUIC site) and the site's answers sent
// back from our socket, so that a prober meets that site. Clients that proved a user pass
// through, and so does whatever belongs to a connection the server already has.
#pragma once

#include <chrono>
#include <functional>
#include <atomic>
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

  JLSGate(netio::PacketConnPtr inner, std::vector<jls::User> users, OpenUpstream open);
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
  // Clients whose datagrams go to the upstream now.
  size_t Relayed();
  // The relay of `key` ended (when it still is that one).
  void Forget(const std::string& key, const std::shared_ptr<Relay>& r);

 private:
  // True when the datagram from `from` is for the server; false when it was relayed.
  netio::Task<bool> Admit(std::span<const std::byte> datagram, const netio::Addr& from);

  const netio::PacketConnPtr inner_;
  const std::vector<jls::User> users_;
  const OpenUpstream open_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;  // under mu_, by client address
};

}  // namespace zelk::shadowquic
