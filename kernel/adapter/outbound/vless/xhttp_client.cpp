/*
 * Builds the XHTTP client of an entry from its options and its finished stream layers. Each
 * direction is described by a Side, and MakerOf turns a Side and a TLS wrapper into a factory for
 * transports that can dial TCP or HTTP/3 through the given dialer. The main Side comes from the
 * layers; the download Side, built only when download-settings is present, starts from the main
 * entry's values and overrides them key by key. The HTTP-level settings take the same route in
 * XHTTPConfigOf, and both results meet in xhttp::Client::New.
 */
#include "kernel/adapter/outbound/vless/xhttp_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/netio/addr.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/tuic/common/dial_quic.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::outbound::vless {
namespace {

// A colon marks an IPv6 literal, so the host must come without a port. JoinHostPort("2001:db8::1",
// 443) gives "[2001:db8::1]:443".
bool IsIPv6(const std::string& host) { return host.find(':') != std::string::npos; }
std::string Bracketed(const std::string& host) { return IsIPv6(host) ? "[" + host + "]" : host; }
std::string JoinHostPort(const std::string& host, int port) { return Bracketed(host) + ":" + std::to_string(port); }

// An absent record gives null, which differs from a record whose fields are all empty.
std::shared_ptr<const xhttp::ReuseConfig> ReuseOf(const std::optional<XHTTPReuseSettings>& r) {
  if (!r) return nullptr;
  return std::make_shared<xhttp::ReuseConfig>(xhttp::ReuseConfig{
      r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes, r->HMaxRequestTimes, r->HMaxReusableSecs});
}

// Where one side of the XHTTP connection goes and how it is secured.
struct Side {
  std::string addr;  // host:port
  std::string host;  // host part, the default TLS server name
  bool tls = false;
  // Offered on connections that are not HTTP/2; the wrapper sets "h2" for those itself.
  std::vector<std::string> alpn;
  vmess::TLSConfig tlsConfig;  // all but NextProtos
  // Names of the disguised handshakes in force. DialH3 refuses a side that has one, and the
  // download side may have at most one.
  std::vector<std::string> modes;
  std::chrono::seconds keepAlive{0};
};

// HTTP/3 needs plain TLS (none of the disguised handshakes runs over QUIC); the connection
// goes through the adapter's dialer with the side's TLS settings and ALPN "h3".
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialH3(Context ctx, Side s,
                                                              std::shared_ptr<api::Dialer> dialer) {
  if (!s.tls) co_return Fail(Error("xhttp HTTP/3 requires TLS"));
  if (!s.modes.empty()) co_return Failf("xhttp HTTP/3 does not support {}", s.modes.front());
  auto cfg = s.tlsConfig.ToStdConfig();
  if (!cfg) co_return Fail(cfg.error());
  (*cfg)->NextProtos = {"h3"};
  auto dialed = co_await tuic::common::DialQuic(std::move(ctx), s.addr, {}, std::move(dialer), *cfg, quic::Config{});
  if (!dialed) co_return Fail(dialed.error());
  co_return dialed->conn;
}

// The returned maker holds its own copies of the side, the dialer and the wrapper, so it can be
// called again after NewXHTTPClient has returned; each call makes a new transport over the same
// dialer.
xhttp::TransportMaker MakerOf(Side side, std::shared_ptr<api::Dialer> dialer,
                              std::function<netio::Task<Result<netio::ConnPtr>>(Context, netio::ConnPtr, bool)> wrap) {
  return [side = std::move(side), dialer, wrap] {
    auto dial = [dialer, addr = side.addr](Context ctx) { return dialer->DialContext(std::move(ctx), "tcp", addr); };
    return xhttp::NewTransport(
        dial, wrap, [side, dialer](Context ctx) { return DialH3(std::move(ctx), side, dialer); }, side.alpn,
        side.keepAlive);
  };
}

// Presence decides, not content: an optional that holds an empty list or false still beats the
// fallback. The result refers to one of the arguments, so both must outlive its use.
template <class T>
const T& Or(const std::optional<T>& v, const T& fallback) {
  return v ? *v : fallback;
}

}  // namespace

Result<xhttp::Config> XHTTPConfigOf(const VlessOption& o) {
  const auto& x = o.XHTTPOpts;
  xhttp::Config c;
  // Assigns just the LayoutOptions part, which both types share as a base; the remaining keys are
  // copied by hand below.
  static_cast<xhttp::LayoutOptions&>(c) = x;
  // The order is the explicit host, the server name, then the server. With only server "::1" set,
  // the result is "[::1]".
  c.Host = !x.Host.empty() ? x.Host : Bracketed(!o.ServerName.empty() ? o.ServerName : o.Server);
  c.Headers = x.Headers;
  c.NoGRPCHeader = x.NoGRPCHeader;
  c.SessionTable = x.SessionTable;
  c.SessionLength = x.SessionLength;
  c.ScMinPostsIntervalMs = x.ScMinPostsIntervalMs;
  c.Reuse = ReuseOf(x.ReuseSettings);
  if (const auto& d = x.DownloadSettings) {
    // Copied once the main settings are complete, so the download side inherits all of them and
    // the keys below replace single values.
    auto down = std::make_shared<xhttp::Config>(c);
    down->DownloadConfig = nullptr;
    // An empty host counts as absent. A host named by the main entry is then kept; if there is
    // none either, the name is derived anew from the download side's own server name or server, as
    // c.Host already carries the main side's.
    if (d->Host && !d->Host->empty()) {
      down->Host = *d->Host;
    } else if (x.Host.empty()) {
      const std::string& name = Or(d->ServerName, o.ServerName);
      down->Host = Bracketed(!name.empty() ? name : Or(d->Server, o.Server));
    }
    if (d->Path) down->Path = *d->Path;
    if (d->Headers) down->Headers = *d->Headers;
    // The record is replaced as a whole: a key missing from the download's reuse settings is not
    // filled from the main ones.
    if (d->ReuseSettings) down->Reuse = ReuseOf(d->ReuseSettings);
    c.DownloadConfig = down;
  }
  return c;
}

Result<std::shared_ptr<xhttp::Client>> NewXHTTPClient(const VlessOption& o, const v2stream::Layers& layers,
                                                      std::shared_ptr<api::Dialer> dialer) {
  const auto& x = o.XHTTPOpts;
  auto cfg = XHTTPConfigOf(o);
  if (!cfg) return Fail(cfg.error());

  Side main;
  main.addr = layers.Addr();
  main.host = layers.Host();
  main.tls = layers.profile().TLS;
  main.alpn = o.ALPN;
  main.tlsConfig = layers.TLSSettings(false);
  if (x.ReuseSettings) main.keepAlive = std::chrono::seconds(x.ReuseSettings->HKeepAlivePeriod);
  if (layers.ShadowTLS()) main.modes.push_back("ShadowTLS");
  if (layers.Restls()) main.modes.push_back("Restls");
  if (layers.JLS()) main.modes.push_back("JLS");
  if (layers.Reality()) main.modes.push_back("REALITY");
  // The adapter's TLS layer, copied: connections may outlive the adapter.
  auto mainWrap = [useTLS = main.tls, plain = layers.TLSSettings(false), h2 = layers.TLSSettings(true)](
                      Context ctx, netio::ConnPtr conn, bool isH2) -> netio::Task<Result<netio::ConnPtr>> {
    if (!useTLS) co_return conn;
    co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), isH2 ? h2 : plain);
  };
  auto makeMain = MakerOf(main, dialer, mainWrap);

  xhttp::TransportMaker makeDownload;
  if (const auto& d = x.DownloadSettings) {
    // The mode and a separate download side exclude each other, so this fails before any of that
    // side is built.
    if (x.Mode == "stream-one") return Fail(Error("xhttp mode \"stream-one\" cannot be used with download-settings"));
    Side down;
    const std::string server = Or(d->Server, o.Server);
    down.addr = JoinHostPort(server, Or(d->Port, o.Port));
    down.host = server;
    down.tls = Or(d->TLS, o.TLS);
    down.alpn = Or(d->ALPN, o.ALPN);
    const auto& reuse = d->ReuseSettings ? d->ReuseSettings : x.ReuseSettings;
    if (reuse) down.keepAlive = std::chrono::seconds(reuse->HKeepAlivePeriod);
    auto& t = down.tlsConfig;
    const std::string serverName = Or(d->ServerName, o.ServerName);
    // An empty server name, given or inherited, falls back to the download server and not to the
    // main one.
    t.Host = !serverName.empty() ? serverName : server;
    t.SkipCertVerify = Or(d->SkipCertVerify, o.SkipCertVerify);
    t.NameCertVerify = Or(d->NameCertVerify, o.NameCertVerify);
    t.FingerPrint = Or(d->Fingerprint, o.Fingerprint);
    t.Certificate = Or(d->Certificate, o.Certificate);
    t.PrivateKey = Or(d->PrivateKey, o.PrivateKey);
    t.ClientFingerprint = Or(d->ClientFingerprint, o.ClientFingerprint);
    // Each record the download side names is parsed like the main one; else the main one's.
    t.ECH = layers.ECH();
    if (d->ECHOpts) {
      auto ech = d->ECHOpts->Parse();
      if (!ech) return Fail(ech.error());
      t.ECH = *ech;
    }
    t.ShadowTLS = layers.ShadowTLS();
    if (d->ShadowTLSOpts) {
      auto s = d->ShadowTLSOpts->Parse();
      if (!s) return Fail(s.error());
      // Cleared before it is set, so a record that parses to nothing switches off the ShadowTLS
      // inherited from the main side. Restls and JLS below follow the same pattern.
      t.ShadowTLS.reset();
      if (*s) t.ShadowTLS = vmess::ShadowTLSConfig{(*s)->Password, (*s)->Version};
    }
    t.Restls = layers.Restls();
    if (d->RestlsOpts) {
      // Parsing uses the server name and client fingerprint, so t.Host and t.ClientFingerprint
      // must be settled by now.
      auto r = d->RestlsOpts->Parse(t.Host, t.ClientFingerprint);
      if (!r) return Fail(r.error());
      t.Restls.reset();
      if (*r) {
        auto c = restls::NewRestlsConfig((*r)->ServerName, (*r)->Password, (*r)->VersionHint, (*r)->Script,
                                         (*r)->ClientFingerprint);
        if (!c) return Fail(c.error());
        t.Restls = std::move(*c);
      }
    }
    t.JLS = layers.JLS();
    if (d->JLSOpts) {
      auto j = d->JLSOpts->Parse();
      if (!j) return Fail(j.error());
      t.JLS.reset();
      if (*j) t.JLS = jls::Config{jls::User{(*j)->Username, (*j)->Password}};
    }
    t.Reality = layers.Reality();
    if (d->RealityOpts) {
      auto r = d->RealityOpts->Parse();
      if (!r) return Fail(r.error());
      t.Reality = *r;
    }
    // Counted after inheritance: a main side with ShadowTLS and a download side that adds REALITY
    // gives two modes and is refused, unless the download record turns ShadowTLS off.
    if (t.ShadowTLS) down.modes.push_back("ShadowTLS");
    if (t.Restls) down.modes.push_back("Restls");
    if (t.JLS) down.modes.push_back("JLS");
    if (t.Reality) down.modes.push_back("REALITY");
    if (down.modes.size() > 1)
      return Failf("xhttp download-settings security modes are mutually exclusive: {}", fmt::join(down.modes, ", "));
    // Also catches a download side that sets tls to false while it inherits a mode from the main
    // side.
    if (down.modes.size() == 1 && !down.tls)
      return Failf("xhttp download-settings: {} requires TLS", down.modes.front());
    auto downWrap = [useTLS = down.tls, t = down.tlsConfig, alpn = down.alpn](
                        Context ctx, netio::ConnPtr conn, bool isH2) -> netio::Task<Result<netio::ConnPtr>> {
      if (!useTLS) co_return conn;
      // The captured settings are const and shared by all connections of this side, so each takes
      // a copy before choosing its ALPN.
      auto settings = t;
      settings.NextProtos = isH2 ? std::vector<std::string>{"h2"} : alpn;
      co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), std::move(settings));
    };
    makeDownload = MakerOf(down, dialer, downWrap);
  }
  // Without download-settings makeDownload is still empty here. The last argument reflects REALITY
  // on the main side alone, whatever the download side uses.
  return xhttp::Client::New(std::move(*cfg), std::move(makeMain), std::move(makeDownload),
                            layers.Reality().has_value());
}

}  // namespace zelk::outbound::vless
