// The sniffing dispatcher: decides per connection whether to sniff, runs the sniffers that
// apply to the destination port over a growing prefix of the client's first bytes, judges the
// name found and rewrites the connection's metadata. Immutable after NewDispatcher apart from
// a small cache of destinations where sniffing kept failing, which are left alone for a while.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/api/sniffer/dispatcher.h"
#include "kernel/api/sniffer/sniffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/lru/lru.h"
#include "kernel/component/sniffer/base.h"

namespace zelk::sniffer {

using api::sniffer::Type;
using SnifferPtr = std::shared_ptr<api::sniffer::Sniffer>;
using DomainMatchers = std::vector<std::shared_ptr<const api::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const api::IpMatcher>>;

struct SnifferConfig {
  // Replace the destination host, not only record the sniffed name.
  bool OverrideDest = false;
  PortRanges Ports;
};

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  DomainMatchers SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The sniffer of a kind, on the given ports or, with none, its default port (TLS 443/tcp,
// HTTP 80/tcp, QUIC 443/udp); "unsupported sniffer" for any other kind. The override flag
// stays with the dispatcher.
Result<SnifferPtr> NewSniffer(Type type, bool overrideDest, PortRanges ports);

// A host name in presentation syntax as host names relax it: labels of 1 to 63 letters,
// digits, hyphens and underscores, none starting or ending with a hyphen, at most 253
// characters (254 with a final dot), and not all digits and dots.
bool IsValidDomain(std::string_view host);

// The destination whose sniffing failed: (unmapped IP, port).
struct FailureKeyHash {
  size_t operator()(const api::AddrPort& k) const;
};

class Dispatcher final : public api::sniffer::Dispatcher {
 public:
  // Disabled, no sniffers.
  Dispatcher();

  bool Enable() const override { return enable_; }
  netio::Task<bool> TCPSniff(net::BufferedConnPtr conn, api::Metadata& metadata) override;
  api::PacketSenderPtr UDPSniff(api::PacketAdapterPtr packet, api::PacketSenderPtr sender) override;

  // The configured sniffers in the order they are tried (TLS, HTTP, QUIC).
  struct ConfiguredSniffer {
    SnifferPtr sniffer;
    SnifferConfig config;
  };
  const std::vector<ConfiguredSniffer>& Sniffers() const { return sniffers_; }

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, std::optional<Error>> NewDispatcher(Config config);
  struct Sniffed {
    std::string host;
    const SnifferConfig* config;
  };

  bool shouldOverride(const api::Metadata& metadata) const;
  bool forced(const std::string& host) const;
  bool anySniffer(api::NetWork network, uint16_t port) const;
  netio::Task<Result<Sniffed>> sniffDomain(net::BufferedConnPtr conn, uint16_t port, api::IP dstIP);
  void countFailure(const api::AddrPort& key);

  bool enable_ = false;
  std::vector<ConfiguredSniffer> sniffers_;
  DomainMatchers force_domain_;
  IpMatchers skip_src_address_;
  IpMatchers skip_dst_address_;
  // Shared with the replace functions of UDP flows, which may outlive the dispatcher.
  std::shared_ptr<const DomainMatchers> skip_domain_;
  std::unique_ptr<lru::LruCache<api::AddrPort, uint8_t, FailureKeyHash>> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// A dispatcher for the configuration. An unknown sniffer kind gives an empty, disabled
// dispatcher together with the error; the caller installs it all the same.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(Config config);

}  // namespace zelk::sniffer
