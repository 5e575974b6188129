/*
 * Finds the host name a connection asks for in its first bytes and puts it into the metadata.
 * NewDispatcher builds the sniffers from the config. TCPSniff applies the skip and force rules,
 * lets sniffDomain peek at the buffered data until a sniffer answers, and rewrites the metadata;
 * destinations that keep failing are counted in skip_list_ and passed over. UDPSniff reads a
 * single packet or has a multi-packet sniffer wrap the sender. sniffers_ must not change once
 * sniffing starts, since running sniffs hold pointers into it.
 */
#include "kernel/component/sniffer/dispatcher.h"

#include <algorithm>
#include <chrono>

#include "kernel/common/log/log.h"
#include "kernel/common/net/buffered.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/http.h"
#include "kernel/component/sniffer/quic.h"
#include "kernel/component/sniffer/tls.h"

namespace zelk::sniffer {

namespace {

// Also the order in which sniffers are built and asked, whatever the order of the config.
constexpr Type kKnownTypes[] = {Type::TLS, Type::HTTP, Type::QUIC};
constexpr size_t kMaxSniffData = 65536;
constexpr int64_t kFailureCacheSize = 128;
constexpr int64_t kFailureCacheAge = 600;
constexpr uint8_t kMaxFailures = 5;
constexpr auto kSniffTimeout = std::chrono::seconds(1);

bool Covers(api::NetWork have, api::NetWork want) { return have == want || have == api::NetWork::ALLNet; }

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string KeyText(const api::AddrPort& key) { return fmt::format("{}:{}", api::IPString(key.Addr), key.Port); }

// The candidates of one TCP sniff: a sniffer and the bytes it waits for before it is asked.
struct Candidate {
  const Dispatcher::ConfiguredSniffer* configured;
  size_t want;
};

}  // namespace

Result<SnifferPtr> NewSniffer(Type type, bool /*overrideDest*/, PortRanges ports) {
  auto portsOr = [&](uint16_t port) {
    return ports.empty() ? PortRanges{utils::Range<uint16_t>(port, port)} : std::move(ports);
  };
  switch (type) {
    case Type::TLS:
      return std::make_shared<TLSSniffer>(portsOr(443));
    case Type::HTTP:
      return std::make_shared<HTTPSniffer>(portsOr(80));
    case Type::QUIC:
      return std::make_shared<QUICSniffer>(portsOr(443));
  }
  return Fail(ErrUnsupportedSniffer());
}

bool IsValidDomain(std::string_view host) {
  if (host.empty() || host == ".") return false;
  // 253 characters is the limit without the trailing dot, 254 with it.
  if (host.size() > 254 || (host.size() == 254 && host.back() != '.')) return false;
  if (host.back() == '.') host.remove_suffix(1);
  bool nonNumeric = false;
  size_t start = 0;
  // The <= lets the loop see an empty last label: "a.." loses one dot, and the label after the
  // remaining one is empty and fails.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!LabelChar(c)) return false;
      if (c < '0' || c > '9') nonNumeric = true;
    }
    start = dot + 1;
  }
  return nonNumeric;
}

size_t FailureKeyHash::operator()(const api::AddrPort& k) const {
  size_t h = std::hash<uint16_t>()(k.Port);
  if (k.Addr) h ^= std::hash<std::string>()(k.Addr->to_string()) * 31;
  return h;
}

// skip_domain_ starts as an empty list rather than null, because sniffing dereferences it.
Dispatcher::Dispatcher()
    : skip_domain_(std::make_shared<DomainMatchers>()),
      skip_list_(std::make_unique<lru::LruCache<api::AddrPort, uint8_t, FailureKeyHash>>(
          lru::WithSize(kFailureCacheSize), lru::WithAge(kFailureCacheAge))) {}

// On an error the pair still holds a dispatcher, a fresh default one, so the pointer is never
// null.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(Config config) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = config.Enable;
  d->force_domain_ = std::move(config.ForceDomain);
  d->skip_src_address_ = std::move(config.SkipSrcAddress);
  d->skip_dst_address_ = std::move(config.SkipDstAddress);
  d->skip_domain_ = std::make_shared<DomainMatchers>(std::move(config.SkipDomain));
  d->force_dns_mapping_ = config.ForceDnsMapping;
  d->parse_pure_ip_ = config.ParsePureIp;
  for (Type type : kKnownTypes) {
    auto it = config.Sniffers.find(type);
    if (it == config.Sniffers.end()) continue;
    auto s = NewSniffer(type, it->second.OverrideDest, it->second.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", type);
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.push_back({std::move(*s), it->second});
  }
  // The loop above looks up known types only, so a config with more entries than sniffers built
  // must name an unknown one; this finds it for the log.
  if (config.Sniffers.size() > d->sniffers_.size()) {
    for (const auto& [type, _] : config.Sniffers) {
      if (std::ranges::find(kKnownTypes, type) == std::end(kKnownTypes)) {
        log::Errorln("Sniffer name[{}] is error", type);
        break;
      }
    }
    return {std::make_shared<Dispatcher>(), ErrUnsupportedSniffer()};
  }
  return {std::move(d), std::nullopt};
}

bool Dispatcher::forced(const std::string& host) const {
  return std::ranges::any_of(force_domain_, [&](const auto& m) { return m->MatchDomain(host); });
}

// A match in a skip list wins over each reason to sniff that follows; a missing address matches no
// list.
bool Dispatcher::shouldOverride(const api::Metadata& metadata) const {
  auto matchesIp = [](const IpMatchers& list, const api::IP& ip) {
    return ip && std::ranges::any_of(list, [&](const auto& m) { return m->MatchIp(*ip); });
  };
  if (matchesIp(skip_dst_address_, metadata.DstIP)) return false;
  if (matchesIp(skip_src_address_, metadata.SrcIP)) return false;
  if (metadata.Host.empty() && parse_pure_ip_) return true;
  if (metadata.DNSMode == api::DNSMode::RedirHost && force_dns_mapping_) return true;
  return forced(metadata.Host);
}

bool Dispatcher::anySniffer(api::NetWork network, uint16_t port) const {
  return std::ranges::any_of(sniffers_, [&](const ConfiguredSniffer& c) {
    return Covers(c.sniffer->SupportNetwork(), network) && c.sniffer->SupportPort(port);
  });
}

namespace {

// The name found, judged: not ".", a valid domain and not skipped.
bool Acceptable(const std::string& host, const DomainMatchers& skipDomain) {
  return IsValidDomain(host) && std::ranges::none_of(skipDomain, [&](const auto& m) { return m->MatchDomain(host); });
}

void Rewrite(api::Metadata& metadata, const std::string& host, bool overrideDest) {
  metadata.SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", metadata.NetWork,
                 metadata.SourceDetail(), metadata.RemoteAddress(), metadata.Host, host);
    metadata.Host = host;
    // The address belonged to the old destination and would no longer go with the new host.
    metadata.DstIP.reset();
  }
  metadata.DNSMode = api::DNSMode::Normal;
}

}  // namespace

void Dispatcher::countFailure(const api::AddrPort& key) {
  skip_list_->Compute(key, [](uint8_t count, bool) {
    // Stops at 6, the first value above kMaxFailures, so the 8-bit count cannot wrap back into the
    // range that is sniffed again.
    return std::pair<uint8_t, bool>(std::min<uint8_t>(count + 1, kMaxFailures + 1), false);
  });
}

netio::Task<bool> Dispatcher::TCPSniff(net::BufferedConnPtr conn, api::Metadata& metadata) {
  if (!shouldOverride(metadata)) co_return false;
  if (!anySniffer(api::NetWork::TCP, metadata.DstPort)) co_return false;
  const bool isForced = forced(metadata.Host);
  // Taken before Rewrite can clear DstIP, so that counting, lookup and deletion use one key.
  const api::AddrPort key = metadata.AddrPort();
  // Forced domains neither consult nor feed the failure count.
  if (!isForced) {
    if (auto [count, ok] = skip_list_->Get(key); ok && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", KeyText(key));
      co_return false;
    }
  }
  auto sniffed = co_await sniffDomain(conn, metadata.DstPort, metadata.DstIP);
  if (!sniffed) {
    if (!isForced) countFailure(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", api::IPString(metadata.SrcIP),
                 metadata.SrcPort, metadata.String(), metadata.DstPort);
    co_return false;
  }
  // A name was found, so this is no failure: the count is neither raised nor cleared.
  if (!Acceptable(sniffed->host, *skip_domain_)) {
    log::Debugln("[Sniffer] Skip sni[{}]", sniffed->host);
    co_return false;
  }
  skip_list_->Delete(key);
  Rewrite(metadata, sniffed->host, sniffed->config->OverrideDest);
  co_return true;
}

netio::Task<Result<Dispatcher::Sniffed>> Dispatcher::sniffDomain(net::BufferedConnPtr conn, uint16_t port,
                                                                 api::IP dstIP) {
  std::vector<Candidate> candidates;
  for (const auto& c : sniffers_) {
    if (Covers(c.sniffer->SupportNetwork(), api::NetWork::TCP) && c.sniffer->SupportPort(port)) {
      candidates.push_back({&c, 1});
    }
  }
  if (candidates.empty()) co_return Fail(ErrAllSnifferFailed());

  auto fail = [&](const Error& err) {
    log::Debugln("[Sniffer] [{}] the data length not enough, error: {}", api::IPString(dstIP), err);
    return Fail(err);
  };
  (void)conn->SetReadDeadline(Clock::now() + kSniffTimeout);
  // Waits for the peer to speak first, on a one-second limit of its own. The deadline is cleared
  // after each peek, because the relay goes on to use the same connection.
  auto firstByte = co_await conn->Peek(1);
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  if (firstByte.error) co_return fail(*firstByte.error);

  // One limit for all rounds of the loop together, so data trickling in cannot extend it.
  const TimePoint deadline = Clock::now() + kSniffTimeout;
  size_t want = conn->Buffered();
  for (;;) {
    if (candidates.empty()) co_return Fail(ErrAllSnifferFailed());
    if (want > kMaxSniffData && conn->Buffered() < want) co_return Fail(ErrBufferFull());
    if (conn->Reader() && conn->Reader()->Size() < want) conn->Grow(want);
    (void)conn->SetReadDeadline(deadline);
    auto peeked = co_await conn->Peek(want);
    (void)conn->SetReadDeadline(netio::kNoDeadline);
    if (peeked.error) co_return fail(*peeked.error);

    // Parsed in place: the buffered bytes are what the relay sends on later.
    const std::span<const std::byte> data = conn->Reader()->BufferedBytes();
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
      if (c.want > data.size()) {
        kept.push_back(c);
        continue;
      }
      auto host = c.configured->sniffer->SniffData(data);
      if (host) {
        if (*host != "." && IsValidDomain(*host)) co_return Sniffed{std::move(*host), &c.configured->config};
        continue;
      }
      // Kept only while it asks for more than there is, which makes want grow each round: with 100
      // bytes buffered and 517 needed, the next peek waits for 517. Any other error drops the
      // sniffer.
      if (auto n = NeedAtLeastLength(host.error()); n && *n > static_cast<int64_t>(data.size())) {
        kept.push_back({c.configured, static_cast<size_t>(*n)});
      }
    }
    candidates = std::move(kept);
    if (!candidates.empty()) {
      // The smallest demand, so the sniffer that can be answered first is not held up by one that
      // waits for more.
      want = std::ranges::min(candidates, {}, &Candidate::want).want;
    }
  }
}

api::PacketSenderPtr Dispatcher::UDPSniff(api::PacketAdapterPtr packet, api::PacketSenderPtr sender) {
  if (!packet || !shouldOverride(*packet->Metadata())) return sender;
  const api::MetadataPtr metadata = packet->Metadata();
  for (const auto& c : sniffers_) {
    if (!Covers(c.sniffer->SupportNetwork(), api::NetWork::UDP) || !c.sniffer->SupportPort(metadata->DstPort)) {
      continue;
    }
    // Holds copies and a shared list instead of a pointer to the dispatcher, so it can be called
    // after UDPSniff has returned.
    api::sniffer::ReplaceDomain replace = [skipDomain = skip_domain_, overrideDest = c.config.OverrideDest](
                                              api::Metadata& md, const std::string& host) {
      if (Acceptable(host, *skipDomain)) {
        Rewrite(md, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    if (auto* multi = dynamic_cast<api::sniffer::MultiPacketSniffer*>(c.sniffer.get())) {
      // The name may be spread over several packets, so the wrapped sender takes over with replace
      // and the remaining sniffers are not asked.
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    if (auto host = c.sniffer->SniffData(packet->Data())) {
      replace(*metadata, *host);
      // The first name found ends the search, even if replace turned it down.
      break;
    }
  }
  return sender;
}

}  // namespace zelk::sniffer
