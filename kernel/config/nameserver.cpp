/*
 * Turns the server texts of the DNS settings into name server records. parseNameServer gives a
 * bare text a scheme, parses it as a URL, reads proxy name and parameters from the fragment, and
 * has ByScheme pick transport and address, where hostWithDefaultPort fills in a missing port. A
 * record equal to an earlier one is dropped, and the first text that fails ends the whole list.
 * isPureIPServer works on the finished records.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "kernel/common/convert/url.h"
#include "kernel/common/netio/addr.h"
#include "kernel/config/dns.h"
#include "kernel/config/text_values.h"

namespace zelk::config {
namespace {

constexpr std::array<std::string_view, 6> kRcodes = {"success",    "format_error",    "server_failure",
                                                     "name_error", "not_implemented", "refused"};

Error AddrError(std::string_view addr, std::string_view why) {
  return Error(fmt::format("address {}: {}", addr, why), ErrorKind::kInvalidArgument);
}

// hostWithDefaultPort searches the error message for this text to tell a missing port from a
// malformed address, so changing the wording in one place alone would stop default ports from
// being added.
constexpr std::string_view kMissingPort = "missing port in address";

// host and port of "host:port" or "[host]:port", with the reason when the text is neither.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  // Past this check the text holds at least a colon, so reading front() below is valid.
  if (colon == std::string_view::npos) return Fail(AddrError(hostport, kMissingPort));
  std::string_view host;
  std::size_t afterHost = 0;
  std::size_t hostStart = 0;
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    // "[::1]" ends here: its last colon lies inside the brackets, and nothing follows the closing
    // one.
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, kMissingPort));
    if (end + 1 != colon) {
      // In "[::1]:5:3" a colon does follow the bracket, but it isn't the last one, so there are
      // too many.
      if (hostport[end + 1] == ':') return Fail(AddrError(hostport, "too many colons in address"));
      return Fail(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    hostStart = 1;
    afterHost = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, "too many colons in address"));
    }
  }
  // hostStart steps over the legitimate opening bracket and afterHost over the closing one; any
  // other bracket is an error. Without brackets both are 0 and the whole text is searched.
  if (hostport.find('[', hostStart) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', afterHost) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The split dropped the brackets of an IPv6 host, so they are put back: "::1" and "53" give
  // "[::1]:53".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIP(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports a text that is no address without throwing.
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// The URL of an https or http server without query and fragment, the host given its port.
Result<std::string> ServerURL(const convert::URL& u, std::string_view defPort) {
  auto host = hostWithDefaultPort(u.host, defPort);
  if (!host) return host;
  std::string out = u.scheme + "://";
  if (u.user) out += u.user->String() + "@";
  return out + *host + u.EscapedPath();
}

// An empty Net stands for plain UDP. Addr is host:port for most transports, a full URL for https,
// a bare name for dhcp, rcode and tailscale, and empty for system.
struct ParsedServer {
  std::string Net;
  std::string Addr;
};

// The transport and address of one URL; the error is the text inside the format error, or the
// scheme when no transport has it (reported with `unsupported` set).
Result<ParsedServer> ByScheme(const convert::URL& u, std::string_view text, bool& unsupported) {
  const std::string& scheme = u.scheme;
  auto hostPort = [&](std::string net, std::string_view port) -> Result<ParsedServer> {
    auto addr = hostWithDefaultPort(u.host, port);
    if (!addr) return Fail(addr.error());
    return ParsedServer{std::move(net), std::move(*addr)};
  };
  if (scheme == "udp") return hostPort("", "53");
  if (scheme == "tcp") return hostPort("tcp", "53");
  if (scheme == "tls") return hostPort("tls", "853");
  if (scheme == "quic") return hostPort("quic", "853");
  if (scheme == "https" || scheme == "http") {
    auto addr = ServerURL(u, scheme == "https" ? "443" : "80");
    if (!addr) return Fail(addr.error());
    return ParsedServer{"https", std::move(*addr)};
  }
  if (scheme == "dhcp") {
    // The text is sure to hold "://" by now, since parsePureDNSServer puts a scheme before any
    // text that lacks it.
    std::string_view iface = text.substr(text.find("://") + 3);
    if (iface == "system") return ParsedServer{"system", ""};
    return ParsedServer{"dhcp", std::string(iface)};
  }
  if (scheme == "system") return ParsedServer{"system", ""};
  if (scheme == "rcode") {
    if (std::find(kRcodes.begin(), kRcodes.end(), u.host) == kRcodes.end()) {
      return Failf("unsupported RCode type: {}", u.host);
    }
    return ParsedServer{"rcode", u.host};
  }
  if (scheme == "ts" || scheme == "tailscale") {
    if (u.host.empty()) return Failf("missing Tailscale proxy name");
    return ParsedServer{"tailscale", u.host};
  }
  unsupported = true;
  return Failf("{}", scheme);
}

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netio::ParseIP(server); ip && server.find('%') == std::string_view::npos) {
    if (ip->is_v4()) return fmt::format("udp://{}", server);
    return fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto split = SplitHostPort(host);
  if (!split) {
    // Only a missing port earns a second try. "a.example" is split again as "a.example:53", while
    // "[::1" keeps its first error about the bracket.
    if (split.error().Message().find(kMissingPort) == std::string::npos) return Fail(split.error());
    split = SplitHostPort(fmt::format("{}:{}", host, defPort));
    if (!split) return Fail(split.error());
  }
  return JoinHostPort(split->first, split->second);
}

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3) {
  std::vector<dns::NameServer> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string text = parsePureDNSServer(servers[i]);
    auto u = convert::ParseURL(text);
    if (!u) return Failf("DNS NameServer[{}] format error: {}", i, u.error());

    dns::NameServer ns;
    bool namedProxy = false;
    std::string_view fragment = u->fragment;
    // The text is searched because an empty fragment looks the same as none in the parsed URL. A
    // bare "#" names the empty proxy, and that choice must hold against respectRules below.
    if (text.find('#') != std::string::npos) {
      for (std::string_view piece : SplitText(fragment, '&')) {
        // The cut is at the first '=', so a value may contain more of them. Among pieces without
        // '=' the last wins: "#a&b" selects b.
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
          ns.Params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        } else {
          ns.ProxyName = std::string(piece);
          namedProxy = true;
        }
      }
    }

    bool unsupported = false;
    auto parsed = ByScheme(*u, text, unsupported);
    if (!parsed) {
      if (unsupported) return Failf("DNS NameServer[{}] unsupport scheme: {}", i, u->scheme);
      return Failf("DNS NameServer[{}] format error: {}", i, parsed.error());
    }
    ns.Net = std::move(parsed->Net);
    ns.Addr = std::move(parsed->Addr);
    if (respectRules && !namedProxy) ns.ProxyName = std::string(kRulesProxy);
    ns.PreferH3 = preferH3;
    if (std::none_of(out.begin(), out.end(), [&](const auto& s) { return s.Equal(ns); })) {
      out.push_back(std::move(ns));
    }
  }
  return out;
}

bool isPureIPServer(const dns::NameServer& ns) {
  // An https address is a full URL, which the split refuses for its extra colon, so its host is
  // taken from the URL parser instead.
  if (auto split = SplitHostPort(ns.Addr); split && IsIP(split->first)) return true;
  auto u = convert::ParseURL(ns.Addr);
  if (!u) return true;
  return IsIP(u->Hostname());
}

}  // namespace zelk::config
