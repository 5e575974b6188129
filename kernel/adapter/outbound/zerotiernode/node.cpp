#include "kernel/adapter/outbound/zerotiernode/node.h"

#include <charconv>
#include <mutex>

#include "kernel/common/netio/addr.h"

namespace zelk::outbound::zerotier {
namespace {

// This build's library: the node cannot run without the ZeroTier protocol, so the first
// thing a start makes already fails.
class MissingLibrary final : public Library {
 public:
  Result<std::shared_ptr<WireTransport>> NewTransport(TransportConfig) override { return Fail(ErrNoNodeLibrary()); }
  Result<std::shared_ptr<Node>> NewNode(NodeSettings) override { return Fail(ErrNoNodeLibrary()); }
};

struct LibrarySlot {
  std::mutex mu;
  std::shared_ptr<Library> library;
};
// A local static is built on the first call, once even with several threads, so the slot is ready
// however early another static asks for it.
LibrarySlot& Slot() {
  static LibrarySlot s;
  return s;
}

}  // namespace

// The match is exact and case-sensitive: "" gives Auto, while "Force" is an error.
Result<TCPFallbackMode> ParseTCPFallbackMode(std::string_view text) {
  if (text.empty() || text == "auto") return TCPFallbackMode::Auto;
  if (text == "force") return TCPFallbackMode::Force;
  if (text == "disable") return TCPFallbackMode::Disable;
  return Failf("invalid ZeroTier TCP fallback mode \"{}\"; expected auto, force, or disable", text);
}

std::string_view TCPFallbackModeName(TCPFallbackMode m) {
  switch (m) {
    case TCPFallbackMode::Auto:
      return "auto";
    case TCPFallbackMode::Force:
      return "force";
    case TCPFallbackMode::Disable:
      return "disable";
  }
  return "auto";
}

Result<void> ValidateTransportConfig(const TransportConfig& c) {
  if (c.primaryPort < 0 || c.primaryPort > 65535)
    return Fail(Error("ZeroTier primary port must be between 0 and 65535"));
  if (c.secondaryPort < -1 || c.secondaryPort > 65535)
    return Fail(Error("ZeroTier secondary port must be between -1 and 65535"));
  // Zero may stand in both fields, but any other equal pair fails: 0 and 0 pass, 9993 and 9993 do
  // not.
  if (c.primaryPort != 0 && c.primaryPort == c.secondaryPort)
    return Fail(Error("ZeroTier primary and secondary ports must differ"));
  // The relay is checked whatever the fallback mode is, Disable included.
  auto hp = netio::SplitHostPort(c.tcpFallbackRelay);
  if (!hp) {
    return Failf("invalid ZeroTier TCP fallback relay: {}",
                 Errorf("address {}: missing port in address", c.tcpFallbackRelay));
  }
  uint32_t port = 0;
  // The whole port text must be digits: "443x" stops before the end, "70000" fits 32 bits and
  // fails the range check, and a number too big for 32 bits sets ec.
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (hp->first.empty() || ec != std::errc() || end != hp->second.data() + hp->second.size() || port == 0 ||
      port > 65535)
    return Failf("invalid ZeroTier TCP fallback relay: {}", Error("relay host and port must be non-zero"));
  return {};
}

Error ErrNoNodeLibrary() { return Error("zerotier: the ZeroTier node library is not available in this build"); }

void SetLibrary(std::shared_ptr<Library> library) {
  std::lock_guard lock(Slot().mu);
  Slot().library = std::move(library);
}

std::shared_ptr<Library> CurrentLibrary() {
  std::lock_guard lock(Slot().mu);
  // Reached on the first use and again after SetLibrary(nullptr). The caller gets a shared pointer
  // of its own, so a later SetLibrary does not destroy a library still in use.
  if (!Slot().library) Slot().library = std::make_shared<MissingLibrary>();
  return Slot().library;
}

}  // namespace zelk::outbound::zerotier
