/*
 * Builds a TLS ClientHello and runs the client side of the handshake over a record layer, for TCP
 * and QUIC alike. StandardClientHello produces a plan, the hello with its private key shares;
 * RunClientHandshake drives Run, which seals, binds and sends it, then answers at most one retry
 * request and continues with Run12 or Run13. The transcript hash and key schedule are shared by
 * these steps and depend on strict order: each message is added only after the hashes that must
 * exclude it are taken. Failures that should reach the server leave an alert in alert_, which
 * RunClientHandshake sends before returning the error. Success hands the layer, state and secrets
 * to a Conn.
 */
#include "kernel/component/tls/engine/client.h"

#include <openssl/rand.h>

#include <algorithm>

#include "kernel/component/tls/engine/client_handshake.h"
#include "kernel/component/tls/engine/psk.h"
#include "kernel/component/tls/engine/signature.h"

namespace zelk::tls {
Result<ClientHelloPlan> StandardClientHello(const ca::TLSConfig& config, const HelloOptions& options) {
  ClientHelloPlan plan;
  ClientHello& h = plan.hello;
  // A non-empty session id switches on the middlebox-compatible mode in which QueueCompatCCS sends
  // its ChangeCipherSpec. Run refuses one over QUIC, so a plan for QUIC must clear it first.
  h.session_id.resize(32);
  if (RAND_bytes(h.random.data(), 32) != 1 || RAND_bytes(h.session_id.data(), 32) != 1) {
    return Fail(Error("tls: no randomness"));
  }
  h.cipher_suites = options.cipher_suites;
  // Suites given by the caller are used as they stand; the tls12 option adds to the default list
  // only.
  if (h.cipher_suites.empty()) {
    // Without AES instructions ChaCha20 is the faster cipher in software, so it moves to the front
    // of the preference list.
    bool aes = HasAesHardware();
    if (aes)
      h.cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
    else
      h.cipher_suites = {kChaCha20Poly1305Sha256, kAes128GcmSha256, kAes256GcmSha384};
    if (options.tls12) {
      h.cipher_suites.insert(h.cipher_suites.end(),
                             {kEcdheEcdsaAes128GcmSha256, kEcdheRsaAes128GcmSha256, kEcdheEcdsaAes256GcmSha384,
                              kEcdheRsaAes256GcmSha384, kEcdheEcdsaChaCha20Poly1305, kEcdheRsaChaCha20Poly1305});
    }
  }
  std::vector<uint16_t> groups = options.groups;
  if (groups.empty()) groups = {kGroupX25519, kGroupP256, kGroupP384};
  std::vector<uint16_t> share_groups = options.share_groups;
  // Only the first group gets a key share by default. With the default groups the hello lists
  // X25519, P-256 and P-384 but carries one X25519 share; a server that wants P-256 must ask for
  // it with a HelloRetryRequest, at the price of a round trip.
  if (share_groups.empty()) share_groups = {groups.front()};

  auto& ext = h.extensions;
  // The server name extension carries DNS names only, so for an IP literal it is left out.
  if (!config.ServerName.empty() && !ca::IsIPLiteral(config.ServerName)) {
    ext.push_back({kExtServerName, EncodeServerName(config.ServerName)});
  }
  // These three matter to TLS 1.2 only. The single zero byte in the renegotiation extension is the
  // length of an empty field, as an initial handshake requires.
  if (options.tls12) {
    ext.push_back({kExtExtendedMasterSecret, {}});
    ext.push_back({kExtRenegotiationInfo, {0}});
    ext.push_back({kExtEcPointFormats, EncodeU8List({0})});
  }
  ext.push_back({kExtSupportedGroups, EncodeU16List(groups)});
  ext.push_back({kExtSignatureAlgorithms, EncodeU16List(DefaultSignatureSchemes())});
  if (!config.NextProtos.empty()) {
    auto alpn = EncodeALPN(config.NextProtos);
    if (!alpn) return Fail(alpn.error());
    ext.push_back({kExtALPN, std::move(*alpn)});
  }
  std::vector<uint16_t> versions = {kVersionTLS13};
  if (options.tls12) versions.push_back(kVersionTLS12);
  ext.push_back({kExtSupportedVersions, EncodeSupportedVersions(versions)});
  // Mode 1 is a PSK combined with a key exchange, which is why Run13 insists on a key share even
  // when a session is resumed.
  ext.push_back({kExtPskKeyExchangeModes, EncodeU8List({1})});
  std::vector<KeyShareEntry> entries;
  for (uint16_t g : share_groups) {
    auto s = EcdheShare::New(g);
    if (!s) return Fail(s.error());
    entries.push_back({g, Bytes((*s)->Public().begin(), (*s)->Public().end())});
    // The public half goes into the hello and the private half stays in the plan, where Run13
    // later finds it by group.
    plan.shares.push_back(std::move(*s));
  }
  ext.push_back({kExtKeyShare, EncodeClientKeyShares(entries)});
  return plan;
}

ClientHandshake::ClientHandshake(std::unique_ptr<RecordLayer> layer, std::shared_ptr<const ca::TLSConfig> config,
                                 ClientHelloPlan plan, ClientHooks hooks)
    : layer_(std::move(layer)), config_(std::move(config)), plan_(std::move(plan)), hooks_(std::move(hooks)) {}

Error ClientHandshake::Abort(Alert alert, std::string message) {
  // Records the alert for RunClientHandshake to send and returns the error for the caller to wrap
  // in Fail. A failure returned without this call leaves alert_ as it was.
  alert_ = alert;
  return Error(std::move(message));
}

netio::Task<Result<Bytes>> ClientHandshake::Next() {
  auto m = co_await layer_->ReadHandshake();
  // A failed read takes its alert from the record layer, which knows why it failed. The message is
  // not added to the transcript here: callers do that after their checks, since some hashes must
  // be taken first.
  if (!m) alert_ = layer_->ReadAlert();
  co_return m;
}

netio::Task<Result<Bytes>> ClientHandshake::Expect(HandshakeType type) {
  auto m = co_await Next();
  if (!m) co_return m;
  // Byte 0 of the raw message is its type; the body starts after the 4-byte header, hence the
  // subspan(4) in the callers.
  if ((*m)[0] != static_cast<uint8_t>(type)) {
    co_return Fail(Abort(
        Alert::kUnexpectedMessage,
        fmt::format("tls: unexpected handshake message of type {} (wanted {})", (*m)[0], static_cast<int>(type))));
  }
  co_return m;
}

bool ClientHandshake::Offered(uint16_t ext_type, uint16_t value) const {
  // This looks at the current hello, which Retry and an accepted inner hello replace, so answers
  // follow what the server is replying to. A missing or unreadable list counts as not offered.
  const Extension* e = FindExtension(plan_.hello.extensions, ext_type);
  if (!e) return false;
  auto list = DecodeU16List(e->data);
  return list && Contains(*list, value);
}

bool ClientHandshake::OfferedSuite(uint16_t suite) const {
  // The lookup is part of the test so that callers may dereference the suite once this returned
  // true. They must therefore call it before touching suite->tls13.
  return Contains(plan_.hello.cipher_suites, suite) && LookupSuite(suite) != nullptr;
}

void ClientHandshake::QueueCompatCCS() {
  // At most one ChangeCipherSpec goes out per handshake: before the second hello after a retry,
  // otherwise before the client's final flight.
  if (ccs_sent_ || session_id_.empty()) return;
  ccs_sent_ = true;
  uint8_t one = 1;
  (void)layer_->Queue(ContentType::kChangeCipherSpec, ByteView(&one, 1));
}

void ClientHandshake::OfferPsk(ClientHello& h) {
  const ClientSession& s = *plan_.resume;
  const SuiteInfo* suite = LookupSuite(s.cipher_suite);
  // Each early return leaves psk_offered_ unset, and the handshake simply goes on as a full one.
  if (!suite || !suite->tls13) return;
  // The server may resume under any offered suite of the ticket's hash.
  const bool hash_offered = std::any_of(h.cipher_suites.begin(), h.cipher_suites.end(), [&](uint16_t id) {
    const SuiteInfo* o = LookupSuite(id);
    return o && o->tls13 && o->md() == suite->md();
  });
  if (!hash_offered) return;
  // Clearing both extensions first prevents duplicates if the hello already carried them.
  std::erase_if(h.extensions, [](const Extension& e) { return e.type == kExtEarlyData || e.type == kExtPreSharedKey; });
  // Early data is stricter than resumption: the exact suite of the ticket must be offered, because
  // the early keys are made for it before the server has chosen anything.
  if (plan_.early_data && layer_->IsQuic() && s.max_early_data == kQuicEarlyData &&
      Contains(h.cipher_suites, s.cipher_suite)) {
    h.extensions.push_back({kExtEarlyData, {}});
    early_offered_ = true;
  }
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.received);
  // The sum wraps modulo 2^32 on purpose, as the ticket age is defined that way: an age of 5000 ms
  // plus an age_add of 4294967000 gives 4704.
  const uint32_t obfuscated = static_cast<uint32_t>(age.count()) + s.age_add;
  // The PSK extension must be the last one in the hello, because its binder covers everything in
  // front of it. The hash size passed here sets how long a binder BindPsk fills in, 32 bytes for
  // SHA-256.
  h.extensions.push_back(
      {kExtPreSharedKey, EncodeOfferedPsk(s.ticket, obfuscated, static_cast<size_t>(EVP_MD_get_size(suite->md())))});
  psk_offered_ = true;
}

Result<void> ClientHandshake::BindPsk(Bytes& hello) {
  const SuiteInfo* suite = LookupSuite(plan_.resume->cipher_suite);
  const EVP_MD* md = suite->md();
  const size_t binder_len = static_cast<size_t>(EVP_MD_get_size(md));
  if (hello.size() < BindersSize(binder_len)) return Fail(Error("tls: hello too short for its binder"));
  // The binder's hash covers earlier handshake messages plus this hello up to the binder list. On
  // the first hello the transcript is still empty; after a retry it holds the restarted
  // transcript, so the same ticket needs a new binder.
  Bytes th = transcript_.SumWith(md, ByteView(hello).first(hello.size() - BindersSize(binder_len)));
  if (th.empty()) return Fail(Error("tls: the PSK's hash is not the handshake's"));
  KeySchedule early(md, plan_.resume->psk.View());
  WriteBinder(hello, PskBinder(early, th));
  return {};
}

Result<void> ClientHandshake::CheckALPN(const Extensions& exts) {
  const Extension* e = FindExtension(exts, kExtALPN);
  // A server may decline ALPN by staying silent, and then no protocol is recorded.
  if (!e) return {};
  auto got = DecodeALPN(e->data);
  const Extension* mine = FindExtension(plan_.hello.extensions, kExtALPN);
  // Without an ALPN extension of our own the offered list is empty, so any protocol the server
  // names is rejected below.
  auto offered = mine ? DecodeALPN(mine->data) : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!got || got->size() != 1 || !offered || !Contains(*offered, got->front())) {
    return Fail(Abort(Alert::kUnsupportedExtension, "tls: server selected unadvertised ALPN protocol"));
  }
  state_.negotiated_protocol = got->front();
  return {};
}

Result<void> ClientHandshake::VerifyCertificates(const CertificateMsg& msg) {
  if (msg.entries.empty()) return Fail(Abort(Alert::kDecodeError, "tls: received empty certificates message"));
  // The chain keeps the order of the message. Entry 0 must be the server's own certificate, since
  // Run13 checks the handshake signature with its key.
  peer_chain_.clear();
  state_.peer_certificates.clear();
  for (const auto& e : msg.entries) {
    std::string_view der(reinterpret_cast<const char*>(e.der.data()), e.der.size());
    ca::X509Ptr cert = ca::ParseCertificateDER(der);
    if (!cert) return Fail(Abort(Alert::kBadCertificate, "tls: failed to parse certificate from server"));
    peer_chain_.push_back(std::move(cert));
    state_.peer_certificates.push_back(e.der);
  }
  std::vector<X509*> chain;
  // The raw pointers are borrowed from peer_chain_, which keeps the certificates alive through the
  // verification and beyond.
  for (auto& c : peer_chain_) chain.push_back(c.get());
  // A verification hook replaces the default chain check completely; the two are not combined.
  Result<void> r = hooks_.verify_certificate ? hooks_.verify_certificate(chain, state_)
                                             : ca::VerifyPeerChain(*config_, chain, config_->ServerName);
  if (!r) {
    // The alert is set directly rather than through Abort so that the verifier's own error is
    // returned unchanged.
    alert_ = Alert::kBadCertificate;
    return r;
  }
  return {};
}

netio::Task<Result<std::shared_ptr<Conn>>> ClientHandshake::Run() {
  // The offered versions are read back from the hello itself, so a plan built in another way is
  // judged by what it will really send.
  const Extension* sv = FindExtension(plan_.hello.extensions, kExtSupportedVersions);
  if (sv) {
    auto versions = DecodeSupportedVersions(sv->data);
    if (!versions) co_return Fail(Error("tls: malformed supported_versions in the ClientHello"));
    offered13_ = Contains(*versions, kVersionTLS13);
    offered12_ = Contains(*versions, kVersionTLS12);
  } else {
    // Without the extension only the legacy version field speaks, and that field cannot offer TLS
    // 1.3.
    offered12_ = plan_.hello.legacy_version >= kVersionTLS12;
  }
  if (layer_->IsQuic() && (offered12_ || !offered13_ || !plan_.hello.session_id.empty())) {
    co_return Fail(Error("tls: a QUIC ClientHello offers TLS 1.3 alone with an empty session id"));
  }
  // A ticket is offered only with TLS 1.3 and never beside an inner hello.
  if (plan_.resume && offered13_ && plan_.inner_hello.empty()) OfferPsk(plan_.hello);
  auto hello = MarshalClientHello(plan_.hello);
  if (!hello) co_return Fail(hello.error());
  auto sid = SessionIdSpan(*hello);
  if (!sid) co_return Fail(sid.error());
  if (plan_.seal_session_id) {
    // Sealing works on the marshalled bytes in place and gets both the whole hello and the session
    // id's part of it. With a 32-byte id that part is bytes 39 to 70, after 4 header bytes, 2 for
    // the version, 32 of random and 1 length byte.
    std::span<uint8_t> whole(*hello);
    if (auto s = plan_.seal_session_id(whole, whole.subspan(sid->first, sid->second)); !s) {
      co_return Fail(s.error());
    }
  }
  // The id is copied after its sealing because the server echoes the bytes that were sent, and
  // Run13 compares against this copy. A seal_hello callback below must leave these bytes alone.
  session_id_.assign(hello->begin() + static_cast<ptrdiff_t>(sid->first),
                     hello->begin() + static_cast<ptrdiff_t>(sid->first + sid->second));
  if (plan_.seal_hello) {
    if (auto s = plan_.seal_hello(*hello); !s) co_return Fail(s.error());
  }
  // Binding follows both sealing steps: any later change to the bytes in front of the binder would
  // make it invalid.
  if (psk_offered_) {
    if (auto b = BindPsk(*hello); !b) co_return Fail(b.error());
  }
  if (early_offered_) {
    // 0-RTT keys come from the PSK's early secret and the hello alone.
    const SuiteInfo* suite = LookupSuite(plan_.resume->cipher_suite);
    KeySchedule early(suite->md(), plan_.resume->psk.View());
    // The hash takes in the whole hello, binder included, so this cannot move above BindPsk.
    SecretBytes secret = early.Derive("c e traffic", Hash(suite->md(), *hello));
    if (auto e = layer_->InstallEarlySecret(false, *suite, secret.View()); !e) co_return Fail(e.error());
  }
  state_.client_hello = *hello;
  state_.server_name = config_->ServerName;
  // The first hello's record carries the older version number for the sake of old servers and
  // middleboxes; everything later is labelled TLS 1.2, as TLS 1.3 also requires.
  layer_->SetRecordVersion(0x0301);
  if (auto q = layer_->Queue(ContentType::kHandshake, *hello); !q) co_return Fail(q.error());
  layer_->SetRecordVersion(kVersionTLS12);
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
  transcript_.Add(*hello);

  // The loop runs at most twice, since Retry refuses a second retry request.
  for (;;) {
    auto raw = co_await Expect(HandshakeType::kServerHello);
    if (!raw) co_return Fail(raw.error());
    auto sh = ParseServerHello(ByteView(*raw).subspan(4));
    if (!sh) co_return Fail(Abort(Alert::kDecodeError, sh.error().Message()));
    if (sh->IsHelloRetryRequest()) {
      if (auto r = co_await Retry(*sh, *raw); !r) co_return Fail(r.error());
      continue;
    }
    uint16_t version = sh->SelectedVersion();
    bool has_sv = FindExtension(sh->extensions, kExtSupportedVersions) != nullptr;
    // TLS 1.3 is chosen through supported_versions alone, and a TLS 1.2 answer must not carry that
    // extension. After a retry, which exists only in TLS 1.3, falling back to 1.2 is refused.
    if (version == kVersionTLS13 && offered13_ && has_sv) co_return co_await Run13(*sh, *raw);
    if (version == kVersionTLS12 && offered12_ && !has_sv && !retried_) {
      static constexpr uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
      // A server that supports TLS 1.3 marks the last 8 bytes of its random, 24 to 31, when it
      // settles for 1.2. Seeing the mark although 1.3 was offered means the offer was altered on
      // the way; if only 1.2 was offered, the mark is normal.
      if (offered13_ && std::equal(kDowngrade, kDowngrade + 8, sh->random.begin() + 24)) {
        co_return Fail(Abort(Alert::kIllegalParameter,
                             "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
      }
      co_return co_await Run12(*sh, *raw);
    }
    co_return Fail(
        Abort(Alert::kProtocolVersion, fmt::format("tls: server selected unsupported protocol version {:x}", version)));
  }
}

netio::Task<Result<void>> ClientHandshake::Retry(const ServerHello& hrr, const Bytes& raw) {
  if (retried_ || !offered13_ || hrr.SelectedVersion() != kVersionTLS13) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: unexpected HelloRetryRequest"));
  }
  retried_ = true;
  const SuiteInfo* suite = LookupSuite(hrr.cipher_suite);
  // OfferedSuite comes first because it also rules out a null suite before tls13 is read.
  if (!OfferedSuite(hrr.cipher_suite) || !suite->tls13 || hrr.session_id != session_id_) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite"));
  }
  // The final ServerHello has to name this same suite, which Run13 checks.
  retry_suite_ = hrr.cipher_suite;
  // A middlebox-compatible server sends its ChangeCipherSpec right after the retry request.
  layer_->SetIgnoreChangeCipherSpec(true);
  // The order matters: the retry request's suite fixes the hash, the restart replaces the first
  // hello by its digest under that hash, and only then is the retry request added.
  transcript_.SetHash(suite->md());
  transcript_.RestartForRetry();
  transcript_.Add(raw);

  ClientHello next = plan_.hello;
  // The second hello repeats the id that went out, sealed or not, so the echo can still be
  // compared with session_id_.
  next.session_id = session_id_;
  // Early data is not allowed in a second hello, and clearing the flag makes Run13 reject a server
  // that claims to have taken it.
  std::erase_if(next.extensions, [](const Extension& e) { return e.type == kExtEarlyData; });
  early_offered_ = false;
  if (psk_offered_ && LookupSuite(plan_.resume->cipher_suite)->md() != suite->md()) {
    // A ticket of another hash cannot be resumed under the suite the server chose.
    std::erase_if(next.extensions, [](const Extension& e) { return e.type == kExtPreSharedKey; });
    psk_offered_ = false;
  }
  if (const Extension* ks = FindExtension(hrr.extensions, kExtKeyShare)) {
    auto group = DecodeHelloRetryKeyShare(ks->data);
    if (!group) co_return Fail(Abort(Alert::kDecodeError, group.error().Message()));
    bool have =
        std::any_of(plan_.shares.begin(), plan_.shares.end(), [&](const auto& s) { return s->Group() == *group; });
    // The server may only ask for a group that was listed without a share. With an X25519 share
    // and P-256 listed, asking for P-256 passes, while X25519 or an unlisted group fails.
    if (have || !Offered(kExtSupportedGroups, *group)) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest key_share"));
    }
    Result<std::unique_ptr<KeyShare>> share = Fail(Error("tls: no share"));
    // A plan that made special shares supplies the replacement itself; otherwise a plain one is
    // generated for the group.
    if (plan_.retry_share) {
      share = plan_.retry_share(*group);
    } else if (auto fresh = EcdheShare::New(*group)) {
      share = std::unique_ptr<KeyShare>(std::move(*fresh));
    } else {
      share = Fail(fresh.error());
    }
    if (!share) co_return Fail(Abort(Alert::kHandshakeFailure, share.error().Message()));
    Extension* mine = FindExtension(next.extensions, kExtKeyShare);
    if (!mine) co_return Fail(Abort(Alert::kIllegalParameter, "tls: HelloRetryRequest for a hello without key shares"));
    mine->data = EncodeClientKeyShares({{*group, Bytes((*share)->Public().begin(), (*share)->Public().end())}});
    // The old shares are dropped along with their entries in the hello, so Run13 can match only
    // the group just requested.
    plan_.shares.clear();
    plan_.shares.push_back(std::move(*share));
  }
  if (const Extension* cookie = FindExtension(hrr.extensions, kExtCookie)) {
    auto psk = std::find_if(next.extensions.begin(), next.extensions.end(),
                            [](const Extension& e) { return e.type == kExtPreSharedKey; });
    // The cookie goes in front of the PSK extension, which must stay last. Without a PSK the
    // search ends at end() and the cookie is simply appended.
    next.extensions.insert(psk, *cookie);
  }
  auto hello = MarshalClientHello(next);
  if (!hello) co_return Fail(hello.error());
  // The transcript and the extensions have changed since the first hello, so the binder is
  // computed afresh.
  if (psk_offered_) {
    if (auto b = BindPsk(*hello); !b) co_return Fail(b.error());
  }
  // From here Offered and OfferedSuite judge the server's answer against the second hello.
  plan_.hello = std::move(next);
  state_.client_hello = *hello;
  QueueCompatCCS();
  if (auto q = layer_->Queue(ContentType::kHandshake, *hello); !q) co_return Fail(q.error());
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
  transcript_.Add(*hello);
  co_return Result<void>{};
}

netio::Task<Result<std::shared_ptr<Conn>>> ClientHandshake::Run13(const ServerHello& sh, const Bytes& raw) {
  const SuiteInfo* suite = LookupSuite(sh.cipher_suite);
  if (!OfferedSuite(sh.cipher_suite) || !suite->tls13 || (retried_ && sh.cipher_suite != retry_suite_)) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite"));
  }
  if (sh.legacy_version != kVersionTLS12 || sh.compression_method != 0 || sh.session_id != session_id_) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server sent an invalid ServerHello"));
  }
  if (const Extension* psk = FindExtension(sh.extensions, kExtPreSharedKey)) {
    auto selected = DecodeSelectedPsk(psk->data);
    // A single ticket is offered, so the only index the server can select is 0.
    if (!psk_offered_ || !selected || *selected != 0) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: server selected an unoffered PSK"));
    }
    // The PSK belongs to the hash it was made under; the suite may differ from the ticket's but
    // its hash may not.
    if (LookupSuite(plan_.resume->cipher_suite)->md() != suite->md()) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: server resumed under a suite of another hash"));
    }
    psk_accepted_ = true;
  }
  const Extension* ks = FindExtension(sh.extensions, kExtKeyShare);
  if (!ks) co_return Fail(Abort(Alert::kMissingExtension, "tls: server did not send a key share"));
  auto entry = DecodeServerKeyShare(ks->data);
  if (!entry) co_return Fail(Abort(Alert::kDecodeError, entry.error().Message()));
  auto share =
      std::find_if(plan_.shares.begin(), plan_.shares.end(), [&](const auto& s) { return s->Group() == entry->group; });
  if (share == plan_.shares.end()) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server selected unsupported group"));
  }
  state_.version = kVersionTLS13;
  state_.cipher_suite = sh.cipher_suite;
  state_.group = entry->group;
  state_.server_hello = raw;
  state_.server_hello_msg = sh;
  // The hook sees the negotiated version, suite, group and raw ServerHello before any key is
  // derived, and can still stop the handshake.
  if (hooks_.on_server_hello) {
    if (auto r = hooks_.on_server_hello(state_); !r) {
      alert_ = Alert::kHandshakeFailure;
      co_return Fail(r.error());
    }
  }
  if (plan_.inner_accepted && !plan_.inner_hello.empty()) {
    auto accepted = plan_.inner_accepted(sh, raw);
    if (!accepted) co_return Fail(Abort(Alert::kIllegalParameter, accepted.error().Message()));
    if (*accepted) {
      // The inner hello can replace the outer one only while the transcript still buffers
      // messages, so this stands before SetHash. After a retry the hash is already running, and
      // acceptance is refused.
      if (retried_ || !transcript_.ReplaceBuffered(plan_.inner_hello)) {
        co_return Fail(Abort(Alert::kIllegalParameter, "tls: inner hello accepted after a retry request"));
      }
      auto inner = ParseClientHello(ByteView(plan_.inner_hello).subspan(std::min<size_t>(4, plan_.inner_hello.size())));
      if (!inner) co_return Fail(Abort(Alert::kInternalError, inner.error().Message()));
      // What the inner hello offered is what the server answers now.
      plan_.hello = std::move(*inner);
      state_.ech_accepted = true;
      state_.client_hello = plan_.inner_hello;
    }
  }
  auto shared = (*share)->Agree(entry->key_exchange);
  if (!shared) co_return Fail(Abort(Alert::kIllegalParameter, shared.error().Message()));
  const EVP_MD* md = suite->md();
  // The suite is known only now, so the hash is fixed here and the ServerHello added after the
  // buffered hello.
  transcript_.SetHash(md);
  transcript_.Add(raw);
  KeySchedule ks13 = psk_accepted_ ? KeySchedule(md, plan_.resume->psk.View()) : KeySchedule(md);
  ks13.SetSharedSecret(shared->View());
  state_.did_resume = psk_accepted_;
  // Both handshake secrets come from the transcript up to and including the ServerHello, so
  // nothing more may be added before they are derived.
  Bytes th = transcript_.Sum();
  SecretBytes chs = ks13.Derive("c hs traffic", th);
  SecretBytes shs = ks13.Derive("s hs traffic", th);
  // Leftover handshake bytes here arrived before the key change, and must not be taken for
  // messages protected by the new keys.
  if (layer_->HandshakePending()) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: handshake message not at a key change boundary"));
  }
  if (auto r = layer_->InstallReadSecret(*suite, shs.View()); !r) co_return Fail(r.error());
  // Over QUIC the client's Handshake keys are wanted at once: its acknowledgments of the
  // server's flight travel in Handshake packets (RFC 9001 section 4.1.4).
  if (layer_->IsQuic()) {
    if (auto w = layer_->InstallWriteSecret(*suite, chs.View()); !w) co_return Fail(w.error());
  }
  // Compatible servers may send a meaningless ChangeCipherSpec among their encrypted messages; it
  // is tolerated until the application keys are in place.
  layer_->SetIgnoreChangeCipherSpec(true);

  auto ee_raw = co_await Expect(HandshakeType::kEncryptedExtensions);
  if (!ee_raw) co_return Fail(ee_raw.error());
  auto ee = ParseEncryptedExtensions(ByteView(*ee_raw).subspan(4));
  if (!ee) co_return Fail(Abort(Alert::kDecodeError, ee.error().Message()));
  if (auto a = CheckALPN(ee->extensions); !a) co_return Fail(a.error());
  if (FindExtension(ee->extensions, kExtEarlyData)) {
    // Early data can be accepted only together with the PSK and under the ticket's exact suite,
    // since its keys were made for that one.
    if (!early_offered_ || !psk_accepted_ || sh.cipher_suite != plan_.resume->cipher_suite) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: server took early data that was not offered"));
    }
    state_.early_data_accepted = true;
  }
  if (hooks_.on_encrypted_extensions) {
    if (auto r = hooks_.on_encrypted_extensions(ee->extensions); !r) {
      co_return Fail(Abort(Alert::kIllegalParameter, r.error().Message()));
    }
  }
  transcript_.Add(*ee_raw);

  std::optional<std::pair<Bytes, std::vector<uint16_t>>> request;  // context, schemes
  // A resumed session authenticates the server by its PSK: no certificate follows.
  if (!psk_accepted_) {
    // Next is used instead of Expect because a CertificateRequest may or may not come before the
    // certificate.
    auto m = co_await Next();
    if (!m) co_return Fail(m.error());
    if ((*m)[0] == static_cast<uint8_t>(HandshakeType::kCertificateRequest)) {
      Reader r(ByteView(*m).subspan(4));
      ByteView ctx, exts;
      if (!r.Vec8(ctx) || !r.Vec16(exts) || !r.Empty()) {
        co_return Fail(Abort(Alert::kDecodeError, "tls: malformed CertificateRequest"));
      }
      // Re-read the extensions with the common reader.
      Bytes wrapped;
      Writer(wrapped).Vec16(exts);
      auto parsed = ParseEncryptedExtensions(wrapped);
      if (!parsed) co_return Fail(Abort(Alert::kDecodeError, "tls: malformed CertificateRequest"));
      std::vector<uint16_t> schemes;
      if (const Extension* sa = FindExtension(parsed->extensions, kExtSignatureAlgorithms)) {
        auto l = DecodeU16List(sa->data);
        if (l) schemes = *l;
      }
      // The request's context is kept because the client's Certificate has to return it.
      request.emplace(Bytes(ctx.begin(), ctx.end()), std::move(schemes));
      transcript_.Add(*m);
      m = co_await Next();
      if (!m) co_return Fail(m.error());
    }
    if ((*m)[0] != static_cast<uint8_t>(HandshakeType::kCertificate)) {
      co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: expected the server's certificate"));
    }
    auto cert = ParseCertificate(ByteView(*m).subspan(4), true);
    if (!cert || !cert->context.empty()) co_return Fail(Abort(Alert::kDecodeError, "tls: malformed Certificate"));
    if (auto v = VerifyCertificates(*cert); !v) co_return Fail(v.error());
    transcript_.Add(*m);

    // The server signs the transcript up to its Certificate, so the hash is taken before the
    // CertificateVerify is added.
    th = transcript_.Sum();
    auto cv_raw = co_await Expect(HandshakeType::kCertificateVerify);
    if (!cv_raw) co_return Fail(cv_raw.error());
    auto cv = ParseCertificateVerify(ByteView(*cv_raw).subspan(4));
    if (!cv) co_return Fail(Abort(Alert::kDecodeError, cv.error().Message()));
    // The server must sign with a scheme from the hello, or with one the hooks explicitly allow in
    // addition.
    if (!Offered(kExtSignatureAlgorithms, cv->scheme) && !Contains(hooks_.extra_signature_schemes, cv->scheme)) {
      co_return Fail(Abort(Alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm"));
    }
    if (auto v = VerifySignature(X509_get0_pubkey(peer_chain_[0].get()), cv->scheme, CertificateVerifyInput(true, th),
                                 cv->signature, true);
        !v) {
      co_return Fail(Abort(Alert::kDecryptError, v.error().Message()));
    }
    transcript_.Add(*cv_raw);
  }

  // The server's Finished covers everything before itself. For a resumed session that ends at
  // EncryptedExtensions, otherwise at the CertificateVerify.
  th = transcript_.Sum();
  auto fin_raw = co_await Expect(HandshakeType::kFinished);
  if (!fin_raw) co_return Fail(fin_raw.error());
  Bytes expected = FinishedMac(md, shs.View(), th);
  if (!SecretEqual(expected, ByteView(*fin_raw).subspan(4))) {
    co_return Fail(Abort(Alert::kDecryptError, "tls: invalid server finished hash"));
  }
  transcript_.Add(*fin_raw);

  ks13.DeriveMaster();
  // The application secrets cover the server's Finished but none of the client's answer, so they
  // are derived before the client's messages enter the transcript.
  th = transcript_.Sum();
  SessionSecrets secrets;
  secrets.suite = suite;
  secrets.write_secret = ks13.Derive("c ap traffic", th);
  secrets.read_secret = ks13.Derive("s ap traffic", th);
  secrets.exporter_secret = ks13.Derive("exp master", th);

  // The ChangeCipherSpec is queued before the handshake write keys are installed, because it
  // travels unencrypted. QUIC installed its write keys earlier and sends none.
  QueueCompatCCS();
  if (!layer_->IsQuic()) {
    if (auto w = layer_->InstallWriteSecret(*suite, chs.View()); !w) co_return Fail(w.error());
  }
  if (request) {
    ca::CertificatePtr mine = config_->GetClientCertificate ? config_->GetClientCertificate() : nullptr;
    // A request is answered even when there is no client certificate: the entry list is then empty
    // and no CertificateVerify follows.
    CertificateMsg out{.context = request->first, .entries = {}};
    if (mine) {
      for (const auto& c : mine->Chain) {
        std::string der = ca::CertificateDER(c.get());
        out.entries.push_back({Bytes(der.begin(), der.end()), {}});
      }
    }
    auto msg = MarshalCertificate(out, true);
    if (!msg) co_return Fail(msg.error());
    (void)layer_->Queue(ContentType::kHandshake, *msg);
    transcript_.Add(*msg);
    if (mine && !out.entries.empty()) {
      uint16_t scheme = ChooseScheme(mine->PrivateKey.get(), request->second, true);
      if (scheme == 0)
        co_return Fail(Abort(Alert::kHandshakeFailure, "tls: no signature scheme fits the client certificate"));
      // The signature covers the client's own Certificate, which was added to the transcript just
      // above.
      auto sig = Sign(mine->PrivateKey.get(), scheme, CertificateVerifyInput(false, transcript_.Sum()));
      if (!sig) co_return Fail(sig.error());
      auto cvm = MarshalCertificateVerify({scheme, std::move(*sig)});
      (void)layer_->Queue(ContentType::kHandshake, *cvm);
      transcript_.Add(*cvm);
    }
  }
  auto fin = MarshalFinished({FinishedMac(md, chs.View(), transcript_.Sum())});
  transcript_.Add(*fin);
  // The resumption secret, unlike the application secrets, includes the client's Finished, so it
  // waits until that message is added.
  secrets.resumption_secret = ks13.Derive("res master", transcript_.Sum());
  if (auto q = layer_->Queue(ContentType::kHandshake, *fin); !q) co_return Fail(q.error());
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());

  // This checks the second key change: handshake bytes left after the server's Finished must not
  // carry over into the application keys.
  if (layer_->HandshakePending()) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: handshake message not at a key change boundary"));
  }
  // The switch follows the flush, as the client's last flight still belongs to the handshake keys.
  if (!layer_->InstallWriteSecret(*suite, secrets.write_secret.View()) ||
      !layer_->InstallReadSecret(*suite, secrets.read_secret.View())) {
    co_return Fail(Error("tls: cannot set up the traffic keys"));
  }
  layer_->SetIgnoreChangeCipherSpec(false);
  // The layer and state are moved out, so the ClientHandshake is spent after success.
  // RunClientHandshake uses its layer only on the failure path, where it is still present.
  co_return std::make_shared<Conn>(std::move(layer_), std::move(state_), std::move(secrets), true);
}

netio::Task<Result<std::shared_ptr<Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config,
                                                  ClientHelloPlan plan, ClientHooks hooks) {
  if (!raw || !config) co_return Fail(Error("tls: a client needs a connection and a configuration"));
  co_return co_await RunClientHandshake(std::make_unique<RecordLayer>(std::move(raw)), std::move(config),
                                        std::move(plan), std::move(hooks));
}

netio::Task<Result<std::shared_ptr<Conn>>> RunClientHandshake(std::unique_ptr<RecordLayer> layer,
                                                              std::shared_ptr<const ca::TLSConfig> config,
                                                              ClientHelloPlan plan, ClientHooks hooks) {
  ClientHandshake hs(std::move(layer), std::move(config), std::move(plan), std::move(hooks));
  auto conn = co_await hs.Run();
  if (!conn) {
    // The alert goes out before the error is returned, and its own outcome is ignored so that the
    // caller sees why the handshake failed.
    if (auto alert = hs.PendingAlert()) co_await hs.Layer().SendAlert(*alert);
    co_return Fail(conn.error());
  }
  co_return conn;
}

}  // namespace zelk::tls
