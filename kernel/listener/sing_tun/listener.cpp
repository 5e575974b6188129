/*
 * Brings the TUN inbound up and takes it down again. New translates the options, builds the flow
 * handler, starts the monitors, opens the device, runs the stack on it and finishes with the
 * firewall redirect. Each part is stored in the Listener as soon as it exists, so Close can undo a
 * start that stopped halfway. The dialer's interface finder and routing mark are shared by the
 * whole process, so Close and OnReload change them by compare-and-swap and leave another owner's
 * value alone.
 */
#include "kernel/listener/sing_tun/listener.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kernel/common/log/log.h"
#include "kernel/component/iface/iface.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/listener/sing_tun/finder.h"
#include "kernel/listener/sing_tun/handler.h"
#include "kernel/tun/device.h"
#include "kernel/tun/monitor.h"
#include "kernel/tun/userspace/stacks.h"

namespace zelk::listener::sing_tun {
namespace {

// Puts the failed step before the cause's text, as in "start NetworkUpdateMonitor: ...", and keeps
// the cause inside the new error.
Error Wrapped(std::string_view context, const Error& cause) {
  return Error::Wrap(fmt::format("{}: {}", context, cause.Message()), cause);
}

// The address after the prefix's own; none when it has no successor.
std::optional<netio::IPAddr> Successor(const netio::IPAddr& a) {
  if (a.is_v4()) {
    auto v = a.to_v4().to_uint();
    if (v == UINT32_MAX) return std::nullopt;
    return boost::asio::ip::address_v4(v + 1);
  }
  auto b = a.to_v6().to_bytes();
  // Adds one from the last byte. A byte that wraps to 0 carries into the one on its left, and the
  // first that does not wrap ends the sum: ::ff becomes ::100. Only the all-ones address carries
  // out of the loop.
  for (int i = 15; i >= 0; --i)
    if (++b[static_cast<size_t>(i)] != 0) return boost::asio::ip::address_v6(b);
  return std::nullopt;
}

// Entries are separated by spaces, and an empty list gives "[]".
std::string PrefixList(const std::vector<config::Prefix>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

// New also lower-cases this text to select the stack, so a changed spelling here changes more than
// the display. Values other than System and Mixed fall to the default.
std::string_view StackDisplayName(api::TUNStack s) {
  switch (s) {
    case api::TUNStack::System:
      return "System";
    case api::TUNStack::Mixed:
      return "Mixed";
    default:
      return "gVisor";
  }
}

// Splits the joined route lists by family, keeping their order.
void SplitByFamily(const std::vector<const std::vector<config::Prefix>*>& lists, std::vector<config::Prefix>& v4,
                   std::vector<config::Prefix>& v6) {
  // The family is read from each address and not from the list it came in, so an IPv4 prefix in an
  // Inet6 list still lands in v4.
  for (const auto* l : lists)
    for (const auto& p : *l) (p.Addr.is_v4() ? v4 : v6).push_back(p);
}

std::vector<tun::Range> DeviceRanges(const std::vector<config::Range>& in) {
  std::vector<tun::Range> out;
  out.reserve(in.size());
  for (const auto& r : in) out.push_back({r.Start, r.End});
  return out;
}

}  // namespace

// The argument is ignored; the result is the fixed default name.
std::string CalculateInterfaceName(const std::string&) { return kDefaultDeviceName; }

Result<std::string> getTunnelName(int fd) { return tun::TunnelName(fd); }

// Errors found before the Listener object exists return through Fail, since there is nothing to
// undo yet. Later ones must go through the local fail, which closes the half-built listener first.
Result<std::shared_ptr<Listener>> Listener::New(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel,
                                                inbound::Additions additions, config::Tun options) {
  if (additions.empty()) additions = inbound::DefaultAdditions("TUN");
  // The default is written into the options themselves, so Config() reports it instead of 0.
  if (options.GSOMaxSize == 0) options.GSOMaxSize = config::kDefaultGSOMaxSize;
  std::string tunName = options.Device;
  // With a descriptor the name is read from the device behind it, and the configured name stays
  // when that lookup fails.
  if (options.FileDescriptor == 0 && tunName.empty()) tunName = CalculateInterfaceName(options.Device);
  if (options.FileDescriptor > 0) {
    auto name = getTunnelName(static_cast<int>(options.FileDescriptor));
    if (!name) {
      log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}", options.FileDescriptor,
                  options.Device);
    } else {
      log::Debugln("[TUN] use tun name {} for fd {}", *name, options.FileDescriptor);
      tunName = *name;
    }
  }
  tun::DeviceOptions dev;
  SplitByFamily({&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress}, dev.Inet4RouteAddress,
                dev.Inet6RouteAddress);
  SplitByFamily({&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress},
                dev.Inet4RouteExcludeAddress, dev.Inet6RouteExcludeAddress);
  // The last argument opens the error text, so a range of "1000:" is reported as "parse
  // include_uid_range: missing range end: 1000:". All lists are parsed before anything is made.
  auto includeUID = config::ParseRanges(options.IncludeUID, options.IncludeUIDRange, "parse include_uid_range");
  if (!includeUID) return Fail(includeUID.error());
  auto excludeUID = config::ParseRanges(options.ExcludeUID, options.ExcludeUIDRange, "parse exclude_uid_range");
  if (!excludeUID) return Fail(excludeUID.error());
  auto excludeSrcPort =
      config::ParseRanges(options.ExcludeSrcPort, options.ExcludeSrcPortRange, "parse exclude_src_port_range");
  if (!excludeSrcPort) return Fail(excludeSrcPort.error());
  auto excludeDstPort =
      config::ParseRanges(options.ExcludeDstPort, options.ExcludeDstPortRange, "parse exclude_dst_port_range");
  if (!excludeDstPort) return Fail(excludeDstPort.error());
  // The hardware addresses do not go into dev here; they are handed to PrepareAutoRedirect and
  // have no effect without auto-redirect.
  auto includeMAC = config::ParseHardwareAddrs(options.IncludeMACAddress, "parse include_mac_address");
  if (!includeMAC) return Fail(includeMAC.error());
  auto excludeMAC = config::ParseHardwareAddrs(options.ExcludeMACAddress, "parse exclude_mac_address");
  if (!excludeMAC) return Fail(excludeMAC.error());
  dev.IncludeUID = DeviceRanges(*includeUID);
  dev.ExcludeUID = DeviceRanges(*excludeUID);
  dev.ExcludeSrcPort = DeviceRanges(*excludeSrcPort);
  dev.ExcludeDstPort = DeviceRanges(*excludeDstPort);
  dev.IncludeInterface = options.IncludeInterface;
  dev.ExcludeInterface = options.ExcludeInterface;
  dev.StrictRoute = options.StrictRoute;
  auto hijack = config::ParseDNSHijack(options.DNSHijack);
  if (!hijack) return Fail(hijack.error());
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list) {
      auto next = Successor(p.Addr);
      if (!next) continue;
      dnsServerIp.push_back(next->to_string());
      hijack->push_back({*next, 53});
    }

  ListenerHandler::Options ho;
  ho.tunnel = tunnel;
  ho.type = api::Type::Tun;
  ho.additions = std::move(additions);
  ho.dnsAddrPorts = std::move(*hijack);
  ho.inet4Address = options.Inet4Address;
  ho.inet6Address = options.Inet6Address;
  ho.disableICMPForwarding = options.DisableICMPForwarding;
  ho.executor = ex;

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = std::make_shared<ListenerHandler>(std::move(ho));
  l->tun_name_ = tunName;
  // From here on a failure closes what was made.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    l->network_update_monitor_ = std::make_shared<tun::NetworkUpdateMonitor>();
    if (auto r = l->network_update_monitor_->Start(); !r) return fail(Wrapped("start NetworkUpdateMonitor", r.error()));
    // This monitor is built on the network monitor, which is therefore created and started first
    // and closed last.
    l->default_interface_monitor_ = std::make_shared<tun::DefaultInterfaceMonitor>(l->network_update_monitor_);
    l->network_update_monitor_->RegisterCallback([] { (void)DefaultInterfaceFinder::Default().Update(); });
    // A null pointer means that no default interface is left. The interface cache and the
    // resolver's connections are reset in both cases, because both may still reflect the old
    // interface. The callback captures nothing, so it does not keep the listener alive.
    l->default_interface_monitor_->RegisterCallback([](const tun::DefaultInterface* i) {
      if (i) {
        log::Warnln("[TUN] default interface changed by monitor, => {}", i->Name);
      } else {
        log::Errorln("[TUN] default interface lost by monitor");
      }
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (auto r = l->default_interface_monitor_->Start(); !r)
      return fail(Wrapped("start DefaultInterfaceMonitor", r.error()));
    if (options.AutoDetectInterface) {
      // The finder is installed process-wide, and a shared pointer in it would keep the monitor
      // alive. Once the monitor is gone the finder gets an empty name.
      std::weak_ptr<tun::DefaultInterfaceMonitor> mon = l->default_interface_monitor_;
      l->c_dialer_interface_finder_ =
          std::make_shared<DialerInterfaceFinder>(tunName, DefaultInterfaceFinder::Default(), [mon] {
            auto m = mon.lock();
            return m ? m->Current().Name : std::string();
          });
      // The swap succeeds only while no finder is installed, which limits the process to one
      // listener with auto-detect-interface.
      if (!dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, l->c_dialer_interface_finder_)) {
        // A set pointer means a claim that was won. Left in place, it would let OnReload install
        // the finder of a refused listener.
        l->c_dialer_interface_finder_.reset();
        return fail(Error("not allowed two tun listener using auto-detect-interface"));
      }
    }
  }

  dev.Name = tunName;
  dev.Inet4Address = options.Inet4Address;
  dev.Inet6Address = options.Inet6Address;
  // A zero option stands for "not set" and takes the default here and in the fields below; for the
  // MTU that is 9000.
  dev.MTU = options.MTU ? options.MTU : config::kDefaultMTU;
  dev.GSO = options.GSO;
  dev.AutoRoute = options.AutoRoute;
  dev.TableIndex =
      static_cast<int>(options.IPRoute2TableIndex ? options.IPRoute2TableIndex : config::kDefaultTableIndex);
  dev.RuleIndex = static_cast<int>(options.IPRoute2RuleIndex ? options.IPRoute2RuleIndex : config::kDefaultRuleIndex);
  dev.FileDescriptor = static_cast<int>(options.FileDescriptor);

  if (options.AutoRedirect) {
    // With auto-detect-interface the monitors already run and the finder is already installed at
    // this point, so this refusal has to close them too.
    if (!options.AutoRoute) return fail(Error("`auto-route` is required by `auto-redirect`"));
    dev.AutoRedirect = true;
    dev.AutoRedirectInputMark =
        options.AutoRedirectInputMark ? options.AutoRedirectInputMark : config::kDefaultInputMark;
    dev.AutoRedirectOutputMark =
        options.AutoRedirectOutputMark ? options.AutoRedirectOutputMark : config::kDefaultOutputMark;
    dev.AutoRedirectFallbackRuleIndex =
        static_cast<int>(options.AutoRedirectIPRoute2FallbackRuleIndex ? options.AutoRedirectIPRoute2FallbackRuleIndex
                                                                       : config::kDefaultFallbackRuleIndex);
    // Receives dev by mutable reference and so has to run before the device is opened from it.
    if (auto r = l->PrepareAutoRedirect(tunnel, dev, *includeMAC, *excludeMAC); !r) return fail(r.error());
  } else if (!includeMAC->empty() || !excludeMAC->empty()) {
    log::Warnln("[TUN] include-mac-address and exclude-mac-address take effect with auto-redirect only");
  }

  std::string stackName(StackDisplayName(options.Stack));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF. "gVisor" becomes "gvisor".
  for (auto& c : stackName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tun::userspace::PrepareDevice(stackName, dev);
  auto device = tun::Device::Open(dev);
  if (!device) return fail(Wrapped("configure tun interface", device.error()));
  // Stored only after the device is open, right before the blacklist is extended. Close removes
  // whatever this list holds, so an earlier failure must leave it empty or it would remove entries
  // this listener never added.
  l->dns_server_ip_ = dnsServerIp;
  resolver::AddSystemDnsBlacklist(l->dns_server_ip_);

  tun::StackOptions so;
  so.executor = ex;
  so.device = *device;
  so.handler = l->handler_;
  so.udpTimeout = std::chrono::seconds(options.UDPTimeout ? options.UDPTimeout : config::kDefaultUDPTimeoutSeconds);
  so.icmpTimeout = std::chrono::seconds(options.ICMPTimeout ? options.ICMPTimeout : config::kDefaultICMPTimeoutSeconds);
  // Stored before the stack is made, so that a failure from here on closes the device.
  l->tun_if_ = *device;
  auto stack = tun::userspace::NewStack(stackName, std::move(so));
  if (!stack) return fail(stack.error());
  // The stack is not yet a member, so Close would not see it. It is closed here, ahead of the
  // device that fail closes.
  if (auto r = (*stack)->Start(); !r) {
    (void)(*stack)->Close();
    return fail(r.error());
  }
  l->tun_stack_ = std::move(*stack);

  // Runs after the stack is stored, so a failure here takes the stack down as well.
  if (l->auto_redirect_) {
    if (auto r = l->StartAutoRedirect(ex, tunnel, dev); !r) return fail(r.error());
  }

  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string display = tunName;
  // Descriptor 7 gives "zelk_cloud(fd=7)" in front of the address lists.
  if (options.FileDescriptor != 0) display = fmt::format("{}(fd={})", tunName, options.FileDescriptor);
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", display,
                             PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), dev.MTU,
                             options.AutoRoute, options.AutoRedirect, StackDisplayName(options.Stack));
  return l;
}

// Covers a listener that is dropped without Close, including one whose start failed. After an
// earlier Close it does nothing.
Listener::~Listener() { (void)Close(); }

// Works on a partly built listener by testing each member first. A second call returns success,
// even if the first one reported an error.
Result<void> Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!dns_server_ip_.empty()) resolver::RemoveSystemDnsBlacklist(dns_server_ip_);
  if (auto_redirect_output_mark_ != 0) {
    // compare_exchange_strong overwrites its expected value on failure, so it gets a copy. The
    // mark goes back to 0 only if it is still this listener's.
    int32_t mine = auto_redirect_output_mark_;
    dialer::GlobalRoutingMark.compare_exchange_strong(mine, 0);
  }
  if (c_dialer_interface_finder_) {
    dialer::InterfaceFinderPtr mine = c_dialer_interface_finder_;
    (void)dialer::GlobalInterfaceFinder.CompareAndSwap(mine, nullptr);
  }
  // A failing step does not stop the ones after it; the last error seen is returned.
  Result<void> last;
  auto note = [&](Result<void> r) {
    if (!r) last = std::move(r);
  };
  // Rule updates are unsubscribed before the redirect they feed is closed, and the stack is closed
  // before the device it reads from.
  if (rule_update_callback_closer_) note(rule_update_callback_closer_->Close());
  if (tun_stack_) note(tun_stack_->Close());
  if (tun_if_) note(tun_if_->Close());
  if (auto_redirect_) {
    // Keeps the redirect from being closed while another holder of this mutex is at work.
    std::lock_guard lock(rule_update_mutex_);
    note(auto_redirect_->Close());
  }
  if (redirect_server_) redirect_server_->Close();
  if (default_interface_monitor_) note(default_interface_monitor_->Close());
  if (network_update_monitor_) note(network_update_monitor_->Close());
  return last;
}

// Gives zeros until a stack is stored. Close keeps the stack object, so the counters can still be
// asked for afterwards.
std::pair<uint64_t, uint64_t> Listener::PacketsAndWakeups() const {
  if (!tun_stack_) return {0, 0};
  auto c = tun_stack_->Counters();
  return {c.packets, c.wakeups};
}

// Claims the mark only while it is 0 and the finder only while none is installed, so another owner
// is never displaced. A closed listener must not claim them, since its Close would not run again
// to release them.
void Listener::OnReload() {
  if (closed_) return;
  if (auto_redirect_output_mark_ != 0) {
    int32_t none = 0;
    dialer::GlobalRoutingMark.compare_exchange_strong(none, auto_redirect_output_mark_);
  }
  if (c_dialer_interface_finder_)
    (void)dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, c_dialer_interface_finder_);
}

}  // namespace zelk::listener::sing_tun
