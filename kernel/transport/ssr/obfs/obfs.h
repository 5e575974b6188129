// ShadowsocksR obfs plugins: the layer next to the socket that makes a connection's first
// bytes look like HTTP or TLS. One plugin instance per configured proxy, chosen by name; it
// wraps each TCP connection of that proxy. Obfs plugins have no datagram form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::ssr::obfs {

// What a plugin is created with; shared read-only by all connections of the proxy.
struct Base {
  std::string host;  // the server as configured, without port
  int port = 0;
  std::vector<std::byte> key;  // the stream cipher's key
  int iv_size = 0;             // 0 for the "none" cipher
  std::string param;           // obfs-param, possibly empty
};

class Obfs : public std::enable_shared_from_this<Obfs> {
 public:
  virtual ~Obfs() = default;
  virtual netio::ConnPtr StreamConn(netio::ConnPtr c) const = 0;
};

using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;  // bytes the plugin adds per data frame
};

// Exact (case-sensitive) names; "Obfs <name> not supported" for any other.
Result<Picked> PickObfs(std::string_view name, const Base& base);

}  // namespace zelk::ssr::obfs
