/*
 * Turns the plugin part of a proxy entry into ready settings and later wraps connections with
 * them. BuildPlugin picks a builder by plugin name; the builder decodes plugin-opts into its own
 * record and fills one member of Plugin along with obfsMode. ApplyPlugin then goes by obfsMode
 * alone to choose the wrapper and reads the matching member. The two must stay in step: a mode set
 * without its member would make ApplyPlugin read an empty optional.
 */
#include "kernel/adapter/outbound/shadowsocks/plugin.h"

#include "kernel/common/structure/decoder.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"

namespace zelk::outbound::shadowsocks {
namespace {

// Decodes plugin-opts into a fresh record, so a key the entry leaves out keeps the default set in
// that record's declaration.
template <class Record>
Result<Record> DecodePluginOpts(const ShadowSocksOption& option) {
  Record record;
  if (auto r = structure::ObfsDecoder().Decode(option.PluginOpts, &record); !r) return Fail(std::move(r.error()));
  return record;
}

// v2ray-plugin and gost-plugin: the WebSocket client settings, TLS ones only with "tls".
template <class Settings>
Result<Settings> WebsocketSettings(const websocketObfsOption& opts) {
  Settings out;
  out.Host = opts.Host;
  out.Path = opts.Path;
  out.Headers = opts.Headers;
  out.Mux = opts.Mux;
  // Without "tls" the remaining settings keep their defaults, so a stray certificate or ECH option
  // in the entry has no effect and cannot cause an error.
  if (opts.TLS) {
    out.TLS = true;
    out.SkipCertVerify = opts.SkipCertVerify;
    out.NameCertVerify = opts.NameCertVerify;
    out.Fingerprint = opts.Fingerprint;
    out.Certificate = opts.Certificate;
    out.PrivateKey = opts.PrivateKey;
    auto ech = opts.ECHOpts.Parse();
    if (!ech) return Fail(std::move(ech.error()));
    out.ECHConfig = std::move(*ech);
  }
  return out;
}

// The address serves only to name the proxy in error texts.
Result<Plugin> V2rayPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<v2rayObfsOption>(option);
  if (!opts) return Failf("ss {} initialize v2ray-plugin error: {}", addr, opts.error());
  // Checked before the settings are built, so a wrong mode is reported ahead of an ECH error.
  if (opts->Mode != "websocket") return Failf("ss {} obfs mode error: {}", addr, opts->Mode);
  auto settings = WebsocketSettings<v2rayplugin::Option>(*opts);
  if (!settings) return Failf("ss {} initialize v2ray-plugin error: {}", addr, settings.error());
  settings->V2rayHttpUpgrade = opts->V2rayHttpUpgrade;
  settings->V2rayHttpUpgradeFastOpen = opts->V2rayHttpUpgradeFastOpen;
  Plugin p;
  // GostPlugin sets the same mode; ApplyPlugin tells the two apart by which option is filled.
  p.obfsMode = "websocket";
  p.v2rayOption = std::move(*settings);
  return p;
}

Result<Plugin> GostPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<gostObfsOption>(option);
  if (!opts) return Failf("ss {} initialize gost-plugin error: {}", addr, opts.error());
  if (opts->Mode != "websocket") return Failf("ss {} obfs mode error: {}", addr, opts->Mode);
  auto settings = WebsocketSettings<gost::Option>(*opts);
  if (!settings) return Failf("ss {} initialize gost-plugin error: {}", addr, settings.error());
  Plugin p;
  p.obfsMode = "websocket";
  p.gostOption = std::move(*settings);
  return p;
}

Result<Plugin> ShadowTLSPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<shadowTLSOption>(option);
  if (!opts) return Failf("ss {} initialize shadow-tls-plugin error: {}", addr, opts.error());
  shadowtls::ShadowTLSOption settings;
  settings.Password = opts->Password;
  settings.Host = opts->Host;
  settings.Fingerprint = opts->Fingerprint;
  settings.Certificate = opts->Certificate;
  settings.PrivateKey = opts->PrivateKey;
  // Comes from the proxy entry, as the plugin's own record has no such key.
  settings.ClientFingerprint = option.ClientFingerprint;
  settings.SkipCertVerify = opts->SkipCertVerify;
  settings.NameCertVerify = opts->NameCertVerify;
  settings.Version = opts->Version;
  // Only a missing list gets the defaults; an empty list given in the entry stays empty.
  settings.ALPN = opts->ALPN ? *opts->ALPN : std::vector<std::string>{"h2", "http/1.1"};
  Plugin p;
  p.obfsMode = "shadow-tls";
  p.shadowTLSOption = std::move(settings);
  return p;
}

Result<Plugin> RestlsPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<RestlsPluginOption>(option);
  if (!opts) return Failf("ss {} initialize restls-plugin error: {}", addr, opts.error());
  // Can fail even after a clean decode, so the two steps are checked one by one and share an error
  // text.
  auto config = BuildRestlsPlugin(*opts, option.ClientFingerprint);
  if (!config) return Failf("ss {} initialize restls-plugin error: {}", addr, config.error());
  Plugin p;
  p.obfsMode = "restls";
  p.restlsConfig = std::move(*config);
  return p;
}

Result<Plugin> JlsPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<jlsOption>(option);
  if (!opts) return Failf("ss {} initialize jls-plugin error: {}", addr, opts.error());
  std::optional<std::vector<std::string>> alpn;
  // Stays unset for an empty list, so NewClientConfig can tell that none was given.
  if (!opts->ALPN.empty()) alpn = opts->ALPN;
  auto config = jls::NewClientConfig(opts->Host, opts->Username, opts->Password, std::move(alpn));
  if (!config) return Failf("ss {} initialize jls-plugin error: {}", addr, config.error());
  // Set after the call because NewClientConfig does not take it as an argument.
  config->ClientFingerprint = option.ClientFingerprint;
  Plugin p;
  p.obfsMode = "jls";
  p.jlsConfig = std::move(*config);
  return p;
}

// The plugin-opts keys map one to one onto the kcptun client's settings.
kcptun::Config KcptunConfig(const kcpTunOption& o) {
  kcptun::Config c;
  c.Key = o.Key;
  c.Crypt = o.Crypt;
  c.Mode = o.Mode;
  c.Conn = o.Conn;
  c.AutoExpire = o.AutoExpire;
  c.ScavengeTTL = o.ScavengeTTL;
  c.MTU = o.MTU;
  c.RateLimit = o.RateLimit;
  c.SndWnd = o.SndWnd;
  c.RcvWnd = o.RcvWnd;
  c.DataShard = o.DataShard;
  c.ParityShard = o.ParityShard;
  c.DSCP = o.DSCP;
  c.NoComp = o.NoComp;
  c.AckNodelay = o.AckNodelay;
  c.NoDelay = o.NoDelay;
  c.Interval = o.Interval;
  c.Resend = o.Resend;
  // The short option key "nc" ends up here under a longer name.
  c.NoCongestion = o.NC;
  c.SockBuf = o.SockBuf;
  c.SmuxVer = o.SmuxVer;
  c.SmuxBuf = o.SmuxBuf;
  c.FrameSize = o.FrameSize;
  c.StreamBuf = o.StreamBuf;
  c.KeepAlive = o.KeepAlive;
  return c;
}

Result<Plugin> KcptunPlugin(const ShadowSocksOption& option, const std::string& addr) {
  auto opts = DecodePluginOpts<kcpTunOption>(option);
  if (!opts) return Failf("ss {} initialize kcptun-plugin error: {}", addr, opts.error());
  Plugin p;
  p.obfsMode = "kcptun";
  // The client is created once with the plugin, not for each connection. ApplyPlugin has no branch
  // for "kcptun" and returns its connection unchanged, so the tunnel has to be used where the
  // connection is made.
  p.kcptunClient = kcptun::NewClient(KcptunConfig(*opts));
  return p;
}

}  // namespace

// Failures name the proxy's address and the plugin, and no partly filled Plugin is returned.
Result<Plugin> BuildPlugin(const ShadowSocksOption& option, const std::string& addr) {
  const std::string& name = option.Plugin;
  if (name == "obfs") {
    auto opts = DecodePluginOpts<simpleObfsOption>(option);
    if (!opts) return Failf("ss {} initialize obfs error: {}", addr, opts.error());
    if (opts->Mode != "tls" && opts->Mode != "http") return Failf("ss {} obfs mode error: {}", addr, opts->Mode);
    Plugin p;
    // For "obfs" the mode is the option itself, "tls" or "http", not the plugin's name. It is
    // copied before the record is moved away on the next line.
    p.obfsMode = opts->Mode;
    p.obfsOption = std::move(*opts);
    return p;
  }
  if (name == "v2ray-plugin") return V2rayPlugin(option, addr);
  if (name == "gost-plugin") return GostPlugin(option, addr);
  if (name == "restls") return RestlsPlugin(option, addr);
  if (name == "jls") return JlsPlugin(option, addr);
  if (name == "shadow-tls") return ShadowTLSPlugin(option, addr);
  if (name == "kcptun") return KcptunPlugin(option, addr);
  // No plugin name, or one not listed above, ends here with a default Plugin instead of an error.
  return Plugin{};
}

// Goes by mode, not by plugin name: "obfs" in mode "tls" gives false, as do the WebSocket plugins
// and kcptun.
bool AlwaysEarly(const Plugin& plugin) {
  return plugin.obfsMode == "shadow-tls" || plugin.obfsMode == "restls" || plugin.obfsMode == "jls";
}

// A coroutine, so plugin and addr are taken by value: the frame then keeps both alive across each
// co_await, including the options that the wrappers receive by pointer.
netio::Task<Result<netio::ConnPtr>> ApplyPlugin(Context ctx, netio::ConnPtr conn, std::shared_ptr<const Plugin> plugin,
                                                std::string addr) {
  const std::string& mode = plugin->obfsMode;
  if (mode == "tls") co_return netio::ConnPtr(obfs::NewTLSObfs(std::move(conn), plugin->obfsOption->Host));
  if (mode == "http") {
    // Only the port is used: "host.test:8388" gives "8388". An address that does not split gives
    // an empty port, not an error.
    auto hp = netio::SplitHostPort(addr);
    co_return netio::ConnPtr(obfs::NewHTTPObfs(std::move(conn), plugin->obfsOption->Host, hp ? hp->second : ""));
  }
  if (mode == "websocket") {
    // Result needs a starting value; this error is what the caller gets when neither WebSocket
    // option is set.
    Result<netio::ConnPtr> c = Fail(Error("plugin options is required"));
    if (plugin->v2rayOption) {
      c = co_await v2rayplugin::NewV2rayObfs(std::move(ctx), std::move(conn), *plugin->v2rayOption);
    } else if (plugin->gostOption) {
      c = co_await gost::NewGostWebsocket(std::move(ctx), std::move(conn), *plugin->gostOption);
    } else {
      co_return c;
    }
    if (!c) co_return Failf("{} connect error: {}", addr, c.error());
    co_return std::move(*c);
  }
  // The result is handed back as it is, so its errors lack the server address that the WebSocket,
  // restls and jls branches add.
  if (mode == "shadow-tls")
    co_return co_await shadowtls::NewShadowTLS(std::move(ctx), std::move(conn), &*plugin->shadowTLSOption);
  if (mode == "restls") {
    auto c = co_await restls::NewRestls(std::move(ctx), std::move(conn), *plugin->restlsConfig);
    if (!c) co_return Failf("{} (restls) connect error: {}", addr, c.error());
    co_return std::move(*c);
  }
  if (mode == "jls") {
    auto c = co_await jls::NewClient(std::move(ctx), std::move(conn), &*plugin->jlsConfig);
    if (!c) co_return Failf("{} (jls) connect error: {}", addr, c.error());
    co_return std::move(*c);
  }
  // With no mode, or with "kcptun", the connection goes back untouched.
  co_return std::move(conn);
}

}  // namespace zelk::outbound::shadowsocks
