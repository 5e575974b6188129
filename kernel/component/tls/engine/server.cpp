/*
 * Runs the server side of a TLS 1.3 handshake, over a byte stream or over QUIC. Server and
 * QuicServer wrap their transport in a RecordLayer and hand it to RunServerHandshake, which drives
 * ServerHandshake::Run and, when that fails, sends the alert it left pending. Run settles suite,
 * group, protocol and resumption from the hello, sends its flight, and builds a Conn only after
 * the client's Finished verifies. The steps share one transcript, so a message must be added
 * before any hash that covers it is taken. ReadClientHello stands apart and reads just the hello,
 * which a caller may later pass to Server.
 */
#include "kernel/component/tls/engine/server.h"

#include <openssl/rand.h>

#include <algorithm>

#include "kernel/component/tls/engine/key_schedule.h"
#include "kernel/component/tls/engine/psk.h"
#include "kernel/component/tls/engine/quic.h"
#include "kernel/component/tls/engine/record.h"
#include "kernel/component/tls/engine/signature.h"

namespace zelk::tls {
namespace {

// Good for one handshake: a successful Run moves the record layer into the Conn, so Layer() may be
// used only after a failure.
class ServerHandshake {
 public:
  ServerHandshake(std::unique_ptr<RecordLayer> layer, std::shared_ptr<const ServerConfig> config)
      : layer_(std::move(layer)), config_(std::move(config)) {}

  netio::Task<Result<std::shared_ptr<Conn>>> Run(std::optional<ReceivedClientHello> first);
  RecordLayer& Layer() { return *layer_; }
  // Empty when the failure calls for no alert, as when a flush fails.
  std::optional<Alert> PendingAlert() const { return alert_; }

 private:
  // Only records the alert and builds the error; RunServerHandshake sends it later. Callers wrap
  // the result in Fail and return at once.
  Error Abort(Alert alert, std::string message) {
    alert_ = alert;
    return Error(std::move(message));
  }
  Result<ClientHello> Parse(ByteView message);
  struct Resumption {
    TicketContents ticket;
    // Set only when the client's 0-RTT data is to be accepted; a session can resume without it.
    bool early = false;
  };
  // The ticket of the hello's first identity when it is ours, fresh and of the suite's hash
  // (nothing when the hello offers none or another); a binder that does not verify fails.
  Result<std::optional<Resumption>> Resume(const ClientHello& hello, ByteView message, const SuiteInfo& suite,
                                           const std::string& alpn);
  // A NewSessionTicket after the handshake (best effort: a ticket that cannot be made is not sent).
  void QueueTicket(const SuiteInfo& suite, ByteView resumption_secret, const std::string& alpn);
  std::vector<uint16_t> ClientList(const ClientHello& h, uint16_t ext);

  std::unique_ptr<RecordLayer> layer_;
  std::shared_ptr<const ServerConfig> config_;
  std::optional<Alert> alert_;
  Transcript transcript_;
};

// Serves both the first hello and the one after a retry. The four bytes skipped are the handshake
// header, one of type and three of length.
Result<ClientHello> ServerHandshake::Parse(ByteView message) {
  if (message.size() < 4 || message[0] != static_cast<uint8_t>(HandshakeType::kClientHello)) {
    return Fail(Abort(Alert::kUnexpectedMessage, "tls: expected a ClientHello"));
  }
  auto h = ParseClientHello(message.subspan(4));
  if (!h) return Fail(Abort(Alert::kDecodeError, h.error().Message()));
  return h;
}

// There are three outcomes: a ticket to resume, nothing, or an error. An unusable ticket, such as
// an expired one, gives nothing and the handshake goes on in full, while a malformed offer or a
// wrong binder ends it.
Result<std::optional<ServerHandshake::Resumption>> ServerHandshake::Resume(const ClientHello& hello, ByteView message,
                                                                           const SuiteInfo& suite,
                                                                           const std::string& alpn) {
  const Extension* ext = FindExtension(hello.extensions, kExtPreSharedKey);
  if (!ext || !config_->tickets) return std::optional<Resumption>();
  // The binders close this extension and are cut off the end of the message before hashing below,
  // which works only if nothing follows it.
  if (ext != &hello.extensions.back()) {
    return Fail(Abort(Alert::kIllegalParameter, "tls: pre_shared_key is not the last extension"));
  }
  auto offered = DecodeOfferedPsks(ext->data);
  if (!offered) return Fail(Abort(Alert::kDecodeError, offered.error().Message()));
  // Only psk_dhe_ke: a resumed handshake still agrees on a fresh key.
  const Extension* modes = FindExtension(hello.extensions, kExtPskKeyExchangeModes);
  // A missing extension counts as an empty list, so like an undecodable one it leads to a full
  // handshake.
  auto mode_list = modes ? DecodeU8List(modes->data) : Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
  if (!mode_list || !Contains(*mode_list, uint8_t{1})) return std::optional<Resumption>();
  // Only the first identity is tried, so binder 0 is the one checked and Run answers with index 0.
  const Bytes& identity = offered->identities[0].identity;
  auto ticket = config_->tickets->Open(identity);
  if (!ticket) return std::optional<Resumption>();
  const SuiteInfo* ticket_suite = LookupSuite(ticket->cipher_suite);
  const uint64_t now = WallClockMs();
  // Only the hash must match, not the suite: a ticket from AES-128-GCM-SHA256 can resume under
  // ChaCha20-Poly1305-SHA256. Testing for an issue time in the future first keeps the unsigned
  // subtraction from wrapping, and the 64-bit cast keeps the conversion from seconds to
  // milliseconds from overflowing.
  if (!ticket_suite || ticket_suite->md() != suite.md() || now < ticket->issued_ms ||
      now - ticket->issued_ms >= uint64_t{kTicketLifetime} * 1000) {
    return std::optional<Resumption>();
  }
  const EVP_MD* md = suite.md();
  KeySchedule early(md, ticket->psk.View());
  // The binder covers the hello up to the binders themselves: with a 512-byte message and a
  // binders_size of 35, the first 477 bytes are hashed.
  Bytes expected = PskBinder(early, Hash(md, message.first(message.size() - offered->binders_size)));
  if (!SecretEqual(expected, offered->binders[0])) {
    return Fail(Abort(Alert::kDecryptError, "tls: the PSK binder does not verify"));
  }
  Resumption r{std::move(*ticket), false};
  // Early data asks for more than resumption does: QUIC, the very same suite and protocol, and a
  // nonzero limit both in the ticket and in the configuration. FirstEarlyUse must stay last, so
  // that it is asked only about a ticket that passed every other test.
  r.early = FindExtension(hello.extensions, kExtEarlyData) && layer_->IsQuic() && config_->max_early_data != 0 &&
            r.ticket.max_early_data != 0 && r.ticket.cipher_suite == suite.id && r.ticket.alpn == alpn &&
            (!config_->accept_early_data || config_->accept_early_data(r.ticket.app_data)) &&
            config_->tickets->FirstEarlyUse(identity, now);
  return std::optional<Resumption>(std::move(r));
}

// Needs config_->tickets to be set, which Run checks. It only queues the message, so the caller
// has to flush, and on failure it returns quietly because the handshake is already complete.
void ServerHandshake::QueueTicket(const SuiteInfo& suite, ByteView resumption_secret, const std::string& alpn) {
  const EVP_MD* md = suite.md();
  NewSessionTicket t;
  t.lifetime = kTicketLifetime;
  t.nonce.resize(8);
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&t.age_add), sizeof t.age_add) != 1 ||
      RAND_bytes(t.nonce.data(), static_cast<int>(t.nonce.size())) != 1) {
    return;
  }
  TicketContents c;
  c.cipher_suite = suite.id;
  // The client derives the same key from the nonce it receives, so the ticket's key itself is
  // never sent in the message. Its length is that of the hash, 32 bytes for SHA-256.
  c.psk = HkdfExpandLabel(md, resumption_secret, "resumption", t.nonce, static_cast<size_t>(EVP_MD_get_size(md)));
  c.age_add = t.age_add;
  // Zero outside QUIC, which both leaves the early_data extension out of this ticket and makes
  // Resume refuse early data under it later.
  c.max_early_data = layer_->IsQuic() ? config_->max_early_data : 0;
  c.issued_ms = WallClockMs();
  c.alpn = alpn;
  c.app_data = config_->ticket_app_data;
  auto sealed = config_->tickets->Seal(c);
  if (!sealed) return;
  t.ticket = std::move(*sealed);
  if (c.max_early_data != 0) {
    Bytes v;
    Writer(v).U32(c.max_early_data);
    t.extensions.push_back({kExtEarlyData, std::move(v)});
  }
  auto msg = MarshalNewSessionTicket(t);
  if (msg) (void)layer_->Queue(ContentType::kHandshake, *msg);
}

// A missing or undecodable list comes back empty, so callers see it as having nothing in common
// with the client rather than as a decoding error.
std::vector<uint16_t> ServerHandshake::ClientList(const ClientHello& h, uint16_t ext) {
  const Extension* e = FindExtension(h.extensions, ext);
  if (!e) return {};
  auto l = DecodeU16List(e->data);
  return l ? *l : std::vector<uint16_t>{};
}

netio::Task<Result<std::shared_ptr<Conn>>> ServerHandshake::Run(std::optional<ReceivedClientHello> first) {
  // Checked before anything is read, so a server without a usable certificate fails whatever the
  // client sends.
  if (!config_->certificate || config_->certificate->Chain.empty() || !config_->certificate->PrivateKey) {
    co_return Fail(Abort(Alert::kInternalError, "tls: the server has no certificate"));
  }
  Bytes message;
  if (first) {
    // Only the raw message is taken over; it is parsed again below, so both ways in go through the
    // same checks.
    message = std::move(first->message);
  } else {
    auto m = co_await layer_->ReadHandshake();
    if (!m) {
      // The layer knows why the read failed and names the alert; a connection that simply ended
      // yields none.
      alert_ = layer_->ReadAlert();
      co_return Fail(m.error());
    }
    message = std::move(*m);
  }
  auto hello = Parse(message);
  if (!hello) co_return Fail(hello.error());
  // Runs before the version and suite checks, so the hook also sees hellos that would be refused
  // further down. Its own error text goes to the caller, while the client just sees
  // handshake_failure.
  if (config_->inspect_client_hello) {
    if (auto r = config_->inspect_client_hello(*hello, message); !r) {
      alert_ = Alert::kHandshakeFailure;
      co_return Fail(r.error());
    }
  }
  if (layer_->IsQuic()) {
    // RFC 9001 section 8.2 and 8.4: transport parameters are mandatory, and a QUIC client
    // never asks for the middlebox-compatibility mode.
    if (!FindExtension(hello->extensions, kExtQuicTransportParameters)) {
      co_return Fail(Abort(Alert::kMissingExtension, "tls: client sent no quic_transport_parameters"));
    }
    if (!hello->session_id.empty()) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: QUIC client sent a legacy session id"));
    }
  }
  const Extension* sv = FindExtension(hello->extensions, kExtSupportedVersions);
  // A hello without the extension gives an empty list and so fails as one without TLS 1.3.
  auto versions = sv ? DecodeSupportedVersions(sv->data) : Result<std::vector<uint16_t>>(std::vector<uint16_t>{});
  if (!versions || !Contains(*versions, kVersionTLS13)) {
    co_return Fail(Abort(Alert::kProtocolVersion, "tls: client offered only unsupported versions"));
  }
  // The list must be exactly the null method: {0} passes, while an empty list or {0, 1} is
  // refused.
  if (hello->compression_methods != Bytes{0}) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: client offered compression"));
  }

  std::vector<uint16_t> suites = config_->cipher_suites;
  if (suites.empty()) suites = {kAes128GcmSha256, kChaCha20Poly1305Sha256, kAes256GcmSha384};
  const SuiteInfo* suite = nullptr;
  // The server's order decides. With the default list, a client that offers AES-256 before
  // ChaCha20 still gets ChaCha20.
  for (uint16_t s : suites) {
    const SuiteInfo* info = LookupSuite(s);
    if (info && info->tls13 && Contains(hello->cipher_suites, s)) {
      suite = info;
      break;
    }
  }
  if (!suite)
    co_return Fail(Abort(Alert::kHandshakeFailure, "tls: no cipher suite supported by both client and server"));

  std::vector<uint16_t> groups = config_->groups;
  if (groups.empty()) {
    if (config_->mlkem768_encapsulate) groups.push_back(kGroupX25519MLKEM768);
    groups.insert(groups.end(), {kGroupX25519, kGroupP256, kGroupP384});
  }
  EVP_PKEY* key = config_->certificate->PrivateKey.get();
  uint16_t scheme = ChooseScheme(key, ClientList(*hello, kExtSignatureAlgorithms), true);
  // Zero means no scheme fits. The second try sets the client's offer aside and looks at the
  // configured extras alone. The choice is made before resumption is known, so a resuming client
  // needs a fitting scheme as well.
  if (scheme == 0) scheme = ChooseScheme(key, config_->extra_signature_schemes, true);
  if (scheme == 0)
    co_return Fail(Abort(Alert::kHandshakeFailure, "tls: client supports no signature scheme of the certificate"));

  const EVP_MD* md = suite->md();
  // The transcript uses the hash of the chosen suite, so the hello can go in only now.
  transcript_.SetHash(md);
  transcript_.Add(message);
  bool ccs_sent = false;
  // Sends the dummy ChangeCipherSpec of middlebox compatibility at most once, and only to a client
  // that sent a session id. After a retry it has already followed the retry request and is not
  // repeated after the ServerHello.
  auto compat_ccs = [&] {
    if (ccs_sent || hello->session_id.empty()) return;
    ccs_sent = true;
    uint8_t one = 1;
    (void)layer_->Queue(ContentType::kChangeCipherSpec, ByteView(&one, 1));
  };

  // The key share: ours first among the client's shares, else ask for one we support.
  std::optional<KeyShareEntry> chosen;
  bool hello_retried = false;
  // Runs at most twice. A share already sent wins over a preferred group without one: if the
  // client supports P-256 and P-384 but sent a share only for P-384, P-384 is taken without a
  // retry.
  for (bool retried = false;; retried = true) {
    const Extension* ks = FindExtension(hello->extensions, kExtKeyShare);
    auto shares =
        ks ? DecodeClientKeyShares(ks->data) : Result<std::vector<KeyShareEntry>>(std::vector<KeyShareEntry>{});
    if (!shares) co_return Fail(Abort(Alert::kDecodeError, shares.error().Message()));
    std::vector<uint16_t> client_groups = ClientList(*hello, kExtSupportedGroups);
    for (uint16_t g : groups) {
      auto it = std::find_if(shares->begin(), shares->end(), [&](const KeyShareEntry& e) { return e.group == g; });
      // A share counts only if its group is also listed in the client's supported_groups.
      if (it != shares->end() && Contains(client_groups, g)) {
        chosen = *it;
        break;
      }
    }
    if (chosen) break;
    uint16_t want = 0;
    for (uint16_t g : groups) {
      // A configured group list may name the hybrid group without the callback that answers it, so
      // it is not asked for in that case.
      if (Contains(client_groups, g) && (g != kGroupX25519MLKEM768 || config_->mlkem768_encapsulate)) {
        want = g;
        break;
      }
    }
    // The first time round, a miss means the two sides have no group in common. After a retry it
    // means the client did not deliver a usable share when asked, hence the different alert.
    if (retried || want == 0) {
      co_return Fail(Abort(retried ? Alert::kIllegalParameter : Alert::kHandshakeFailure,
                           "tls: no ECDHE curve supported by both client and server"));
    }
    hello_retried = true;
    ServerHello hrr;
    hrr.random = kHelloRetryRandom;
    hrr.session_id = hello->session_id;
    hrr.cipher_suite = suite->id;
    hrr.extensions.push_back({kExtSupportedVersions, {0x03, 0x04}});
    hrr.extensions.push_back({kExtKeyShare, {static_cast<uint8_t>(want >> 8), static_cast<uint8_t>(want)}});
    auto hrr_msg = MarshalServerHello(hrr);
    // After a retry TLS 1.3 hashes a digest of the first hello in its place, so this has to come
    // before the retry request is added.
    transcript_.RestartForRetry();
    transcript_.Add(*hrr_msg);
    (void)layer_->Queue(ContentType::kHandshake, *hrr_msg);
    compat_ccs();
    if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
    // A client in compatibility mode may send its dummy ChangeCipherSpec ahead of the second
    // hello.
    layer_->SetIgnoreChangeCipherSpec(true);
    auto m = co_await layer_->ReadHandshake();
    if (!m) {
      alert_ = layer_->ReadAlert();
      co_return Fail(m.error());
    }
    auto second = Parse(*m);
    if (!second) co_return Fail(second.error());
    // The retry request already named the suite and echoed the session id, so the second hello
    // must still agree with both.
    if (second->session_id != hello->session_id || !Contains(second->cipher_suites, suite->id)) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: the second ClientHello does not match the first"));
    }
    transcript_.Add(*m);
    hello = std::move(second);
    // From here on the second hello is the one handed to the hook and kept in the connection
    // state.
    message = std::move(*m);
  }

  auto answer = AnswerShare(chosen->group, chosen->key_exchange, config_->mlkem768_encapsulate);
  if (!answer) co_return Fail(Abort(Alert::kIllegalParameter, answer.error().Message()));

  ConnectionState state;
  state.version = kVersionTLS13;
  state.cipher_suite = suite->id;
  state.group = chosen->group;
  state.client_hello = message;
  if (const Extension* sni = FindExtension(hello->extensions, kExtServerName)) {
    auto name = DecodeServerName(sni->data);
    if (!name) co_return Fail(Abort(Alert::kDecodeError, name.error().Message()));
    state.server_name = *name;
  }
  Extensions ee_exts;
  // With no protocols configured the client's offer is ignored and nothing is sent back. Otherwise
  // the server's order decides: h2 before http/1.1 here gives h2 even if the client lists them the
  // other way round.
  if (const Extension* alpn = FindExtension(hello->extensions, kExtALPN); alpn && !config_->alpn.empty()) {
    auto offered = DecodeALPN(alpn->data);
    if (!offered) co_return Fail(Abort(Alert::kDecodeError, offered.error().Message()));
    for (const auto& p : config_->alpn) {
      if (Contains(*offered, p)) {
        state.negotiated_protocol = p;
        break;
      }
    }
    if (state.negotiated_protocol.empty()) {
      co_return Fail(Abort(Alert::kNoApplicationProtocol, "tls: client requested unsupported application protocols"));
    }
    ee_exts.push_back({kExtALPN, *EncodeALPN({state.negotiated_protocol})});
  }
  // A hello after a retry request is answered with a full handshake.
  std::optional<Resumption> resumed;
  if (!hello_retried) {
    // Comes after protocol selection because early data is accepted only when the ticket's
    // protocol equals the negotiated one.
    auto r = Resume(*hello, message, *suite, state.negotiated_protocol);
    if (!r) co_return Fail(r.error());
    resumed = std::move(*r);
  }
  state.did_resume = resumed.has_value();
  state.early_data_accepted = resumed && resumed->early;
  if (state.early_data_accepted) ee_exts.push_back({kExtEarlyData, {}});

  ServerHello sh;
  if (RAND_bytes(sh.random.data(), 32) != 1) co_return Fail(Abort(Alert::kInternalError, "tls: no randomness"));
  sh.session_id = hello->session_id;
  sh.cipher_suite = suite->id;
  sh.extensions.push_back({kExtSupportedVersions, {0x03, 0x04}});
  sh.extensions.push_back({kExtKeyShare, EncodeServerKeyShare({chosen->group, std::move(answer->key_exchange)})});
  if (resumed) sh.extensions.push_back({kExtPreSharedKey, EncodeSelectedPsk(0)});
  // The hook runs once all extensions are in place and before encoding, so the bytes sent, the
  // transcript and the saved state all hold its edits.
  if (config_->edit_server_hello) {
    if (auto r = config_->edit_server_hello(*hello, message, sh, md); !r) {
      co_return Fail(Abort(Alert::kInternalError, r.error().Message()));
    }
  }
  auto sh_msg = MarshalServerHello(sh);
  if (!sh_msg) co_return Fail(sh_msg.error());
  state.server_hello = *sh_msg;
  state.server_hello_msg = sh;
  transcript_.Add(*sh_msg);
  (void)layer_->Queue(ContentType::kHandshake, *sh_msg);
  compat_ccs();

  KeySchedule ks = resumed ? KeySchedule(md, resumed->ticket.psk.View()) : KeySchedule(md);
  // The early secret has to be derived before the shared secret moves the schedule on, and it
  // covers the ClientHello alone.
  if (state.early_data_accepted) {
    SecretBytes early = ks.Derive("c e traffic", Hash(md, message));
    if (auto e = layer_->InstallEarlySecret(true, *suite, early.View()); !e) co_return Fail(e.error());
  }
  ks.SetSharedSecret(answer->secret.View());
  Bytes th = transcript_.Sum();
  SecretBytes chs = ks.Derive("c hs traffic", th);
  SecretBytes shs = ks.Derive("s hs traffic", th);
  // The ServerHello is already queued in the clear; whatever is queued after this point goes out
  // under the handshake key.
  if (auto w = layer_->InstallWriteSecret(*suite, shs.View()); !w) {
    co_return Failf("tls: cannot set up the handshake keys: {}", w.error());
  }

  if (config_->extra_encrypted_extensions) {
    for (auto& e : config_->extra_encrypted_extensions(*hello)) ee_exts.push_back(std::move(e));
  }
  auto ee = MarshalEncryptedExtensions({std::move(ee_exts)});
  CertificateMsg cm;
  for (const auto& c : config_->certificate->Chain) {
    std::string der = ca::CertificateDER(c.get());
    cm.entries.push_back({Bytes(der.begin(), der.end()), {}});
  }
  auto cert = MarshalCertificate(cm, true);
  if (!ee || !cert) co_return Fail(Abort(Alert::kInternalError, "tls: cannot encode the server's flight"));
  transcript_.Add(*ee);
  std::vector<Bytes> flight{std::move(*ee)};
  // A resumed session is authenticated by its PSK: no certificate.
  if (!resumed) {
    transcript_.Add(*cert);
    // The signature covers the transcript up to and including the certificate, so the certificate
    // is added just before and the CertificateVerify only afterwards.
    auto sig = Sign(key, scheme, CertificateVerifyInput(true, transcript_.Sum()));
    if (!sig) co_return Fail(Abort(Alert::kInternalError, sig.error().Message()));
    auto cv = MarshalCertificateVerify({scheme, std::move(*sig)});
    transcript_.Add(*cv);
    flight.push_back(std::move(*cert));
    flight.push_back(std::move(*cv));
  }
  // This MAC covers everything before it, so in a resumed session it follows the
  // EncryptedExtensions directly.
  auto fin = MarshalFinished({FinishedMac(md, shs.View(), transcript_.Sum())});
  transcript_.Add(*fin);
  flight.push_back(std::move(*fin));
  for (const Bytes& m : flight) {
    if (auto q = layer_->Queue(ContentType::kHandshake, m); !q) co_return Fail(q.error());
  }
  ks.DeriveMaster();
  // This hash ends with the server's Finished. It feeds the traffic secrets and, unchanged, the
  // check of the client's Finished below.
  th = transcript_.Sum();
  SessionSecrets secrets;
  secrets.suite = suite;
  secrets.read_secret = ks.Derive("c ap traffic", th);
  secrets.write_secret = ks.Derive("s ap traffic", th);
  secrets.exporter_secret = ks.Derive("exp master", th);
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
  // Over QUIC the server's 1-RTT keys are wanted once its flight left: they carry its
  // acknowledgments of the client's 0-RTT packets (RFC 9001 section 4.1.4).
  if (layer_->IsQuic()) {
    if (auto w = layer_->InstallWriteSecret(*suite, secrets.write_secret.View()); !w) co_return Fail(w.error());
  }

  // Handshake bytes left over here arrived under the old keys; carrying them past the change would
  // mix data from two protection levels.
  if (layer_->HandshakePending()) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: handshake message not at a key change boundary"));
  }
  if (auto r = layer_->InstallReadSecret(*suite, chs.View()); !r) {
    co_return Failf("tls: cannot set up the handshake keys: {}", r.error());
  }
  // The client's dummy ChangeCipherSpec may come before its Finished; the allowance ends once the
  // traffic keys are in place.
  layer_->SetIgnoreChangeCipherSpec(true);
  auto cfin = co_await layer_->ReadHandshake();
  if (!cfin) {
    alert_ = layer_->ReadAlert();
    co_return Fail(cfin.error());
  }
  if ((*cfin)[0] != static_cast<uint8_t>(HandshakeType::kFinished)) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: expected the client's Finished"));
  }
  if (!SecretEqual(FinishedMac(md, chs.View(), th), ByteView(*cfin).subspan(4))) {
    co_return Fail(Abort(Alert::kDecryptError, "tls: invalid client finished hash"));
  }
  // Added only after the check, since the client's MAC does not cover its own message, but before
  // the resumption secret, which does cover it.
  transcript_.Add(*cfin);
  if (layer_->HandshakePending()) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: handshake message not at a key change boundary"));
  }
  // Over QUIC the write key was installed right after the flight. Elsewhere it waits until here,
  // so an alert about a bad Finished still goes out under the handshake key.
  if ((!layer_->IsQuic() && !layer_->InstallWriteSecret(*suite, secrets.write_secret.View())) ||
      !layer_->InstallReadSecret(*suite, secrets.read_secret.View())) {
    co_return Fail(Error("tls: cannot set up the traffic keys"));
  }
  layer_->SetIgnoreChangeCipherSpec(false);
  if (config_->tickets) {
    SecretBytes resumption = ks.Derive("res master", transcript_.Sum());
    QueueTicket(*suite, resumption.View(), state.negotiated_protocol);
    if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
  }
  co_return std::make_shared<Conn>(std::move(layer_), std::move(state), std::move(secrets), false);
}

// Runs a server handshake over the layer; a failure sends the alert it calls for.
netio::Task<Result<std::shared_ptr<Conn>>> RunServerHandshake(std::unique_ptr<RecordLayer> layer,
                                                              std::shared_ptr<const ServerConfig> config,
                                                              std::optional<ReceivedClientHello> first) {
  ServerHandshake hs(std::move(layer), std::move(config));
  auto conn = co_await hs.Run(std::move(first));
  if (!conn) {
    // The caller gets the handshake's own error, whatever becomes of the alert.
    if (auto alert = hs.PendingAlert()) co_await hs.Layer().SendAlert(*alert);
    co_return Fail(conn.error());
  }
  co_return conn;
}

}  // namespace

// Gathers records until one whole handshake message is there, keeping headers and payloads in
// `wire` but payloads alone in `message`. A 304-byte hello split into 200 and 104 bytes takes two
// rounds and leaves 314 bytes in `wire`. Failures only return an error; no alert is written.
netio::Task<Result<ReceivedClientHello>> ReadClientHello(netio::Conn& raw) {
  ReceivedClientHello out;
  for (;;) {
    // A record may carry fewer than four bytes, so the header is judged only once it is complete.
    // Length bytes 0, 1, 44 mean 256 + 44 = 300, and the message is then 304 bytes.
    if (out.message.size() >= 4) {
      size_t len = size_t{out.message[1]} << 16 | size_t{out.message[2]} << 8 | out.message[3];
      if (out.message[0] != static_cast<uint8_t>(HandshakeType::kClientHello) || len > kMaxHandshakeMessage) {
        co_return Fail(Error("tls: first message is not a ClientHello"));
      }
      if (out.message.size() == 4 + len) break;
      if (out.message.size() > 4 + len) co_return Fail(Error("tls: data after the ClientHello in its record"));
    }
    uint8_t header[kRecordHeader];
    if (auto r = co_await netio::ReadFull(raw, std::as_writable_bytes(std::span(header))); !r) {
      co_return Fail(r.error());
    }
    size_t len = size_t{header[3]} << 8 | header[4];
    // Refusing empty records means each round adds at least one byte, so the loop cannot spin
    // without progress.
    if (header[0] != static_cast<uint8_t>(ContentType::kHandshake) || header[1] != 3 || len == 0 ||
        len > kMaxPlaintext) {
      co_return Fail(Error("tls: first record does not look like a TLS handshake"));
    }
    size_t at = out.wire.size();
    out.wire.insert(out.wire.end(), header, header + kRecordHeader);
    out.wire.resize(at + kRecordHeader + len);
    // Taken after the resize, which may move the buffer and would leave an earlier span dangling.
    auto body = std::span(out.wire).subspan(at + kRecordHeader);
    if (auto r = co_await netio::ReadFull(raw, std::as_writable_bytes(body)); !r) co_return Fail(r.error());
    out.message.insert(out.message.end(), body.begin(), body.end());
  }
  auto hello = ParseClientHello(ByteView(out.message).subspan(4));
  if (!hello) co_return Fail(hello.error());
  out.hello = std::move(*hello);
  co_return out;
}

netio::Task<Result<std::shared_ptr<Conn>>> QuicServer(std::shared_ptr<QuicHandshakeIO> io,
                                                      std::shared_ptr<const ServerConfig> config) {
  if (!io || !config) co_return Fail(Error("tls: a server needs a connection and a configuration"));
  co_return co_await RunServerHandshake(std::make_unique<RecordLayer>(std::move(io)), std::move(config), std::nullopt);
}

// When `first` is given, raw must stand just behind that hello, as ReadClientHello leaves it,
// because the handshake reads on from there.
netio::Task<Result<std::shared_ptr<Conn>>> Server(netio::ConnPtr raw, std::shared_ptr<const ServerConfig> config,
                                                  std::optional<ReceivedClientHello> first) {
  if (!raw || !config) co_return Fail(Error("tls: a server needs a connection and a configuration"));
  co_return co_await RunServerHandshake(std::make_unique<RecordLayer>(std::move(raw)), std::move(config),
                                        std::move(first));
}

}  // namespace zelk::tls
