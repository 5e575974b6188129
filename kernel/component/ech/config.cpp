/*
 * Builds the two kinds of ECH Config, each a closure that yields the list for one connection. The
 * fixed kind fails early on bad base64 and then shares one decoded list; the lookup kind defers
 * its work and its errors to each call.
 */
#include "kernel/component/ech/config.h"

#include "kernel/common/convert/base64.h"

namespace zelk::ech {
namespace {

// A coroutine of its own, so that the frame holds the list and not a lambda's capture.
Task<Result<ConfigList>> Ready(std::shared_ptr<const ConfigList> list) { co_return *list; }

}  // namespace

Result<ConfigPtr> NewFixedConfig(std::string_view base64) {
  auto decoded = convert::DecodeBase64(base64, convert::Alphabet::kStd, true);
  if (!decoded) return Failf("base64 decode ech config string failed: {}", decoded.error());
  auto list = std::make_shared<const ConfigList>(decoded->begin(), decoded->end());
  auto config = std::make_shared<Config>();
  config->GetEncryptedClientHelloConfigList = [list](Context, std::string) { return Ready(list); };
  return ConfigPtr(std::move(config));
}

ConfigPtr NewLookupConfig(std::string queryServerName, ECHLookup lookup) {
  auto config = std::make_shared<Config>();
  config->GetEncryptedClientHelloConfigList = [query = std::move(queryServerName), lookup = std::move(lookup)](
                                                  Context ctx, std::string serverName) -> Task<Result<ConfigList>> {
    // The query is copied, not moved, because the same closure serves many connections; serverName
    // belongs to this call alone.
    return lookup(std::move(ctx), query.empty() ? std::move(serverName) : query);
  };
  return config;
}

}  // namespace zelk::ech
