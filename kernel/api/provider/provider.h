// Proxy and rule providers, the vehicles that fetch and store their content, and the
// provider-side view of the tunnel. A provider's Update replaces its content while matches and
// dials run, so implementations swap content under a read-write lock or an atomic reference.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/enums.h"
#include "kernel/api/metadata.h"
#include "kernel/api/rule.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/utils/callback.h"
#include "kernel/common/utils/hash.h"
#include "kernel/common/utils/ranges.h"

namespace zelk::api::provider {

enum class ProviderType : int {
  Proxy = 0,
  Rule = 1,
};

// Where a provider's content comes from. Compatible is the implicit provider that holds the
// proxies listed directly in a group.
enum class VehicleType : int {
  File = 0,
  HTTP = 1,
  Compatible = 2,
  Inline = 3,
};

// How a rule set's entries are read.
enum class RuleBehavior : int {
  Domain = 0,
  IPCIDR = 1,
  Classical = 2,
};

// The file format of a rule set.
enum class RuleFormat : int {
  YamlRule = 0,
  TextRule = 1,
  MrsRule = 2,
};

std::string_view String(ProviderType t);
std::string_view String(VehicleType t);
std::string_view String(RuleBehavior b);
std::string_view String(RuleFormat f);

// The behaviour as one byte of the binary rule-set format: 0, 1 or 2; 255 for other values.
uint8_t Byte(RuleBehavior b);

// Exactly "domain", "ipcidr" or "classical" (case-sensitive); otherwise
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// Exactly "yaml" or "" (both YamlRule), "text", "mrs" (case-sensitive); otherwise
// "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// What the proxy and rule providers have in common.
class Provider {
 public:
  virtual ~Provider() = default;
  // First load after a configuration apply: reads the stored copy or fetches, parses, and
  // starts the background work. An error means the provider has no content.
  virtual netio::Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches now; when the content parses, replaces and stores it.
  virtual netio::Task<Result<void>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Runs a health check of the proxies now.
  virtual netio::Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The current list, read under the provider's read lock.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // A group that uses this provider registers its own test, so that the provider's health
  // check also runs it.
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                                       unsigned interval) = 0;
  // Records that the provider is in use, for lazy health checking.
  virtual void Touch() = 0;
  // Changes whenever the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  // Whether the connection matches any entry of the set.
  virtual netio::Task<bool> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The matching structure itself, for the binary rule-set writer.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// A vehicle's content and the hash of that content.
struct VehicleContent {
  std::string Bytes;
  utils::HashType Hash;
  // No bytes at all: the source confirmed the content of Hash (an HTTP 304 answer).
  bool NotModified = false;
};

// How a provider's content is fetched and stored.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The file where the content is stored.
  virtual std::string Path() const = 0;
  // The proxy it downloads through; empty for direct downloads and files.
  virtual std::string Proxy() const = 0;
  // Reads the file, or downloads (the HTTP vehicle may send `oldHash` with a remembered ETag
  // to ask whether the content changed).
  virtual netio::Task<Result<VehicleContent>> Read(Context ctx, utils::HashType oldHash) = 0;
  virtual provider::VehicleType Type() const = 0;
  // The download address; empty for files.
  virtual std::string Url() const = 0;
  // Stores new content at Path.
  virtual Result<void> Write(std::string_view content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// The tunnel as providers see it; set once at start.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One provider by name, or null; rule matching asks this per connection, so tunnels answer
  // it without copying their map.
  virtual RuleProviderPtr FindRuleProvider(const std::string& name) const {
    auto providers = RuleProviders();
    auto it = providers.find(name);
    return it == providers.end() ? nullptr : it->second;
  }
  // Called with a rule provider each time its content changes.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace zelk::api::provider

ZELK_API_ENUM_FORMATTER(zelk::api::provider::ProviderType)
ZELK_API_ENUM_FORMATTER(zelk::api::provider::VehicleType)
ZELK_API_ENUM_FORMATTER(zelk::api::provider::RuleBehavior)
ZELK_API_ENUM_FORMATTER(zelk::api::provider::RuleFormat)
