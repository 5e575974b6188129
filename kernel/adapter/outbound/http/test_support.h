// Test helpers of the HTTP outbound: the adapter from a YAML entry and destinations.
#pragma once

#include <string>

#include "kernel/adapter/outbound/http/http.h"
#include "kernel/api/metadata.h"
#include "kernel/common/structure/value.h"

namespace zelk::outbound::httptest {

inline Result<std::shared_ptr<Http>> FromYaml(const std::string& yaml) {
  auto value = structure::ParseYaml(yaml);
  if (!value) return Fail(value.error());
  HttpOption option;
  if (auto r = structure::ProxyDecoder().Decode(*value, &option); !r) return Fail(r.error());
  return NewHttp(std::move(option));
}

inline api::MetadataPtr Target(std::string host, std::string ip, uint16_t port) {
  auto m = std::make_shared<api::Metadata>();
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = netio::ParseIP(ip);
  m->DstPort = port;
  return m;
}

}  // namespace zelk::outbound::httptest
