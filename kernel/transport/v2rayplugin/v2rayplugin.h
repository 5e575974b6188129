// The client side of the v2ray-plugin transport of Shadowsocks: the Shadowsocks stream over a
// WebSocket (optionally in TLS), optionally inside one Mux.Cool stream.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::ech {
struct Config;
}

namespace zelk::v2rayplugin {

struct Option {
  std::string Host;  // WebSocket host and TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;  // pinned SHA-256 of a certificate
  std::string Certificate;  // client certificate
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Runs the TLS and WebSocket handshakes over conn and returns the stream that carries the
// Shadowsocks bytes. On an error conn is left to the caller.
netio::Task<Result<netio::ConnPtr>> NewV2rayObfs(Context ctx, netio::ConnPtr conn, Option option);

}  // namespace zelk::v2rayplugin
