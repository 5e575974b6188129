/*
 * Answers the configuration routes by calling hooks from MaintenanceServices and process-wide
 * setters of the listener, dialer, tunnel, resolver and log modules. A replacement decodes the
 * request, parses a payload or a file into a configuration, and applies it only once parsing has
 * succeeded. A patch decodes the whole body first, then stores the settings that are present and
 * re-creates the listeners from the patch laid over their recorded state. Bad input becomes a 400,
 * while an unset hook or a failed geo update becomes a 500.
 */
#include "kernel/hub/route/configs_routes.h"

#include "kernel/common/log/log.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/hub/route/config_schema.h"
#include "kernel/hub/route/general_json.h"
#include "kernel/hub/web/http.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {
namespace {

RouteResult Unavailable(std::string_view what) { return ErrorResult(500, std::string(what) + " is not available"); }

struct ReplaceBody {
  std::string Path;
  std::string Payload;
};

// {"path": text, "payload": text}, both optional; a JSON null counts as absent.
std::optional<ReplaceBody> DecodeReplaceBody(std::string_view body) {
  auto decoded = web::DecodeJSON(body);
  if (!decoded) return std::nullopt;
  const nlohmann::ordered_json& json = *decoded;
  // A body holding just null acts like {}: both fields stay empty and the default configuration
  // file is used. An empty body is different, as it is not JSON and fails to decode.
  if (json.is_null()) return ReplaceBody{};
  if (!json.is_object()) return std::nullopt;
  ReplaceBody out;
  // The pairs carry pointers into `out`, so one loop applies the same null and type checks to both
  // keys.
  for (auto [key, target] : {std::pair{"path", &out.Path}, std::pair{"payload", &out.Payload}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  return out;
}

}  // namespace

RouteResult getConfigs(const MaintenanceServices& services) {
  if (!services.GetGeneral) return Unavailable("the general settings");
  return JsonResult(200, GeneralJson(services.GetGeneral()));
}

// The parameters are taken by value because the coroutine can suspend while applying; its frame
// then owns them, whatever happens to the caller's copies.
web::Task<RouteResult> updateConfigs(MaintenanceServices services, std::string body, std::string force) {
  auto request = DecodeReplaceBody(body);
  if (!request) co_return ErrorResult(400, web::ErrBadRequest().Message);
  // Only the exact text "true" forces; "TRUE", "1" or an absent parameter do not.
  const bool forced = force == "true";

  ConfigPtr cfg;
  // A non-empty payload wins, and the path beside it is not even checked. An empty payload counts
  // as none.
  if (!request->Payload.empty()) {
    auto parsed = config::Parse(request->Payload);
    if (!parsed) co_return ErrorResult(400, parsed.error().Message());
    cfg = std::make_shared<const config::Config>(std::move(*parsed));
  } else {
    std::string path = request->Path;
    if (!path.empty()) {
      if (path.front() != '/') co_return ErrorResult(400, "path is not a absolute path");
      const auto& home = services.HomePath();
      if (!home.IsSafePath(path)) co_return ErrorResult(400, home.ErrNotSafePath(path).Message());
    } else {
      // Relative to the working directory, as the resolver names it, without the check.
      path = services.HomePath().Config();
    }
    if (!services.ParseWithPath) co_return Unavailable("the configuration parse");
    auto parsed = services.ParseWithPath(path);
    // Returning here keeps a configuration that does not parse away from ApplyConfig.
    if (!parsed) co_return ErrorResult(400, parsed.error().Message());
    cfg = std::move(*parsed);
  }
  if (!services.ApplyConfig) co_return Unavailable("the configuration apply");
  co_await services.ApplyConfig(std::move(cfg), forced);
  co_return NoContent();
}

RouteResult patchConfigs(const MaintenanceServices& services, std::string_view body) {
  auto decoded = DecodeConfigSchema(body);
  // Decoding is complete before the first setter below runs, so a refused body changes nothing.
  if (!decoded) return ErrorResult(400, web::ErrBadRequest().Message);
  const ConfigSchema& patch = *decoded;

  // The address rules and the bind address are stored before the listeners are re-created further
  // down, so those start with the new values in place.
  if (patch.AllowLan) listener::SetAllowLan(*patch.AllowLan);
  if (patch.SkipAuthPrefixes) listener::inbound::SetSkipAuthPrefixes(*patch.SkipAuthPrefixes);
  if (patch.LanAllowedIPs) listener::inbound::SetAllowedIPs(*patch.LanAllowedIPs);
  if (patch.LanDisAllowedIPs) listener::inbound::SetDisAllowedIPs(*patch.LanDisAllowedIPs);
  if (patch.BindAddress) listener::SetBindAddress(*patch.BindAddress);

  if (patch.Sniffing) tunnel::SetSniffing(*patch.Sniffing);
  if (patch.TcpConcurrent) dialer::SetTcpConcurrent(*patch.TcpConcurrent);
  if (patch.InterfaceName) dialer::GlobalInterfaceName.Store(*patch.InterfaceName);

  // Every kind is re-created, present or not: one whose settings did not change keeps running.
  const listener::Ports ports = listener::GetPorts();
  const api::TunnelPtr tunnel = tunnel::Default();
  // A port missing from the patch falls back to the snapshot taken above: {"mixed-port": 7893}
  // gives 7893 to ReCreateMixed and hands the other kinds their recorded ports.
  listener::ReCreateHTTP(patch.Port.value_or(ports.Port), tunnel);
  listener::ReCreateSocks(patch.SocksPort.value_or(ports.SocksPort), tunnel);
  listener::ReCreateRedir(patch.RedirPort.value_or(ports.RedirPort), tunnel);
  listener::ReCreateTProxy(patch.TProxyPort.value_or(ports.TProxyPort), tunnel);
  listener::ReCreateMixed(patch.MixedPort.value_or(ports.MixedPort), tunnel);
  // The overlay needs the last settings as its base, so both hooks must be set; otherwise this
  // inbound is skipped and the patch still succeeds.
  if (services.ReCreateTun && services.LastTunConf) {
    services.ReCreateTun(pointerOrDefaultTun(patch.Tun, services.LastTunConf()), tunnel);
  }
  if (services.ReCreateShadowSocks) {
    // This setting is one string, so there is nothing to overlay: a present value replaces the
    // recorded one whole, and an empty string counts as present.
    services.ReCreateShadowSocks(patch.ShadowSocksConfig.value_or(ports.ShadowSocksConfig), tunnel);
  }
  if (services.ReCreateVmess) {
    services.ReCreateVmess(patch.VmessConfig.value_or(ports.VmessConfig), tunnel);
  }
  if (services.ReCreateTuic && services.LastTuicConf) {
    services.ReCreateTuic(pointerOrDefaultTuicServer(patch.TuicServer, services.LastTuicConf()), tunnel);
  }

  if (patch.Mode) tunnel::SetMode(*patch.Mode);
  if (patch.FindProcessMode) tunnel::SetFindProcessMode(*patch.FindProcessMode);
  if (patch.LogLevel) log::SetLevel(*patch.LogLevel);
  // The stored flag has the opposite sense: "ipv6": true stores false.
  if (patch.IPv6) resolver::DisableIPv6.Store(!*patch.IPv6);
  return NoContent();
}

web::Task<RouteResult> updateGeoDatabases(MaintenanceServices services) {
  if (!services.UpdateGeoDatabases) co_return Unavailable("the geo database update");
  if (auto r = co_await services.UpdateGeoDatabases(); !r) {
    log::Errorln("[GEO] update GEO databases failed: {}", r.error().Message());
    co_return ErrorResult(500, r.error().Message());
  }
  co_return NoContent();
}

}  // namespace zelk::route
