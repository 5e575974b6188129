/*
 * Turns a stream option into the settings of its transport and security layers and applies them to
 * a connection. Build copies and checks the settings once; afterwards DialContext obtains the
 * first connection and StreamConnContext adds TLS and the websocket, HTTP or HTTP/2 layer that the
 * network calls for. gRPC differs: its client dials and layers by itself, so its streams pass
 * through StreamConnContext unchanged. The dialling methods are const and read the settings that
 * Build stored.
 */
#include "kernel/adapter/outbound/v2stream/layers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/convert/names.h"
#include "kernel/component/ca/ca.h"
#include "kernel/transport/gun/transport.h"
#include "kernel/transport/http/h2_conn.h"
#include "kernel/transport/http/http_conn.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/ws/client.h"

namespace zelk::outbound::v2stream {
namespace {

bool IsTrojan(const Profile& p) { return p.protocol == Protocol::kTrojan; }

// A name that is unknown, or not offered for the protocol, means plain TCP and not an error: "h2"
// gives HTTP/2 for VMess but TCP for Trojan, and "xhttp" is recognised for VLESS alone.
Network ParseNetwork(Protocol protocol, std::string_view network) {
  if (network == "ws") return Network::kWS;
  if (network == "grpc") return Network::kGRPC;
  if (protocol == Protocol::kVless && network == "xhttp") return Network::kXHTTP;
  if (protocol == Protocol::kVmess && network == "mekya") return Network::kMekya;
  if (protocol != Protocol::kTrojan) {
    if (network == "http") return Network::kHTTP;
    if (network == "h2") return Network::kH2;
  }
  return Network::kTCP;
}

// The parameters are taken by value because the coroutine may still be suspended when the caller's
// variables are gone.
netio::Task<Result<netio::ConnPtr>> DialServer(std::shared_ptr<api::Dialer> dialer, std::string addr, Context ctx) {
  auto c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
  if (!c) co_return Fail(Error(fmt::format("{} connect error: {}", addr, c.error().Message())));
  co_return std::move(*c);
}

}  // namespace

Profile TLSStreamProfile(Protocol protocol, const TLSStreamOption& option) {
  Profile p;
  p.protocol = protocol;
  p.TLS = option.TLS;
  p.ServerName = option.ServerName;
  p.HTTPOpts = option.HTTPOpts;
  p.HTTP2Opts = option.HTTP2Opts;
  return p;
}

std::string ServerAddress(const StreamOption& option) {
  // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
  // port: ::1 with port 443 becomes [::1]:443.
  const bool v6 = option.Server.find(':') != std::string::npos;
  return (v6 ? "[" + option.Server + "]" : option.Server) + ":" + std::to_string(option.Port);
}

BaseOption NewBaseOption(const StreamOption& option, api::AdapterType type, bool xudp) {
  BaseOption b = BaseOptionOf(option, option.Name, ServerAddress(option), type, option.UDP);
  b.XUDP = xudp;
  return b;
}

Layers::~Layers() = default;

Result<std::unique_ptr<Layers>> Layers::New(const StreamOption& option, Profile profile,
                                            std::shared_ptr<api::Dialer> dialer) {
  std::unique_ptr<Layers> l(new Layers());
  // Trojan runs over TLS whatever the record says. This has to precede Build, which refuses a
  // security mode when TLS is off.
  if (profile.protocol == Protocol::kTrojan) profile.TLS = true;
  l->profile_ = std::move(profile);
  l->dialer_ = std::move(dialer);
  if (auto r = l->Build(option); !r) return Fail(std::move(r.error()));
  return l;
}

Result<void> Layers::Build(const StreamOption& o) {
  addr_ = ServerAddress(o);
  host_ = o.Server;
  port_ = std::to_string(o.Port);
  network_ = ParseNetwork(profile_.protocol, o.Network);
  alpn_ = o.ALPN;
  skip_cert_verify_ = o.SkipCertVerify;
  name_cert_verify_ = o.NameCertVerify;
  fingerprint_ = o.Fingerprint;
  certificate_ = o.Certificate;
  private_key_ = o.PrivateKey;
  client_fingerprint_ = o.ClientFingerprint;
  ws_ = o.WSOpts;
  grpc_ = o.GrpcOpts;

  // The security options are parsed up front, so a malformed one stops the adapter from being
  // built and does not surface at the first dial.
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(std::move(ech.error()));
  ech_ = std::move(*ech);
  auto stls = o.ShadowTLSOpts.Parse();
  if (!stls) return Fail(std::move(stls.error()));
  if (*stls) shadow_tls_ = vmess::ShadowTLSConfig{(*stls)->Password, (*stls)->Version};
  // Restls needs a name at parse time, so the server host stands in when no server name is set.
  const std::string serverName = profile_.ServerName.empty() ? host_ : profile_.ServerName;
  auto rtls = o.RestlsOpts.Parse(serverName, client_fingerprint_);
  if (!rtls) return Fail(std::move(rtls.error()));
  if (*rtls) {
    auto c = restls::NewRestlsConfig((*rtls)->ServerName, (*rtls)->Password, (*rtls)->VersionHint, (*rtls)->Script,
                                     (*rtls)->ClientFingerprint);
    if (!c) return Fail(std::move(c.error()));
    restls_ = std::move(*c);
  }
  auto jls = o.JLSOpts.Parse();
  if (!jls) return Fail(std::move(jls.error()));
  if (*jls) jls_ = jls::Config{jls::User{(*jls)->Username, (*jls)->Password}};
  auto reality = o.RealityOpts.Parse();
  if (!reality) return Fail(std::move(reality.error()));
  reality_ = std::move(*reality);

  // The modes are gathered by name to make the refusals readable. ShadowTLS and JLS together give
  // "security modes are mutually exclusive: ShadowTLS, JLS", and REALITY without TLS gives
  // "REALITY requires TLS". Later code relies on at most one being set.
  std::vector<std::string> modes;
  if (shadow_tls_) modes.push_back("ShadowTLS");
  if (restls_) modes.push_back("Restls");
  if (jls_) modes.push_back("JLS");
  if (reality_) modes.push_back("REALITY");
  if (profile_.TLSMirror) modes.push_back("TLSMirror");
  if (modes.size() > 1) return Failf("security modes are mutually exclusive: {}", fmt::join(modes, ", "));
  if (modes.size() == 1 && !profile_.TLS) return Failf("{} requires TLS", modes.front());

  if (network_ == Network::kH2 && profile_.HTTP2Opts.Host.empty()) profile_.HTTP2Opts.Host = {kH2PlaceholderHost};
  // Comes last because BuildGun takes its TLS settings from the fields filled above.
  if (network_ == Network::kGRPC) return BuildGun();
  return {};
}

Result<void> Layers::BuildGun() {
  gun::Config cfg;
  cfg.ServiceName = grpc_.GrpcServiceName;
  cfg.UserAgent = grpc_.GrpcUserAgent;
  // Without a server name the host includes the port, as in tuic.example:443.
  cfg.Host = profile_.ServerName.empty() ? addr_ : profile_.ServerName;
  cfg.PingInterval = grpc_.PingInterval;
  std::optional<vmess::TLSConfig> tls;
  // Left empty when TLS is off. The HTTP/2 form is requested because gRPC runs over HTTP/2.
  if (profile_.TLS) tls = TLSSettings(true);
  // Both lambdas capture copies, so transports made later do not depend on this function's locals
  // or on the Layers object.
  gun::DialFn dial = [dialer = dialer_, addr = addr_](Context ctx) { return DialServer(dialer, addr, std::move(ctx)); };
  gun_ = std::make_unique<gun::Client>(grpc_.MaxConnections, grpc_.MinStreams, grpc_.MaxStreams,
                                       [dial, tls, cfg] { return gun::NewTransport(dial, tls, cfg); });
  return {};
}

// The host and certificate part shared by TLSSettings and the websocket path. ALPN, ECH and
// security modes are left to the caller, who adds just what its path supports.
vmess::TLSConfig Layers::CertSettings(std::string host) const {
  vmess::TLSConfig c;
  c.Host = std::move(host);
  c.SkipCertVerify = skip_cert_verify_;
  c.NameCertVerify = name_cert_verify_;
  c.FingerPrint = fingerprint_;
  c.Certificate = certificate_;
  c.PrivateKey = private_key_;
  c.ClientFingerprint = client_fingerprint_;
  return c;
}

vmess::TLSConfig Layers::TLSSettings(bool isH2) const {
  auto c = CertSettings(profile_.ServerName.empty() ? host_ : profile_.ServerName);
  // HTTP/2 needs its own protocol name, so the configured ALPN list is ignored there. Otherwise
  // Trojan falls back to h2 and http/1.1 when the list is empty, while VMess and VLESS pass an
  // empty list on.
  if (isH2) {
    c.NextProtos = {"h2"};
  } else if (IsTrojan(profile_) && alpn_.empty()) {
    c.NextProtos = {"h2", "http/1.1"};
  } else {
    c.NextProtos = alpn_;
  }
  c.ECH = ech_;
  c.ShadowTLS = shadow_tls_;
  c.Restls = restls_;
  c.JLS = jls_;
  c.Reality = reality_;
  if (profile_.protocol == Protocol::kVmess) {
    c.TLSMirror = profile_.TLSMirror;
    c.TLSMirrorDialer = profile_.TLSMirrorDialer;
    c.TLSMirrorMarks = profile_.TLSMirrorMarks;
  }
  return c;
}

// Picks one of three outcomes: no TLS, a security layer in PreTLS that runs before the websocket,
// or TLS inside the websocket client through cfg.TLS. PreTLS and cfg.TLS are not set together
// here, so the stream is not encrypted twice.
Result<WebsocketPlan> Layers::WebsocketSettings() const {
  WebsocketPlan plan;
  auto& cfg = plan.Config;
  // Trojan uses its server name even when that is empty; the others use the server host.
  cfg.Host = IsTrojan(profile_) ? profile_.ServerName : host_;
  cfg.Port = port_;
  cfg.Path = ws_.Path;
  cfg.MaxEarlyData = ws_.MaxEarlyData;
  cfg.EarlyDataHeaderName = ws_.EarlyDataHeaderName;
  cfg.V2rayHttpUpgrade = ws_.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = ws_.V2rayHttpUpgradeFastOpen;
  cfg.ClientFingerprint = client_fingerprint_;
  cfg.ECHConfig = ech_;
  // Names are brought to one spelling first, because the lookups of "Host" below are
  // case-sensitive. Spellings that fall together add their values to the same entry.
  for (const auto& [name, value] : ws_.Headers) cfg.Headers[ws::CanonicalHeaderKey(name)].push_back(value);

  if (!profile_.TLS) {
    // Plain VLESS without a Host header gets a random one and a user agent; a configured Host
    // leaves both untouched.
    if (profile_.protocol == Protocol::kVless && !cfg.Headers.contains("Host")) {
      cfg.Headers["Host"] = {convert::RandHost()};
      convert::SetUserAgent(cfg.Headers);
    }
    return plan;
  }
  std::string serverName = profile_.ServerName;
  // The name for TLS is the configured server name, then the first Host header, then the server
  // host. With no server name and a Host of front.example, TLS asks for front.example.
  if (serverName.empty()) {
    auto host = cfg.Headers.find("Host");
    if (host != cfg.Headers.end() && !host->second.empty() && !host->second.front().empty())
      serverName = host->second.front();
    else
      serverName = host_;
  }
  // The websocket upgrade is an HTTP/1.1 request, so that is the one protocol offered, whatever
  // ALPN the record holds. Build has ruled out two modes at once, so the order of the branches
  // does not matter.
  if (shadow_tls_ || restls_ || jls_) {
    auto pre = CertSettings(serverName);
    pre.NextProtos = {"http/1.1"};
    if (shadow_tls_) {
      pre.ShadowTLS = shadow_tls_;
    } else if (restls_) {
      pre.Restls = restls_;
    } else {
      pre.JLS = jls_;
    }
    plan.PreTLS = std::move(pre);
    return plan;
  }
  if (profile_.protocol == Protocol::kVmess && profile_.TLSMirror) {
    // Unlike the modes above, the mirror takes the complete TLS settings, including the configured
    // ALPN list.
    plan.PreTLS = TLSSettings(false);
    return plan;
  }
  auto stdConfig = std::make_shared<ca::TLSConfig>();
  stdConfig->ServerName = serverName;
  stdConfig->InsecureSkipVerify = skip_cert_verify_;
  // A configured ALPN list counts for Trojan alone; VMess and VLESS offer http/1.1 even if the
  // record lists h2.
  stdConfig->NextProtos = IsTrojan(profile_) && !alpn_.empty() ? alpn_ : std::vector<std::string>{"http/1.1"};
  auto done = ca::GetTLSConfig(ca::Option{.TLSConfig = stdConfig,
                                          .Fingerprint = fingerprint_,
                                          .NameCertVerify = name_cert_verify_,
                                          .ZeroTrust = false,
                                          .Certificate = certificate_,
                                          .PrivateKey = private_key_});
  if (!done) return Fail(std::move(done.error()));
  cfg.TLS = true;
  cfg.TLSConfig = std::move(*done);
  return plan;
}

netio::Task<Result<netio::ConnPtr>> Layers::DialContext(Context ctx) const {
  // The gRPC client hands out a stream that already went through its own dial and TLS, so the
  // stored dialer is not used directly here.
  if (gun_) co_return co_await gun_->Dial();
  co_return co_await dialer_->DialContext(std::move(ctx), "tcp", addr_);
}

netio::Task<Result<netio::ConnPtr>> Layers::StreamTLSConn(Context ctx, netio::ConnPtr conn, bool isH2) const {
  if (!profile_.TLS) co_return conn;
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), TLSSettings(isH2));
}

netio::Task<Result<netio::ConnPtr>> Layers::WebsocketConn(Context ctx, netio::ConnPtr conn) const {
  auto plan = WebsocketSettings();
  if (!plan) co_return Fail(std::move(plan.error()));
  // The security layer must be in place before the upgrade request is written, or that request
  // would go out in the clear.
  if (plan->PreTLS) {
    auto secured = co_await vmess::StreamTLSConn(ctx, std::move(conn), std::move(*plan->PreTLS));
    if (!secured) co_return Fail(std::move(secured.error()));
    conn = std::move(*secured);
  }
  co_return co_await ws::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(plan->Config));
}

netio::Task<Result<netio::ConnPtr>> Layers::StreamConnContext(Context ctx, netio::ConnPtr conn) const {
  // gRPC, XHTTP and Mekya connections are returned untouched, and plain TCP leaves the switch for
  // the TLS step at the end.
  switch (network_) {
    case Network::kGRPC:
    case Network::kXHTTP:
    case Network::kMekya:
      co_return conn;
    case Network::kWS:
      co_return co_await WebsocketConn(std::move(ctx), std::move(conn));
    case Network::kHTTP: {
      auto secured = co_await StreamTLSConn(ctx, std::move(conn), false);
      if (!secured) co_return Fail(std::move(secured.error()));
      const auto& h = profile_.HTTPOpts;
      co_return transport::http::NewHTTPConn(std::move(*secured),
                                             transport::http::HTTPConfig{h.Method, host_, h.Path, h.Headers});
    }
    case Network::kH2: {
      // Passing true makes TLS offer h2, which the HTTP/2 layer on top depends on.
      auto secured = co_await StreamTLSConn(ctx, std::move(conn), true);
      if (!secured) co_return Fail(std::move(secured.error()));
      const auto& h = profile_.HTTP2Opts;
      co_return co_await transport::http::StreamH2Conn(std::move(ctx), std::move(*secured),
                                                       transport::http::H2Config{h.Host, h.Path});
    }
    case Network::kTCP:
      break;
  }
  co_return co_await StreamTLSConn(std::move(ctx), std::move(conn), false);
}

Error Layers::ConnectError(const Error& cause) const {
  // Trojan hands the error itself to the formatter, while the others pass on just its text, so
  // their result has no cause to inspect.
  if (IsTrojan(profile_)) return Errorf("{} connect error: {}", addr_, cause);
  return Error(fmt::format("{} connect error: {}", addr_, cause.Message()));
}

Result<void> Layers::Close() const {
  // The gRPC client is the one thing here that outlives a single dial; other networks have nothing
  // to close.
  if (gun_) return gun_->Close();
  return {};
}

}  // namespace zelk::outbound::v2stream
