/*
 * Checks the user's TLS and camouflage options and turns them into the configurations that the TLS
 * clients and transports take. Each conversion first decides whether the feature is on, and an
 * unused record gives an empty result, not an error. Text such as keys, version hints and version
 * numbers is checked here, so a bad value fails when the options are parsed and not at the first
 * connection. The ECH lookup is the exception, since it is handed on as a callback that runs
 * later. The TLSMirror part only copies and has no error to return.
 */
#include "kernel/adapter/outbound/tls_options.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "kernel/common/convert/base64.h"
#include "kernel/common/utils/hex.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {

namespace {

// The resolver is loaded from the hook on each call, so one installed after the options were
// parsed is still used.
ech::Task<Result<ech::ConfigList>> LookupECH(Context ctx, std::string host) {
  auto list = co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(host),
                                                        resolver::ProxyServerResolverHook.Load());
  if (!list) co_return Fail(list.error());
  ech::ConfigList out(list->size());
  // The resolver returns std::byte while the config list holds uint8_t, so the bytes are converted
  // one by one.
  std::transform(list->begin(), list->end(), out.begin(), [](auto b) { return static_cast<uint8_t>(b); });
  co_return out;
}

}  // namespace

// Enable decides first, so a Config left in a disabled record is not even decoded. When both are
// given, a fixed Config wins over QueryServerName.
Result<ech::ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return ech::ConfigPtr{};
  if (!Config.empty()) return ech::NewFixedConfig(Config);
  return ech::NewLookupConfig(QueryServerName, LookupECH);
}

// The public key alone switches REALITY on; a short id without it is ignored.
Result<std::optional<tlsclient::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::nullopt;
  tlsclient::RealityConfig config;
  config.SupportX25519MLKEM768 = SupportX25519MLKEM768;

  // An X25519 key has 32 bytes, which is 43 characters in unpadded base64. The exact length check
  // also keeps the copy below inside the array.
  auto key = convert::DecodeBase64(PublicKey, convert::Alphabet::kURL, /*padded=*/false);
  if (!key || key->size() != config.PublicKey.size()) return Failf("invalid REALITY public key");
  // The key object is built only to let the crypto library accept or refuse the bytes. It is freed
  // on return, and the configuration carries the raw bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey)
    return Fail(Error::Wrap("fail to create REALITY public key: invalid public key", Error("invalid public key")));
  std::copy(key->begin(), key->end(), reinterpret_cast<char*>(config.PublicKey.data()));

  // Two hex digits make one byte, so this bounds the decoded id before it is copied. A shorter id
  // fills the front of the array and leaves the rest as it was.
  if (ShortID.size() / 2 > config.ShortID.size()) return Failf("invalid REALITY short id");
  auto shortID = utils::DecodeHex(ShortID);
  if (!shortID) return Failf("invalid REALITY short ID");
  std::copy(shortID->begin(), shortID->end(), config.ShortID.begin());
  return config;
}

Result<std::optional<RestlsOptions::Config>> RestlsOptions::Parse(std::string_view serverName,
                                                                  std::string_view clientFingerprint) const {
  // Any one of the three fields switches Restls on, and a valid version hint is then required: a
  // password alone ends in the hint error.
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return std::nullopt;
  std::string hint = VersionHint;
  // Lowercased only for the comparison. "TLS13" passes, and the result carries it as the user
  // wrote it.
  std::transform(hint.begin(), hint.end(), hint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (hint != "tls12" && hint != "tls13") return Failf("invalid version hint: should be either tls12 or tls13");
  return Config{std::string(serverName), Password, VersionHint, RestlsScript, std::string(clientFingerprint)};
}

Result<std::optional<ShadowTLSOptions::Config>> ShadowTLSOptions::Parse() const {
  if (Password.empty() && Version == 0) return std::nullopt;
  // Zero means not given and becomes 2. A password with version 0 gives version 2, and -1 or 4 is
  // refused below. A version without a password still switches the feature on.
  const int version = Version == 0 ? 2 : Version;
  if (version < 1 || version > 3) return Failf("shadow-tls: unknown protocol version: {}", version);
  return Config{Password, version};
}

Result<std::optional<JLSOptions::Config>> JLSOptions::Parse() const {
  // Both empty means off; just one of them is an error that names the missing half.
  if (Username.empty() && Password.empty()) return std::nullopt;
  if (Password.empty()) return Failf("jls: password is required");
  if (Username.empty()) return Failf("jls: username is required");
  return Config{Username, Password};
}

namespace {

tlsmirror::TimeSpec MirrorTime(const TLSMirrorTimeSpec& t) {
  return {t.BaseNanoseconds, t.UniformRandomMultiplierNanoseconds};
}

tlsmirror::TrafficStep MirrorStep(const TLSMirrorTrafficStep& s) {
  tlsmirror::TrafficStep step;
  step.Name = s.Name;
  step.Host = s.Host;
  step.Path = s.Path;
  step.Method = s.Method;
  // Headers and next steps are filled by position, so the order here must follow the member order
  // of the transport's types.
  for (const auto& h : s.Headers) step.Headers.push_back({h.Name, h.Value, h.Values});
  for (const auto& n : s.NextStep) step.NextStep.push_back({n.Weight, n.GotoLocation});
  step.ConnectionReady = s.ConnectionReady;
  step.ConnectionRecallExit = s.ConnectionRecallExit;
  step.WaitTime = MirrorTime(s.WaitTime);
  step.H2DoNotWaitForDownloadFinish = s.H2DoNotWaitForDownloadFinish;
  return step;
}

}  // namespace

// An empty primary key means off, whatever else is set.
std::optional<TLSMirrorConfig> TLSMirrorOptions::Build() const {
  if (PrimaryKey.empty()) return std::nullopt;
  TLSMirrorConfig c;
  c.PrimaryKey = PrimaryKey;
  c.ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
  c.DeferInstanceDerivedWrite = MirrorTime(DeferInstanceDerivedWriteTime);
  c.TransportLayerPadding.Enabled = TransportLayerPadding.Enabled;
  if (ConnectionEnrolment) {
    c.ConnectionEnrolment = tlsmirror::ConnectionEnrolment{ConnectionEnrolment->PrimaryIngressOutbound,
                                                           ConnectionEnrolment->PrimaryEgressOutbound};
  }
  c.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  // Without steps the generator stays unset, so the transport can tell "none" from one that has
  // steps.
  if (!EmbeddedTrafficGenerator.Steps.empty()) {
    c.EmbeddedTrafficGenerator.emplace();
    for (const auto& s : EmbeddedTrafficGenerator.Steps) c.EmbeddedTrafficGenerator->Steps.push_back(MirrorStep(s));
  }
  return c;
}

}  // namespace zelk::outbound
