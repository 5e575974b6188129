/*
 * Builds the client's settings and runs its handshake. NewRestlsConfig checks the raw values and
 * fills a ClientConfig, SetFingerprint or SetNameCertVerify may then swap in another certificate
 * check, and NewRestls consumes the result. The handshake and the later records share one
 * connection: the TLS client runs first with a sealed ClientHello, then the record keys are
 * derived from the password, both hello randoms and the cipher suite. Bytes the TLS client read
 * too far are put back before the record layer starts.
 */
#include "kernel/transport/restls/restls.h"

#include <algorithm>

#include "kernel/common/net/cached.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/restls/keys.h"

namespace zelk::restls {
namespace {

std::string_view VersionName(uint16_t version) {
  if (version == tls::kVersionTLS13) return "TLS 1.3";
  if (version == tls::kVersionTLS12) return "TLS 1.2";
  return "an older TLS";
}

// The hello offers TLS 1.2 alone: no supported_versions, key shares or TLS 1.3 suites.
Result<void> OfferTLS12Only(tlsclient::HelloState& state) {
  // A server that sees supported_versions ignores the older version field, so the extension has to
  // go for TLS 1.2 to be what is offered.
  std::erase_if(state.hello.extensions, [](const tls::Extension& e) {
    return e.type == tls::kExtSupportedVersions || e.type == tls::kExtKeyShare ||
           e.type == tls::kExtPskKeyExchangeModes;
  });
  // An id the suite table does not know is kept; only suites known to be TLS 1.3 leave the list.
  std::erase_if(state.hello.cipher_suites, [](uint16_t id) {
    const tls::SuiteInfo* suite = tls::LookupSuite(id);
    return suite && suite->tls13;
  });
  return tlsclient::Rebuild(state);
}

// The password and the script stay out of the TLS settings. InsecureSkipVerify and
// VerifyConnection must travel together: with the first set, the second is the certificate check
// that remains.
std::shared_ptr<ca::TLSConfig> HandshakeConfig(const ClientConfig& config) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = config.ServerName;
  tls->InsecureSkipVerify = config.InsecureSkipVerify;
  tls->NextProtos = config.NextProtos;
  tls->RootCAs = config.RootCAs;
  tls->Time = config.Time;
  tls->VerifyConnection = config.VerifyConnection;
  return tls;
}

// What the TLS client read past its handshake stays in front of the records.
netio::ConnPtr KeepUnreadBytes(netio::ConnPtr conn, tls::Conn& finished) {
  size_t n = finished.RawInputLen();
  if (n == 0) return conn;
  std::vector<std::byte> unread(n);
  // The buffer shrinks to what was really taken, so no zero filler is read as record bytes.
  unread.resize(finished.TakeRawInput(unread));
  return net::NewCachedConn(std::move(conn), unread);
}

}  // namespace

Result<ClientConfig> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                     std::string script, std::string clientFingerprint) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(versionHint.begin(), versionHint.end(), versionHint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (versionHint != "tls12" && versionHint != "tls13") {
    return Fail(Error("invalid version hint: should be either tls12 or tls13"));
  }
  // An empty password would let anyone who knows the protocol pass as a client.
  if (password.empty()) return Fail(Error("restls: password is required"));
  auto parsed = ParseScript(script);
  if (!parsed) return Fail(parsed.error());
  ClientConfig c;
  c.ServerName = std::move(serverName);
  c.Password = std::move(password);
  c.VersionHint = std::move(versionHint);
  c.RecordScript = std::move(*parsed);
  // A name that is found but has no layout counts as unknown: HelloProfile stays empty and
  // NewRestls uses its default.
  if (auto [profile, found] = tlsclient::GetFingerprint(clientFingerprint); found && tlsclient::LayoutOf(profile)) {
    c.HelloProfile = std::move(profile);
  }
  c.ClientFingerprint = std::move(clientFingerprint);
  c.RootCAs = ca::GetCertPool();
  c.Time = [] { return ntp::Now(); };
  return c;
}

Result<> SetFingerprint(ClientConfig& config, std::string_view fingerprint, std::string verifyName) {
  // The verifier is built before config is touched, so a bad fingerprint leaves the earlier checks
  // in place.
  auto verifier = ca::NewFingerprintVerifier(fingerprint, [] { return ntp::Now(); });
  if (!verifier) return Fail(verifier.error());
  config.InsecureSkipVerify = true;
  config.VerifyConnection = [verify = std::move(*verifier), name = std::move(verifyName)](
                                ca::PeerChain chain, std::string_view serverName) -> Result<> {
    return verify(chain, name.empty() ? serverName : std::string_view(name));
  };
  return {};
}

void SetNameCertVerify(ClientConfig& config, std::string name) {
  config.InsecureSkipVerify = true;
  // The roots and the clock are taken from config here, so set RootCAs and Time before this call.
  config.VerifyConnection = [verify = ca::NewNameCertVerifier(config.RootCAs, std::move(name), config.Time)](
                                ca::PeerChain chain, std::string_view) { return verify(chain); };
}

netio::Task<Result<netio::ConnPtr>> NewRestls(Context ctx, netio::ConnPtr conn, ClientConfig config) {
  if (!conn) co_return Fail(Error("restls: nil connection"));
  if (!config.RecordScript) co_return Fail(Error("restls: client settings are not built by NewRestlsConfig"));
  tlsclient::Profile profile =
      config.HelloProfile.value_or(tlsclient::Profile{kDefaultClient, kDefaultVersion, {}, {}});
  // conn is copied, not moved, because the record layer takes it over after the handshake.
  auto uconn = tlsclient::UClient(conn, HandshakeConfig(config), std::move(profile));
  if (auto r = uconn->BuildHandshakeState(); !r) co_return Fail(r.error());
  // The edit has to come after the hello is built and before Handshake, which is given the sealing
  // step, so that the proof belongs to the hello that is sent.
  if (config.ForceTLS12) {
    if (auto r = OfferTLS12Only(*uconn->HandshakeState()); !r) co_return Fail(r.error());
  }
  auto finished = co_await uconn->Handshake(ctx, {}, SealClientHello(config.Password));
  if (!finished) {
    // A cancelled context is reported as such, ahead of the handshake error it may have caused.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(finished.error());
  }
  const tls::ConnectionState& state = (*finished)->State();
  // NewRestlsConfig admits two hints, so whatever is not tls13 is tls12. With the hint tls13 and a
  // site that picks TLS 1.2, the call fails here, before keys are derived.
  const uint16_t hinted = config.VersionHint == "tls13" ? tls::kVersionTLS13 : tls::kVersionTLS12;
  if (state.version != hinted) {
    co_return Failf("restls: the site negotiated {}, not the hinted {}", VersionName(state.version),
                    VersionName(hinted));
  }
  auto keys = DeriveTrafficKeys(config.Password, HelloRandom(state.client_hello), state.server_hello_msg.random,
                                state.cipher_suite);
  if (!keys) co_return Fail(keys.error());
  // The reading side may be a wrapper that replays unread bytes, while the last argument is the
  // bare connection. The 0 means no minimum record length; the server passes its configured one in
  // that place.
  auto restls = Restls::Client(KeepUnreadBytes(conn, **finished), std::move(*keys),
                               WriterSettings{std::move(config.RecordScript), 0}, conn);
  if (!restls) co_return Fail(restls.error());
  co_return netio::ConnPtr(std::move(*restls));
}

}  // namespace zelk::restls
