/*
 * Keeps the process-wide set of inbound listeners in step with the configuration. Each ReCreate or
 * Patch call compares what runs with what is wanted, leaves matching listeners alone, closes the
 * others and starts new ones on the executor, which has to be set beforehand. Failures to start
 * are logged and not returned, so a caller learns the outcome from GetPorts, GetTunConf or
 * InboundListeners. A mutex for each kind orders these calls, while the single-port slots and the
 * TUN state are atomic values that can be read without it.
 */
#include "kernel/listener/listener.h"

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/http/http.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/mixed/mixed.h"
#include "kernel/listener/redir/redir.h"
#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/socks/socks.h"
#include "kernel/listener/tproxy/tproxy.h"
#include "kernel/listener/tunnel/tunnel.h"

namespace zelk::listener {
namespace {

// What runs for one single-port kind: a TCP listener and, for some kinds, a UDP one on the
// same address. Replaced whole; the listeners close when their last holder drops them.
template <class TCP, class UDP>
struct Slot {
  // For HTTP, UDP is void and this pair's second pointer stays null.
  std::shared_ptr<TCP> tcp;
  std::shared_ptr<UDP> udp;
};
template <class TCP, class UDP>
using SlotValue = atomic::TypedValue<std::shared_ptr<const Slot<TCP, UDP>>>;

using HTTPSlot = SlotValue<http::Listener, void>;
using SocksSlot = SlotValue<socks::Listener, socks::UDPListener>;
using RedirSlot = SlotValue<redir::Listener, tproxy::UDPListener>;
using TProxySlot = SlotValue<tproxy::Listener, tproxy::UDPListener>;
using MixedSlot = SlotValue<mixed::Listener, socks::UDPListener>;

// The slots and settings are atomic values; the three maps are plain and may only be touched under
// tunnelMux (the forwards) or inboundMux (the typed inbounds).
struct Manager {
  // Empty until SetExecutor is called; until then each start ends with the error of NoExecutor.
  atomic::TypedValue<std::optional<boost::asio::any_io_executor>> executor;
  atomic::Bool allowLan;
  atomic::TypedValue<std::string> bindAddress{std::string("*")};

  // One lock per single-port kind; the protocol-server, TUN and typed-inbound slots are
  // served by their own code under the last four (the tuic-server slot keeps its own lock).
  std::mutex httpMux, socksMux, redirMux, tproxyMux, mixedMux;
  std::mutex tunnelMux;
  std::mutex shadowSocksMux, vmessMux, tunMux, inboundMux;

  HTTPSlot http;
  SocksSlot socks;
  RedirSlot redir;
  TProxySlot tproxy;
  MixedSlot mixed;

  // Atomic because Cleanup and StopListener take the listener out without holding tunMux.
  atomic::TypedValue<std::shared_ptr<sing_tun::Listener>> tunListener;
  // The configuration last applied, with Enable cleared if its start failed.
  atomic::TypedValue<std::shared_ptr<const config::Tun>> lastTunConf;

  // Both maps are keyed by ForwardKey. The network is not in the key, as each network has its own
  // map.
  std::map<std::string, std::shared_ptr<tunnel::Listener>> tunnelTCP;
  std::map<std::string, std::shared_ptr<tunnel::PacketConn>> tunnelUDP;

  InboundMap inboundListeners;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Manager& M() {
  static Manager m;
  return m;
}

template <class L>
void CloseOf(const std::shared_ptr<L>& l) {
  if (l) (void)l->Close();
}
// The HTTP slot has no UDP place.
void CloseOf(const std::shared_ptr<void>&) {}

template <class TCP, class UDP>
std::shared_ptr<const Slot<TCP, UDP>> Load(const SlotValue<TCP, UDP>& v) {
  // A slot that was never filled, or was emptied by StopListener, reads as an empty pair, so
  // callers can use the result without a null check.
  auto s = v.Load();
  return s ? s : std::make_shared<const Slot<TCP, UDP>>();
}
template <class TCP, class UDP>
void Store(SlotValue<TCP, UDP>& v, std::shared_ptr<TCP> tcp, std::shared_ptr<UDP> udp) {
  // The pair is published as one new constant object, so a reader never sees the TCP listener of
  // one generation beside the UDP one of another.
  v.Store(std::make_shared<const Slot<TCP, UDP>>(Slot<TCP, UDP>{std::move(tcp), std::move(udp)}));
}

std::optional<boost::asio::any_io_executor> Executor() { return M().executor.Load(); }

Error NoExecutor() { return Error("listener executor not set"); }

// Gives 0 for an address that can't be split, an empty port, a non-digit or a value above 65535.
// ":7890" gives 7890. The range is checked after each digit, so a long run of digits ends the loop
// before port can overflow.
int PortOf(const std::string& address) {
  auto split = netio::SplitHostPort(address);
  if (!split) return 0;
  int port = 0;
  for (char c : split->second) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

// SOCKS and mixed: a TCP listener and a UDP socket, both or neither.
template <class TCP, class UDP, class NewTCP, class NewUDP>
void ReCreatePair(SlotValue<TCP, UDP>& slot, std::mutex& mu, int port, const api::TunnelPtr& tunnel, NewTCP newTCP,
                  NewUDP newUDP, const char* errorLine, const char* listeningLine) {
  // Held from the comparison to the final Store, so two calls for the same kind can't both try to
  // bind the address.
  std::lock_guard lock(mu);
  const std::string addr = genAddr(M().bindAddress.Load(), port, M().allowLan.Load());
  auto cur = Load(slot);
  auto tcp = cur->tcp;
  auto udp = cur->udp;
  if (tcp && tcp->RawAddress() != addr) {
    CloseOf(tcp);
    tcp = nullptr;
  }
  if (udp && udp->RawAddress() != addr) {
    CloseOf(udp);
    udp = nullptr;
  }
  if (tcp && udp) return;
  // Records the closing of stale listeners before the return for port 0, so a disabled port leaves
  // an empty slot.
  Store(slot, tcp, udp);
  if (portIsZero(addr)) return;
  auto ex = Executor();
  // Each failure leaves the slot empty, so the next call with the same port tries again. The log
  // line is a run-time argument, hence fmt::runtime.
  auto fail = [&](const Error& e) {
    log::Errorln(fmt::runtime(errorLine), e.Message());
    Store(slot, std::shared_ptr<TCP>(), std::shared_ptr<UDP>());
  };
  if (!ex) return fail(NoExecutor());
  // One of the two may still run on the address: it is replaced with the other.
  CloseOf(tcp);
  CloseOf(udp);
  Store(slot, std::shared_ptr<TCP>(), std::shared_ptr<UDP>());
  auto t = newTCP(*ex, addr, tunnel);
  if (!t) return fail(t.error());
  auto u = newUDP(*ex, addr, tunnel);
  // Without its UDP socket the new TCP listener is closed again, to keep the rule of both or
  // neither.
  if (!u) {
    CloseOf(*t);
    return fail(u.error());
  }
  Store(slot, *t, *u);
  log::Infoln(fmt::runtime(listeningLine), (*t)->Address());
}

// Redir and TProxy: the TCP listener decides; the UDP socket is optional.
template <class TCP, class NewTCP>
void ReCreateTransparent(SlotValue<TCP, tproxy::UDPListener>& slot, std::mutex& mu, int port,
                         const api::TunnelPtr& tunnel, NewTCP newTCP, const char* errorLine, const char* udpWarning,
                         const char* listeningLine) {
  std::lock_guard lock(mu);
  const std::string addr = genAddr(M().bindAddress.Load(), port, M().allowLan.Load());
  auto cur = Load(slot);
  // Only the TCP listener is compared. If its UDP socket failed to start, a repeated call with the
  // same address doesn't retry it.
  if (cur->tcp && cur->tcp->RawAddress() == addr) return;
  CloseOf(cur->tcp);
  if (cur->udp && cur->udp->RawAddress() == addr) {
    Store(slot, std::shared_ptr<TCP>(), cur->udp);
    return;
  }
  CloseOf(cur->udp);
  // The slot is emptied first, so each early return below leaves it saying that nothing runs.
  Store(slot, std::shared_ptr<TCP>(), std::shared_ptr<tproxy::UDPListener>());
  if (portIsZero(addr)) return;
  auto ex = Executor();
  if (!ex) {
    log::Errorln(fmt::runtime(errorLine), NoExecutor().Message());
    return;
  }
  auto t = newTCP(*ex, addr, tunnel);
  if (!t) {
    log::Errorln(fmt::runtime(errorLine), t.error().Message());
    return;
  }
  std::shared_ptr<tproxy::UDPListener> udp;
  // The UDP socket gets a strand, so its handlers don't run at the same time. If it can't be
  // opened, the TCP listener still goes into the slot, with a null UDP pointer.
  if (auto u = tproxy::NewUDP(NewStrandOf(*ex), addr, tunnel, {}); u) {
    udp = *u;
  } else {
    log::Warnln(fmt::runtime(udpWarning), u.error().Message());
  }
  Store(slot, *t, udp);
  log::Infoln(fmt::runtime(listeningLine), (*t)->Address());
}

// One port forward for one network. All four fields take part in the comparison, so changing just
// the proxy replaces the forward.
struct addrProxy {
  std::string network, addr, target, proxy;
  friend bool operator==(const addrProxy&, const addrProxy&) = default;
};

std::string ForwardKey(const addrProxy& a) { return a.addr + "/" + a.target + "/" + a.proxy; }

addrProxy FromKey(const std::string& network, const std::string& key) {
  addrProxy a{network, "", "", ""};
  auto first = key.find('/');
  auto second = first == std::string::npos ? std::string::npos : key.find('/', first + 1);
  a.addr = key.substr(0, first);
  // If there is no second slash, the count wraps to a huge value and substr cuts it to the end of
  // the key.
  if (first != std::string::npos) a.target = key.substr(first + 1, second - first - 1);
  if (second != std::string::npos) a.proxy = key.substr(second + 1);
  return a;
}

template <class T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

void SetExecutor(boost::asio::any_io_executor ex) { M().executor.Store(std::move(ex)); }
std::optional<boost::asio::any_io_executor> GetExecutor() { return Executor(); }

// Like SetBindAddress, this only stores the value. Running listeners move to the new address at
// their next ReCreate call.
void SetAllowLan(bool allowLan) { M().allowLan.Store(allowLan); }
bool AllowLan() { return M().allowLan.Load(); }
void SetBindAddress(std::string host) { M().bindAddress.Store(std::move(host)); }
std::string BindAddress() { return M().bindAddress.Load(); }

std::string genAddr(const std::string& host, int port, bool allowLan) {
  if (!allowLan) return fmt::format("127.0.0.1:{}", port);
  if (host == "*") return fmt::format(":{}", port);
  return fmt::format("{}:{}", host, port);
}

// An address that can't be split counts as port 0 as well, so callers start nothing for it.
bool portIsZero(const std::string& addr) {
  auto split = netio::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

void ReCreateHTTP(int port, api::TunnelPtr tunnel) {
  auto& m = M();
  std::lock_guard lock(m.httpMux);
  const std::string addr = genAddr(m.bindAddress.Load(), port, m.allowLan.Load());
  auto cur = Load(m.http);
  if (cur->tcp) {
    if (cur->tcp->RawAddress() == addr) return;
    // The old listener is closed and cleared before the port check, so port 0 switches HTTP off.
    CloseOf(cur->tcp);
    Store(m.http, std::shared_ptr<http::Listener>(), std::shared_ptr<void>());
  }
  if (portIsZero(addr)) return;
  auto ex = Executor();
  if (!ex) {
    log::Errorln("Start HTTP server error: {}", NoExecutor().Message());
    return;
  }
  auto l = http::New(*ex, addr, tunnel, {});
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error().Message());
    return;
  }
  Store(m.http, *l, std::shared_ptr<void>());
  log::Infoln("HTTP proxy listening at: {}", (*l)->Address());
}

void ReCreateSocks(int port, api::TunnelPtr tunnel) {
  ReCreatePair(
      M().socks, M().socksMux, port, tunnel,
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return socks::New(ex, a, t, {}); },
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return socks::NewUDP(ex, a, t, {}); },
      "Start SOCKS server error: {}", "SOCKS proxy listening at: {}");
}

// The UDP half is the same SOCKS listener type that ReCreateSocks uses; only the TCP half differs.
void ReCreateMixed(int port, api::TunnelPtr tunnel) {
  ReCreatePair(
      M().mixed, M().mixedMux, port, tunnel,
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return mixed::New(ex, a, t, {}); },
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return socks::NewUDP(ex, a, t, {}); },
      "Start Mixed(http+socks) server error: {}", "Mixed(http+socks) proxy listening at: {}");
}

void ReCreateRedir(int port, api::TunnelPtr tunnel) {
  ReCreateTransparent(
      M().redir, M().redirMux, port, tunnel,
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return redir::New(ex, a, t, {}); },
      "Start Redir server error: {}", "Failed to start Redir UDP Listener: {}", "Redirect proxy listening at: {}");
}

void ReCreateTProxy(int port, api::TunnelPtr tunnel) {
  ReCreateTransparent(
      M().tproxy, M().tproxyMux, port, tunnel,
      [](auto& ex, const std::string& a, const api::TunnelPtr& t) { return tproxy::New(ex, a, t, {}); },
      "Start TProxy server error: {}", "Failed to start TProxy UDP Listener: {}", "TProxy server listening at: {}");
}

// Works on the difference between two lists: forwards that run but aren't configured are closed,
// and those configured but not running are started. One that failed to start never enters the
// maps, so the next call tries it again.
void PatchTunnel(const std::vector<TunnelConfig>& tunnels, api::TunnelPtr tunnel) {
  auto& m = M();
  std::lock_guard lock(m.tunnelMux);
  std::vector<addrProxy> running;
  for (const auto& [key, l] : m.tunnelTCP) running.push_back(FromKey("tcp", key));
  for (const auto& [key, l] : m.tunnelUDP) {
    auto a = FromKey("udp", key);
    if (!Contains(running, a)) running.push_back(a);
  }
  std::vector<addrProxy> configured;
  for (const auto& t : tunnels) {
    // One entry for each network: a tunnel with "tcp" and "udp" becomes two forwards that are kept
    // or replaced independently.
    for (const auto& n : t.Network) configured.push_back({n, t.Address, t.Target, t.Proxy});
  }
  // Closing comes before starting, so a forward whose target changed can bind the address its
  // predecessor held.
  for (const auto& r : running) {
    if (Contains(configured, r)) continue;
    const std::string key = ForwardKey(r);
    if (r.network == "tcp") {
      if (auto it = m.tunnelTCP.find(key); it != m.tunnelTCP.end()) {
        CloseOf(it->second);
        m.tunnelTCP.erase(it);
      }
    } else if (auto it = m.tunnelUDP.find(key); it != m.tunnelUDP.end()) {
      CloseOf(it->second);
      m.tunnelUDP.erase(it);
    }
  }
  auto ex = Executor();
  for (const auto& c : configured) {
    // running is the list taken before the removals, but an entry that is also configured was not
    // removed, so it is still live.
    if (Contains(running, c)) continue;
    if (!ex) {
      log::Errorln("Start tunnel {} error: {}", c.target, NoExecutor().Message());
      continue;
    }
    // Each forward on a strand of its own: a UDP socket and its read task share it.
    inbound::ListenConfig lc(NewStrandOf(*ex), 0);
    const std::string key = ForwardKey(c);
    if (c.network == "tcp") {
      auto l = tunnel::New(c.addr, c.target, c.proxy, lc, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", c.target, l.error().Message());
        continue;
      }
      m.tunnelTCP[key] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", c.target, c.proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(c.addr, c.target, c.proxy, lc, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", c.target, l.error().Message());
        continue;
      }
      m.tunnelUDP[key] = *l;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", c.target, c.proxy, (*l)->Address());
    }
  }
}

// Matches listeners by name and replaces one only if its configuration changed. With dropOld
// false, running listeners whose names are absent from the new map stay.
void PatchInboundListeners(const InboundMap& newListenerMap, api::TunnelPtr tunnel, bool dropOld) {
  auto& m = M();
  std::lock_guard lock(m.inboundMux);
  for (const auto& [name, newListener] : newListenerMap) {
    // A null entry starts nothing, but its name still counts as present below, so a running
    // listener of that name survives dropOld.
    if (!newListener) continue;
    if (auto it = m.inboundListeners.find(name); it != m.inboundListeners.end()) {
      auto oldConfig = it->second->Config();
      auto newConfig = newListener->Config();
      // The same object or an equal configuration keeps the running listener. If either
      // configuration is null they can't be compared, and the listener is replaced.
      if (it->second == newListener || (oldConfig && newConfig && oldConfig->Equal(*newConfig))) continue;
      (void)it->second->Close();
      // The old listener goes before the new one listens, since both may want the same port. If
      // Listen then fails, the name is left without a listener until a later call succeeds.
      m.inboundListeners.erase(it);
    }
    if (auto l = newListener->Listen(tunnel); !l) {
      log::Errorln("Listener {} listen err: {}", name, l.error().Message());
      continue;
    }
    m.inboundListeners[name] = newListener;
  }
  if (!dropOld) return;
  for (auto it = m.inboundListeners.begin(); it != m.inboundListeners.end();) {
    if (newListenerMap.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    // erase returns the next element; the erased iterator must not be advanced.
    it = m.inboundListeners.erase(it);
  }
}

// Returns a copy of the map made under the lock; the listeners themselves are shared with the
// manager.
InboundMap InboundListeners() {
  auto& m = M();
  std::lock_guard lock(m.inboundMux);
  return m.inboundListeners;
}

// nlohmann::json finds this function by its name and argument type when a Ports is converted.
void to_json(nlohmann::json& j, const Ports& p) {
  j = nlohmann::json{{"port", p.Port},
                     {"socks-port", p.SocksPort},
                     {"redir-port", p.RedirPort},
                     {"tproxy-port", p.TProxyPort},
                     {"mixed-port", p.MixedPort},
                     {"ss-config", p.ShadowSocksConfig},
                     {"vmess-config", p.VmessConfig}};
}

// Takes no locks, so ports of different kinds may stem from different moments. The port is parsed
// from the listener's own address, and 0 means that nothing runs. ShadowSocksConfig and
// VmessConfig keep their defaults.
Ports GetPorts() {
  auto& m = M();
  Ports p;
  auto portOf = [](const auto& slot) {
    auto s = slot.Load();
    return s && s->tcp ? PortOf(s->tcp->Address()) : 0;
  };
  p.Port = portOf(m.http);
  p.SocksPort = portOf(m.socks);
  p.RedirPort = portOf(m.redir);
  p.TProxyPort = portOf(m.tproxy);
  p.MixedPort = portOf(m.mixed);
  return p;
}

namespace {

void closeTunListener() {
  // Swap hands the listener to one caller only, so calls that overlap don't close it twice.
  if (auto l = M().tunListener.Swap(nullptr)) (void)l->Close();
}

}  // namespace

void ReCreateTun(config::Tun tun, api::TunnelPtr tunnel) {
  // Sorting the private copy first keeps a mere change of order in the lists from looking like a
  // new configuration to Equal.
  tun.Sort();
  auto& m = M();
  std::lock_guard lock(m.tunMux);
  // Captures tun by reference, so the call at the end also saves an Enable that was cleared after
  // a failed start.
  auto store = [&] { m.lastTunConf.Store(std::make_shared<const config::Tun>(tun)); };
  auto running = m.tunListener.Load();
  auto last = m.lastTunConf.Load();
  // The same configuration keeps the adapter and only tells it to reload. If nothing runs, the
  // start is tried even when the configuration is unchanged.
  if (running && tun.Equal(last ? *last : config::Tun{})) {
    running->OnReload();
    store();
    return;
  }
  closeTunListener();
  if (tun.Enable) {
    auto ex = Executor();
    auto l = ex ? sing_tun::Listener::New(*ex, tunnel, {}, tun)
                : Result<std::shared_ptr<sing_tun::Listener>>(Fail(NoExecutor()));
    if (l) {
      m.tunListener.Store(*l);
      log::Infoln("[TUN] Tun adapter listening at: {}", (*l)->Address());
    } else {
      log::Errorln("Start TUN listening error: {}", l.error().Message());
      // Makes GetTunConf report TUN as off after a failure, rather than as it was requested.
      tun.Enable = false;
    }
  }
  store();
}

// The running listener's own configuration comes first; the stored one answers only while no
// adapter runs, and a default one before the first ReCreateTun.
config::Tun GetTunConf() {
  if (auto l = M().tunListener.Load()) return l->Config();
  auto last = M().lastTunConf.Load();
  return last ? *last : config::Tun{};
}

void Cleanup() { closeTunListener(); }

// Empties the five single-port slots, where Load later reads the null as an empty pair, so
// ReCreate calls can start them again. The port forwards and typed inbounds in the maps are not
// touched here.
void StopListener() {
  auto& m = M();
  auto stop = [](auto& slot) {
    if (auto s = slot.Swap(nullptr)) {
      CloseOf(s->tcp);
      CloseOf(s->udp);
    }
  };
  // SOCKS, HTTP, Redir, TProxy, Mixed: each TCP before its UDP.
  stop(m.socks);
  stop(m.http);
  stop(m.redir);
  stop(m.tproxy);
  stop(m.mixed);
  CloseTuic();
  closeTunListener();
}

}  // namespace zelk::listener
