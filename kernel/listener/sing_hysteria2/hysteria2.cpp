#include "kernel/listener/sing_hysteria2/hysteria2.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "kernel/common/convert/url.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/text.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/security/quic_tls.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/listener/sing_hysteria2/file_site.h"
#include "kernel/listener/sing_hysteria2/realm.h"
#include "kernel/listener/sing_hysteria2/reverse_proxy.h"
#include "kernel/transport/hysteria2/gecko.h"
#include "kernel/transport/hysteria2/realm_server.h"
#include "kernel/transport/hysteria2/server.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::sing_hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr size_t kDefaultUdpMTU = 1197;
// Windows when the record leaves them at 0 (one window each in this QUIC stack: the larger
// of initial and maximum).
constexpr uint64_t kDefaultStreamWindow = 8 << 20;
constexpr uint64_t kDefaultConnectionWindow = 20 << 20;

// Initial 4 MiB and maximum 16 MiB give 16 MiB; a single value that is set wins over a 0, and the
// fallback counts only when both are 0.
uint64_t WindowOf(uint64_t initial, uint64_t max, uint64_t fallback) {
  const uint64_t w = std::max(initial, max);
  return w ? w : fallback;
}

Result<std::optional<hysteria2::ObfsOptions>> ObfsOf(const Settings& c) {
  if (c.Obfs.empty()) return std::optional<hysteria2::ObfsOptions>();
  if (c.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
  if (c.Obfs == "salamander") {
    return std::optional(hysteria2::ObfsOptions{hysteria2::ObfsOptions::Kind::kSalamander, c.ObfsPassword, {}});
  }
  if (c.Obfs != "gecko") return Failf("unknown obfs type: {}", c.Obfs);
  // Has to come before the casts below, which would turn a negative size into a huge size_t.
  if (c.ObfsMinPacketSize < 0 || c.ObfsMaxPacketSize < 0) return Fail(Error("gecko: invalid packet size range"));
  auto sizes =
      hysteria2::NewGeckoSizes(static_cast<size_t>(c.ObfsMinPacketSize), static_cast<size_t>(c.ObfsMaxPacketSize));
  if (!sizes) return Fail(sizes.error());
  return std::optional(hysteria2::ObfsOptions{hysteria2::ObfsOptions::Kind::kGecko, c.ObfsPassword, *sizes});
}

// A file site, a proxied site, or the default answer without a masquerade.
Result<void> SetMasquerade(const std::string& masquerade, const api::TunnelPtr& tunnel,
                           hysteria2::ServerConfig& server) {
  if (masquerade.empty()) return {};
  auto url = convert::ParseURL(masquerade);
  if (!url) return Failf("parse masquerade URL: {}", url.error());
  if (url->scheme == "file") {
    // The root is copied into the callback, which outlives the parsed URL.
    server.masquerade_async = [root = url->path](quic::http3::ServerRequest request) {
      return ServeSiteFile(root, std::move(request));
    };
    return {};
  }
  if (url->scheme != "http" && url->scheme != "https") return Failf("unknown masquerade URL scheme: {}", url->scheme);
  // One immutable site is shared by all requests; the callback holds it for as long as the server
  // configuration lives.
  auto site = std::make_shared<const ProxySite>(ProxySite{*url, tunnel});
  server.masquerade_async = [site](quic::http3::ServerRequest request) {
    return ServeProxied(site, std::move(request));
  };
  return {};
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const zelk::listener::inbound::ListenConfig& lc,
                                                const std::string& listen, const Settings& c, api::TunnelPtr tunnel,
                                                zelk::listener::inbound::Additions additions) {
  // Done before the handler and handle_udp take their copies, so streams and datagrams carry the
  // same defaults.
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("HYSTERIA2");
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::Hysteria2, additions});
  config::TLSServer keys{c.Certificate, c.PrivateKey, c.ClientAuthType, c.ClientAuthCert, c.EchKey, {}, {}};
  auto tls = security::QuicServerTLS(keys, c.ALPN);
  if (!tls) return Fail(tls.error());
  auto obfs = ObfsOf(c);
  if (!obfs) return Fail(obfs.error());
  hysteria2::ServerConfig server;
  if (auto m = SetMasquerade(c.Masquerade, tunnel, server); !m) return Fail(m.error());
  auto realm = RealmOf(c.RealmOpts, tunnel);
  if (!realm) return Fail(realm.error());
  server.tls = *tls;
  server.quic.stream_window = WindowOf(c.InitialStreamReceiveWindow, c.MaxStreamReceiveWindow, kDefaultStreamWindow);
  server.quic.connection_window =
      WindowOf(c.InitialConnectionReceiveWindow, c.MaxConnectionReceiveWindow, kDefaultConnectionWindow);
  server.quic.max_incoming_bidi_streams = 1024;
  // Turned round from the settings because a client presents just its password. If two users share
  // one, the later in iteration order takes the entry.
  auto users = std::make_shared<std::map<std::string, std::string>>();  // password -> user name
  for (const auto& [name, password] : c.Users) (*users)[password] = name;
  server.authenticate = [users](const std::string& auth) -> std::optional<std::string> {
    auto it = users->find(auth);
    if (it == users->end()) return std::nullopt;
    return it->second;
  };
  // The rate we receive at is announced to clients; the one we send at caps theirs.
  server.rx_bps = utils::StringToBps(c.Down);
  server.tx_bps = utils::StringToBps(c.Up);
  server.rx_auto = c.IgnoreClientBandwidth;
  server.obfs = *obfs;
  server.udp_mtu = c.UdpMTU > 0 ? static_cast<size_t>(c.UdpMTU) : kDefaultUdpMTU;
  server.congestion = "bbr";
  server.cwnd = c.CWND;
  server.bbr_profile = c.BBRProfile;
  // A plain callback, not a coroutine: it parses the target, then starts a task on a strand of its
  // own for the stream and returns at once. With an unreadable target no task is started, so the
  // stream is closed here.
  server.handle_tcp = [handler, ex = lc.Executor()](netio::ConnPtr stream, std::string target, std::string user) {
    auto addr = socks5::ParseAddr(target);
    if (!addr) {
      (void)stream->Close();
      return;
    }
    zelk::listener::inbound::Additions mine;
    if (!user.empty()) mine.push_back(zelk::listener::inbound::WithInUser(std::move(user)));
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
    // frame, whereas this temporary lambda is gone before the task ends. It also keeps target
    // alive for the span HandleSocket reads.
    asio::co_spawn(
        NewStrandOf(ex),
        [](sing::ListenerHandlerPtr h, netio::ConnPtr conn, socks5::Addr target,
           zelk::listener::inbound::Additions mine) -> netio::Task<void> {
          co_await h->HandleSocket(target, std::move(conn), std::move(mine));
        }(handler, std::move(stream), std::move(*addr), std::move(mine)),
        asio::detached);
  };
  server.handle_udp = [tunnel, additions](std::string target, api::UDPPacketPtr packet, std::string user) {
    auto addr = socks5::ParseAddr(target);
    if (!addr) return;
    // Datagrams bypass the handler, so the listener's options are added here, on a copy made for
    // each packet. The user name goes last, and an empty one adds nothing.
    zelk::listener::inbound::Additions all = additions;
    if (!user.empty()) all.push_back(zelk::listener::inbound::WithInUser(std::move(user)));
    auto [p, metadata] = zelk::listener::inbound::NewPacket(*addr, std::move(packet), api::Type::Hysteria2, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  };

  // One realm registration: a realm name stands for one address, the first socket to start.
  auto realm_claimed = std::make_shared<std::atomic<bool>>(false);
  // The lambda copies server at this point, so its fields must all be set above.
  auto servers = listener::common::PacketServers::Open(
      lc, listen, "Hysteria2",
      [server, realm = std::move(*realm),
       realm_claimed](netio::PacketConnPtr pc) -> netio::Task<Result<std::shared_ptr<listener::common::PacketServer>>> {
        // exchange returns the previous value: false for the first socket, which goes on to claim
        // the realm, and true for later ones, which become ordinary servers. Without a realm the
        // flag is not touched.
        if (!realm || realm_claimed->exchange(true)) {
          auto s = co_await hysteria2::Server::Listen({std::move(pc)}, server);
          if (!s) co_return Fail(s.error());
          co_return listener::common::ServerOf(std::move(*s));
        }
        // The same control goes to the wrapped socket and to the agent, which links the two over
        // one UDP socket.
        auto control = std::make_shared<hysteria2::RealmControl>(pc, false);
        auto s = co_await hysteria2::Server::Listen({hysteria2::NewRealmPacketConn(pc, control)}, server);
        if (!s) co_return Fail(s.error());
        struct Served {
          std::shared_ptr<hysteria2::Server> server;
          std::shared_ptr<hysteria2::RealmAgent> agent;
          // The agent stops first, while the server whose socket it shares is still open.
          Result<void> Close() {
            agent->Close();
            return server->Close();
          }
        };
        // Started only once the server is listening, so a failed Listen leaves no agent behind.
        auto agent = hysteria2::RealmAgent::Start(*realm, control, co_await asio::this_coro::executor);
        co_return listener::common::ServerOf(std::make_shared<Served>(Served{*s, std::move(agent)}));
      });
  if (!servers) return Fail(servers.error());
  auto out = std::make_shared<Listener>();
  out->servers_ = std::move(*servers);
  return out;
}

}  // namespace zelk::listener::sing_hysteria2
