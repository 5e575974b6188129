/*
 * Maps a configured plugin name to its creator and per-frame overhead, and creates the instance on
 * request.
 */
#include "kernel/transport/ssr/obfs/obfs.h"

#include <functional>
#include <map>

#include "kernel/transport/ssr/obfs/plugins.h"

namespace zelk::ssr::obfs {
namespace {

struct Entry {
  int overhead;
  std::function<ObfsPtr(const Base&)> create;
};

class Plain final : public Obfs {
 public:
  // Returning the connection itself adds no layer, so reads and writes cost nothing extra.
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override { return c; }
};

// The table is built on the first call, and the language makes that initialization thread-safe.
// std::less<> lets find take a string_view without building a std::string.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> registry = {
      {"plain", {0, [](const Base&) { return NewPlain(); }}},
      {"http_simple", {0, [](const Base& b) { return NewHTTPObfs(b, false); }}},
      {"http_post", {0, [](const Base& b) { return NewHTTPObfs(b, true); }}},
      {"random_head", {0, NewRandomHead}},
      {"tls1.2_ticket_auth", {5, NewTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, NewTLS12Ticket}},
  };
  return registry;
}

}  // namespace

ObfsPtr NewPlain() { return std::make_shared<Plain>(); }

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  auto& registry = Registry();
  auto it = registry.find(name);
  // An unknown name is reported as an error, with no fallback to plain.
  if (it == registry.end()) return Failf("Obfs {} not supported", name);
  return Picked{it->second.create(base), it->second.overhead};
}

}  // namespace zelk::ssr::obfs
