// The gost WebSocket plugin of the Shadowsocks outbound: a WebSocket handshake (optionally in
// TLS) over the connection the outbound dialled, optionally followed by an smux session with
// one stream.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::ech {
struct Config;
}

namespace zelk::gost {

struct Option {
  std::string Host;  // WebSocket host and TLS server name (a "Host" header wins for TLS)
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The stream that carries the Shadowsocks bytes. On an error conn is left to the caller.
netio::Task<Result<netio::ConnPtr>> NewGostWebsocket(Context ctx, netio::ConnPtr conn, Option option);

}  // namespace zelk::gost
