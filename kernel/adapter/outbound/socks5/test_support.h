// Test helpers of the SOCKS5 outbound: the adapter from a YAML entry, destinations, bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "kernel/adapter/outbound/socks5/socks5.h"
#include "kernel/api/metadata.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/loopback_port.h"

namespace zelk::outbound::socks5test {

inline Result<std::shared_ptr<Socks5>> FromYaml(const std::string& yaml) {
  auto value = structure::ParseYaml(yaml);
  if (!value) return Fail(value.error());
  Socks5Option option;
  if (auto r = structure::ProxyDecoder().Decode(*value, &option); !r) return Fail(r.error());
  return NewSocks5(std::move(option));
}

inline api::MetadataPtr Target(std::string host, std::string ip, uint16_t port,
                               api::NetWork network = api::NetWork::TCP) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = network;
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = netio::ParseIP(ip);
  m->DstPort = port;
  return m;
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A UDP socket bound to a free port of 127.0.0.1; its port in *port.
inline int LoopbackUdpSocket(uint16_t* port) {
  int bound = 0;
  const int fd = zelk::testing::BindLoopback(SOCK_DGRAM, &bound);
  *port = static_cast<uint16_t>(bound);
  return fd;
}

}  // namespace zelk::outbound::socks5test
