/*
 * Sets interface binding, routing mark and address reuse on a raw socket through functions stored
 * in a dialer or listen record. The add functions wrap the chain already there with Chain, so the
 * socket code later makes one call and the steps run in the order added. Binding and marking first
 * ask Skip about the address they are called with; address reuse does not. ICMPControl builds such
 * a chain afresh whenever its step runs, from the process-wide settings.
 */
#include "kernel/component/dialer/control.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kernel/common/sockopt/sockopt.h"
#include "kernel/component/dialer/settings.h"

namespace zelk::dialer {
namespace {

// With nothing earlier the step itself becomes the chain, since calling an empty std::function
// would throw.
ControlFn Chain(ControlFn earlier, ControlFn step) {
  if (!earlier) return step;
  return [earlier = std::move(earlier), step = std::move(step)](const Context& ctx, std::string_view network,
                                                                std::string_view address, int fd) -> Result<void> {
    if (auto r = earlier(ctx, network, address, fd); !r) return r;
    return step(ctx, network, address, fd);
  };
}

// The skip rule: an "ip:port" whose IP is no global unicast needs no binding or mark.
bool Skip(std::string_view address) {
  auto addr = netio::ParseAddrPort("", address);
  return addr && addr->ip && !IsGlobalUnicast(*addr->ip);
}

}  // namespace

bool IsGlobalUnicast(const netio::IPAddr& raw) {
  const netio::IPAddr ip = api::Unmap(raw);
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b == boost::asio::ip::address_v4::broadcast().to_bytes()) return false;
    return !(b[0] == 169 && b[1] == 254);
  }
  return !ip.to_v6().is_link_local();
}

void addControlToDialer(SocketDialer& d, ControlFn step) { d.Control = Chain(std::move(d.Control), std::move(step)); }

void addControlToListenConfig(ListenConfig& lc, ControlFn step) {
  lc.Control = Chain(std::move(lc.Control),
                     [step = std::move(step)](const Context&, std::string_view network, std::string_view address,
                                              int fd) { return step(Context::Background(), network, address, fd); });
}

ControlFn bindControl(std::string ifaceName) {
  return [ifaceName = std::move(ifaceName)](const Context&, std::string_view, std::string_view address,
                                            int fd) -> Result<void> {
    if (Skip(address)) return {};
    // The length excludes a terminator. An empty name would remove a binding instead of setting
    // one, so callers test for that before they add the step.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.data(), static_cast<socklen_t>(ifaceName.size())) !=
        0) {
      return Failf("setsockopt SO_BINDTODEVICE {}: {}", ifaceName, std::strerror(errno));
    }
    return {};
  };
}

ControlFn bindMarkToControl(int32_t mark) {
  return [mark](const Context&, std::string_view, std::string_view address, int fd) -> Result<void> {
    if (Skip(address)) return {};
    return sockopt::RawConnMark(fd, mark);
  };
}

void bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view, const netio::IPAddr&) {
  addControlToDialer(d, bindControl(ifaceName));
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view,
                                            std::string address, const api::AddrPort&) {
  addControlToListenConfig(lc, bindControl(ifaceName));
  return address;
}

void bindMarkToDialer(int32_t mark, SocketDialer& d, std::string_view, const netio::IPAddr&) {
  addControlToDialer(d, bindMarkToControl(mark));
}

void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view, std::string_view) {
  addControlToListenConfig(lc, bindMarkToControl(mark));
}

void addrReuseToListenConfig(ListenConfig& lc) {
  addControlToListenConfig(
      lc, [](const Context&, std::string_view, std::string_view, int fd) { return sockopt::RawConnReuseaddr(fd); });
}

ControlFn ICMPControl(netio::IPAddr destination) {
  return [destination](const Context&, std::string_view network, std::string_view address, int fd) -> Result<void> {
    std::string iface = GlobalInterfaceName.Load();
    if (iface.empty()) {
      // The finder is asked about the destination given at creation, while the skip rule judges
      // the address the step is called with.
      if (auto finder = GlobalInterfaceFinder.Load()) iface = finder->FindInterfaceName(destination);
    }
    SocketDialer d;
    if (!iface.empty()) addControlToDialer(d, bindControl(iface));
    if (const int32_t mark = GlobalRoutingMark.load(); mark != 0) {
      addControlToDialer(d, bindMarkToControl(mark));
    }
    // With neither interface nor mark the chain is empty and the socket is left as it is.
    if (!d.Control) return {};
    return d.Control(Context::Background(), network, address, fd);
  };
}

}  // namespace zelk::dialer
