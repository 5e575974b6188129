/*
 * Turns option records into the settings the servers take, and refuses security settings that do
 * not go together. ShadowTLS and JLS arrive as raw values: their enable key is looked up without
 * decoding, and only an enabled record is decoded. BuildSecurity starts from the TLS settings and
 * lets the layers write into the same record. The separate checks collect the names of the active
 * modes and all end in CheckSecurity.
 */
#include "kernel/listener/typed/option.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kernel/component/ca/keypair.h"

namespace zelk::listener::typed {
namespace {

// Filled by position, so the order must follow the fields of FallbackLimit.
realityserver::FallbackLimit BuildLimit(const RealityLimitFallback& l) {
  return {l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
}

}  // namespace

namespace {

// The value under `name` (lower case) in any spelling the decoder would take; null when absent.
const structure::Value* LayerKey(const structure::Value& layer, std::string_view name) {
  // A layer that is absent or not a mapping has no keys. Otherwise the first matching key wins,
  // and the returned pointer refers into the layer, so it is valid only while that value lives
  // unchanged.
  if (!layer.IsMap()) return nullptr;
  for (const auto& [key, value] : layer.AsMap()) {
    if (!key.IsString()) continue;
    std::string k = structure::HyphenKeyRewriter(key.AsString());
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (k == name) return &value;
  }
  return nullptr;
}

}  // namespace

// Strings count only as exactly "true" or "1", so a quoted "True" or "yes" leaves the layer off.
// Any nonzero integer turns it on; other value types do not.
bool LayerEnabled(const structure::Value& layer) {
  const structure::Value* value = LayerKey(layer, "enable");
  if (value == nullptr) return false;
  if (value->IsBool()) return value->AsBool();
  if (value->IsString()) return value->AsString() == "true" || value->AsString() == "1";
  if (value->IsInt()) return value->AsInt() != 0;
  return false;
}

Result<shadowtls::Settings> ShadowTLSSettings(const structure::Value& layer) {
  shadowtls::Settings s;
  // A layer that is off is not decoded at all, so mistakes in its other keys go unreported until
  // it is enabled.
  if (!LayerEnabled(layer) || !layer.IsMap()) return s;
  ShadowTLSOption o;
  if (auto d = structure::InboundDecoder().Decode(layer.AsMap(), &o); !d) return Fail(d.error());
  s.Enable = o.Enable;
  s.Version = o.Version;
  s.Password = o.Password;
  for (const auto& u : o.Users) s.Users.push_back({u.Name, u.Password});
  // Without a handshake record the default target keeps its initial value; the per-name targets
  // are copied independently of it.
  if (o.Handshake) s.Default = {o.Handshake->Dest, o.Handshake->Proxy};
  for (const auto& [name, h] : o.HandshakeForServerName) s.ForServerName[name] = {h.Dest, h.Proxy};
  s.StrictMode = o.StrictMode;
  s.WildcardSNI = o.WildcardSNI;
  return s;
}

namespace {

// Decoded under its key, so that a decoder error names the record.
struct JLSLayer {
  JLSOption Layer;

  static constexpr std::string_view kTypeName = "JLSLayer";
  static constexpr auto kFields = structure::Fields(structure::Field("jls-config", &JLSLayer::Layer));
};

}  // namespace

Result<jls::Settings> JLSSettings(const structure::Value& layer) {
  if (!LayerEnabled(layer) || !layer.IsMap()) return jls::Settings{};
  JLSLayer wrapped;
  // The raw layer is put back under its key in a one-entry map, which matches the single field of
  // JLSLayer.
  if (auto d = structure::InboundDecoder().Decode(structure::Map{{"jls-config", layer}}, &wrapped); !d) {
    return Fail(d.error());
  }
  const JLSOption& o = wrapped.Layer;
  // Filled by position; the empty braces hold the place of the users, which the loop below adds.
  jls::Settings s{o.Enable, {}, o.SNI, o.Dest, o.ALPN, o.Proxy, o.RateLimit};
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  return s;
}

// A value that is present but not a string also gives an empty result, so callers cannot tell it
// from a missing key.
std::string LayerText(const structure::Value& layer, std::string_view key) {
  const structure::Value* value = LayerKey(layer, key);
  return value != nullptr && value->IsString() ? value->AsString() : std::string();
}

reality::Config RealityConfig::Build() const {
  reality::Config c;
  c.Dest = Dest;
  c.PrivateKey = PrivateKey;
  c.ShortID = ShortID;
  c.ServerNames = ServerNames;
  c.MaxTimeDifference = MaxTimeDifference;
  c.Proxy = Proxy;
  c.LimitFallbackUpload = BuildLimit(LimitFallbackUpload);
  c.LimitFallbackDownload = BuildLimit(LimitFallbackDownload);
  return c;
}

}  // namespace zelk::listener::typed

namespace zelk::listener::typed {

config::TLSServer TLSOption::Build() const {
  config::TLSServer s;
  s.Certificate = Certificate;
  s.PrivateKey = PrivateKey;
  s.ClientAuthType = ClientAuthType;
  s.ClientAuthCert = ClientAuthCert;
  s.EchKey = EchKey;
  s.RealityConfig = Reality.Build();
  return s;
}

// A certificate counts only together with its key; half a pair is not a mode. REALITY is judged by
// its private key alone.
std::vector<std::string> TLSOption::Modes() const {
  std::vector<std::string> modes;
  if (!Certificate.empty() && !PrivateKey.empty()) modes.push_back("certificate");
  if (!Reality.PrivateKey.empty()) modes.push_back("reality");
  return modes;
}

Result<void> RefuseUnserved(std::initializer_list<Unserved> settings, std::string_view kind) {
  for (const Unserved& s : settings) {
    // The first requested setting in list order is the one reported.
    if (s.asked) return Failf("{} is unavailable in this kernel's {} inbound", s.key, kind);
  }
  return {};
}

// The rules run in a fixed order, so one entry gets one error. A certificate pair plus an enabled
// JLS layer gives "security modes are mutually exclusive: certificate, jls", whatever the
// client-auth settings are.
Result<void> CheckSecurity(const TLSOption& tls, bool allowInsecure, std::string_view disallow,
                           const std::vector<std::string>& layers) {
  auto modes = tls.Modes();
  modes.insert(modes.end(), layers.begin(), layers.end());
  if (modes.size() > 1) return Failf("security modes are mutually exclusive: {}", fmt::join(modes, ", "));
  const bool clientAuth = ca::ClientAuthTypeFromString(tls.ClientAuthType) != ca::ClientAuthType::kNoClientCert ||
                          !tls.ClientAuthCert.empty();
  // Tests the certificate pair itself, not the mode list, so client-auth beside REALITY or a layer
  // alone is refused too.
  if (clientAuth && (tls.Certificate.empty() || tls.PrivateKey.empty())) {
    return Fail(Error("client-auth requires certificate"));
  }
  if (modes.empty() && !allowInsecure) return Fail(Error(std::string(disallow)));
  return {};
}

std::vector<std::string> LayerOption::Modes() const {
  std::vector<std::string> modes;
  if (LayerEnabled(ShadowTLS)) modes.emplace_back("shadow-tls");
  if (ResTLS && ResTLS->Enable) modes.emplace_back("res-tls");
  if (LayerEnabled(JLSConfig)) modes.emplace_back("jls");
  return modes;
}

// Restls settings are copied even when disabled, since they carry their own Enable flag. On a
// decoder error the record may already be partly filled, so the caller should discard it as
// BuildSecurity does.
Result<void> LayerOption::Build(config::TLSServer& s) const {
  if (ResTLS) s.ResTLS = ResTLS->Build();
  auto stls = ShadowTLSSettings(ShadowTLS);
  if (!stls) return Fail(stls.error());
  s.ShadowTLS = std::move(*stls);
  auto jls = JLSSettings(JLSConfig);
  if (!jls) return Fail(jls.error());
  s.JLS = std::move(*jls);
  return {};
}

Result<void> CheckStreamServer(const StreamServerOption& o, std::string_view disallow) {
  return CheckSecurity(o.TLS, o.AllowInsecure, disallow, o.Layers.Modes());
}

// With empty TLS settings and plain text allowed, only the rule against two layers at once can
// fail, so the empty refusal text is not used.
Result<void> CheckLayers(const LayerOption& layers) { return CheckSecurity({}, true, {}, layers.Modes()); }

restls::Settings ResTLSOption::Build() const {
  return restls::Settings{Enable, Dest, Password, RestlsScript, MinRecordLen, RateLimit, Proxy};
}

// The layers are added after the TLS settings because Build returns a whole new record.
Result<config::TLSServer> StreamServerOption::BuildSecurity() const {
  config::TLSServer s = TLS.Build();
  if (auto r = Layers.Build(s); !r) return Fail(r.error());
  return s;
}

}  // namespace zelk::listener::typed
