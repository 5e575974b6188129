/*
 * Supplies the node used when no other is installed, the process-wide factory that can replace it,
 * and the choice of exit node from text. NewNode asks the factory slot first and falls back to the
 * library node, whose operations fail with one fixed error.
 */
#include "kernel/adapter/outbound/tailscale/node.h"

#include <mutex>

namespace zelk::outbound::tailscale {
namespace {

// Holds no state and ignores its settings. Close succeeds, so an owner can shut it down normally
// although Start failed, and TailscaleIPs reports both addresses as absent because it has no way
// to return an error.
class LibraryNode final : public Node {
 public:
  netio::Task<Result<void>> Start() override { co_return Fail(ErrNoNodeLibrary()); }
  netio::Task<Result<std::shared_ptr<Watcher>>> Watch(Context) override { co_return Fail(ErrNoNodeLibrary()); }
  netio::Task<Result<void>> EditPrefs(Context, MaskedPrefs) override { co_return Fail(ErrNoNodeLibrary()); }
  netio::Task<Result<Status>> GetStatus(Context) override { co_return Fail(ErrNoNodeLibrary()); }
  netio::Task<Result<void>> WaitNetStack(Context) override { co_return Fail(ErrNoNodeLibrary()); }
  std::pair<std::optional<netio::IPAddr>, std::optional<netio::IPAddr>> TailscaleIPs() override { return {}; }
  netio::Task<Result<netio::ConnPtr>> DialTCP(Context, netio::IPAddr, netio::IPAddr, uint16_t) override {
    co_return Fail(ErrNoNodeLibrary());
  }
  Result<netio::PacketConnPtr> ListenUDP(std::string) override { return Fail(ErrNoNodeLibrary()); }
  netio::Task<Result<std::vector<std::byte>>> QueryDNS(Context, std::string, std::string) override {
    co_return Fail(ErrNoNodeLibrary());
  }
  Result<void> Close() override { return {}; }
};

struct FactorySlot {
  std::mutex mu;
  NodeFactory factory;
};
// A function-local static is built on first use, so the slot is ready even when called during
// static initialization elsewhere.
FactorySlot& Slot() {
  static FactorySlot s;
  return s;
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::NoState:
      return "NoState";
    case State::InUseOtherUser:
      return "InUseOtherUser";
    case State::NeedsLogin:
      return "NeedsLogin";
    case State::NeedsMachineAuth:
      return "NeedsMachineAuth";
    case State::Stopped:
      return "Stopped";
    case State::Starting:
      return "Starting";
    case State::Running:
      return "Running";
  }
  // Reached only by a value outside the enumeration, such as a number cast to State.
  return "Unknown";
}

// On any failure prefs is left as it was.
Result<void> SetExitNodeFromText(Prefs& prefs, std::string_view text, const Status& status) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  // Text that parses as an address is taken without looking at the peers, so it need not belong to
  // one.
  if (!ec) {
    prefs.ExitNodeIP = ip;
    return {};
  }
  const PeerStatus* match = nullptr;
  for (const auto& p : status.Peers) {
    if (p.HostName != text) continue;
    // Peers are compared by exact, case-sensitive name before their exit node offer is considered.
    // Two peers with one name are therefore ambiguous even if just one of them offers itself.
    if (match) return Failf("ambiguous exit node name \"{}\"", std::string(text));
    match = &p;
  }
  if (!match) return Failf("invalid value \"{}\" for exit node: no node found", std::string(text));
  if (!match->ExitNodeOption) return Failf("node \"{}\" is not advertising an exit node", std::string(text));
  if (match->TailscaleIPs.empty()) return Failf("node \"{}\" has no tailnet address", std::string(text));
  // A peer may have several addresses; the first one listed is used.
  prefs.ExitNodeIP = match->TailscaleIPs.front();
  return {};
}

Error ErrNoNodeLibrary() { return Error("tailscale: the Tailscale node library is not available in this build"); }

NodePtr NewLibraryNode(NodeSettings) { return std::make_shared<LibraryNode>(); }

void SetNodeFactory(NodeFactory factory) {
  std::lock_guard lock(Slot().mu);
  Slot().factory = std::move(factory);
}

NodePtr NewNode(NodeSettings settings) {
  NodeFactory f;
  {
    // The factory is copied under the lock and called after its release. The mutex is not
    // recursive, so a factory that itself called NewNode or SetNodeFactory would otherwise
    // deadlock.
    std::lock_guard lock(Slot().mu);
    f = Slot().factory;
  }
  return f ? f(std::move(settings)) : NewLibraryNode(std::move(settings));
}

}  // namespace zelk::outbound::tailscale
