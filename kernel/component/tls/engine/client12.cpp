// The TLS 1.2 half of the client: ECDHE key exchange with an AEAD suite, the full handshake
// only (no resumption, no renegotiation).
#include <openssl/x509.h>

#include "kernel/component/tls/engine/client_handshake.h"
#include "kernel/component/tls/engine/signature.h"

namespace zelk::tls {

// Finishes a handshake in which the server picked TLS 1.2, starting from the parsed ServerHello
// and its raw bytes. It checks the server's choices against the hello that was sent, authenticates
// the ephemeral key through the certificate, sends the client's flight, then verifies the server's
// Finished and hands the layer, state and secrets to a Conn. Control runs strictly in wire order,
// because the shared transcript must hold each handshake message before a later step hashes it.
// Most failures go through Abort, which pairs the error with an alert.
netio::Task<Result<std::shared_ptr<Conn>>> ClientHandshake::Run12(const ServerHello& sh, const Bytes& raw) {
  const SuiteInfo* suite = LookupSuite(sh.cipher_suite);
  if (!OfferedSuite(sh.cipher_suite) || suite->tls13) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite"));
  }
  if (sh.compression_method != 0) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server selected unsupported compression format"));
  }
  // On a first handshake the extension holds just an empty one-byte-length vector, so a single
  // zero byte is the accepted content.
  if (const Extension* reneg = FindExtension(sh.extensions, kExtRenegotiationInfo); reneg && reneg->data != Bytes{0}) {
    co_return Fail(Abort(Alert::kHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"));
  }
  if (auto a = CheckALPN(sh.extensions); !a) co_return Fail(a.error());
  // An extension counts as negotiated only when both hellos carry it; a server's unsolicited echo
  // leaves the flag false.
  bool ems = FindExtension(sh.extensions, kExtExtendedMasterSecret) &&
             FindExtension(plan_.hello.extensions, kExtExtendedMasterSecret);
  bool ticket =
      FindExtension(sh.extensions, kExtSessionTicket) && FindExtension(plan_.hello.extensions, kExtSessionTicket);
  state_.version = kVersionTLS12;
  state_.cipher_suite = sh.cipher_suite;
  state_.server_hello = raw;
  state_.server_hello_msg = sh;
  if (hooks_.on_server_hello) {
    if (auto r = hooks_.on_server_hello(state_); !r) {
      alert_ = Alert::kHandshakeFailure;
      co_return Fail(r.error());
    }
  }
  const EVP_MD* md = suite->md();
  // The PRF hash depends on the suite, so it can be set only after the server's choice is known.
  transcript_.SetHash(md);
  transcript_.Add(raw);
  // Client random first: this order serves the key exchange signature and the plain master secret,
  // while key expansion needs the reverse.
  Bytes randoms(plan_.hello.random.begin(), plan_.hello.random.end());
  randoms.insert(randoms.end(), sh.random.begin(), sh.random.end());

  auto cert_raw = co_await Expect(HandshakeType::kCertificate);
  if (!cert_raw) co_return Fail(cert_raw.error());
  // The first 4 bytes of a handshake message are its type and 3-byte length; parsers get the body,
  // the transcript the whole message.
  auto cert = ParseCertificate(ByteView(*cert_raw).subspan(4), false);
  if (!cert) co_return Fail(Abort(Alert::kDecodeError, cert.error().Message()));
  if (auto v = VerifyCertificates(*cert); !v) co_return Fail(v.error());
  transcript_.Add(*cert_raw);

  auto m = co_await Next();
  if (!m) co_return Fail(m.error());
  // CertificateStatus is optional, so the type is examined by hand and the following message takes
  // its place in m.
  if ((*m)[0] == static_cast<uint8_t>(HandshakeType::kCertificateStatus)) {
    transcript_.Add(*m);  // a stapled OCSP answer: not checked
    m = co_await Next();
    if (!m) co_return Fail(m.error());
  }
  if ((*m)[0] != static_cast<uint8_t>(HandshakeType::kServerKeyExchange)) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: expected ServerKeyExchange"));
  }
  auto ske = ParseServerKeyExchange(ByteView(*m).subspan(4));
  if (!ske) co_return Fail(Abort(Alert::kDecodeError, ske.error().Message()));
  EVP_PKEY* leaf_key = X509_get0_pubkey(peer_chain_[0].get());
  // A missing key gives type 0, which fits neither kind of suite. Ed25519 leaves go with the
  // non-RSA suites.
  int key_type = leaf_key ? EVP_PKEY_get_base_id(leaf_key) : 0;
  bool key_fits = suite->kx == KeyExchange::kEcdheRsa ? (key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS)
                                                      : (key_type == EVP_PKEY_EC || key_type == EVP_PKEY_ED25519);
  if (!key_fits)
    co_return Fail(Abort(Alert::kUnsupportedExtension, "tls: server's certificate does not fit the cipher suite"));
  if (!IsEcdheGroup(ske->group) || !Offered(kExtSupportedGroups, ske->group)) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: server selected unsupported curve"));
  }
  if (!Offered(kExtSignatureAlgorithms, ske->scheme)) {
    co_return Fail(Abort(Alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  }
  // The signature covers both randoms followed by the ECDHE parameters, which ties the ephemeral
  // key to this handshake and prevents replay from another one.
  Bytes signed_data = randoms;
  Bytes params = ske->Params();
  signed_data.insert(signed_data.end(), params.begin(), params.end());
  if (auto v = VerifySignature(leaf_key, ske->scheme, signed_data, ske->signature, false); !v) {
    co_return Fail(Abort(Alert::kDecryptError, v.error().Message()));
  }
  transcript_.Add(*m);

  m = co_await Next();
  if (!m) co_return Fail(m.error());
  bool cert_requested = false;
  if ((*m)[0] == static_cast<uint8_t>(HandshakeType::kCertificateRequest)) {
    cert_requested = true;
    transcript_.Add(*m);
    m = co_await Next();
    if (!m) co_return Fail(m.error());
  }
  if ((*m)[0] != static_cast<uint8_t>(HandshakeType::kServerHelloDone) || m->size() != 4) {
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: expected ServerHelloDone"));
  }
  transcript_.Add(*m);

  // The key pair is made for the group named in ServerKeyExchange; the plan's key shares play no
  // part here.
  auto mine = EcdheShare::New(ske->group);
  if (!mine) co_return Fail(mine.error());
  auto pms = (*mine)->Agree(ske->public_key);
  if (!pms) co_return Fail(Abort(Alert::kIllegalParameter, pms.error().Message()));
  // When requested, the Certificate must precede ClientKeyExchange, both on the wire and in the
  // transcript.
  if (cert_requested) {
    // No client certificate over TLS 1.2: an empty list lets the server decide.
    auto empty = MarshalCertificate({}, false);
    (void)layer_->Queue(ContentType::kHandshake, *empty);
    transcript_.Add(*empty);
  }
  Bytes cke_body;
  Writer(cke_body).Vec8((*mine)->Public());
  Bytes cke = HandshakeMessage(HandshakeType::kClientKeyExchange, cke_body);
  (void)layer_->Queue(ContentType::kHandshake, cke);
  transcript_.Add(cke);

  // The extended form hashes the transcript up to and including ClientKeyExchange, so this must
  // run after that message is added and before Finished is.
  SecretBytes master = ems ? Prf12(md, pms->View(), "extended master secret", transcript_.Sum(), 48)
                           : Prf12(md, pms->View(), "master secret", randoms, 48);
  Bytes server_client(sh.random.begin(), sh.random.end());
  server_client.insert(server_client.end(), plan_.hello.random.begin(), plan_.hello.random.end());
  // ChaCha20 suites take a full 12-byte IV from the key block, the others only a 4-byte implicit
  // part.
  size_t iv_len = suite->chacha ? 12 : 4;
  size_t k = suite->key_len;
  SecretBytes block = Prf12(md, master.View(), "key expansion", server_client, 2 * k + 2 * iv_len);
  ByteView b = block.View();
  if (b.size() != 2 * k + 2 * iv_len) co_return Fail(Error("tls: cannot derive the keys"));
  // The block is laid out as client key, server key, client IV, server IV. With 16-byte keys and
  // 4-byte IVs it has 40 bytes, split at 16, 32 and 36.
  auto wc = RecordCipher::New(*suite, b.subspan(0, k), b.subspan(2 * k, iv_len), true);
  auto rc = RecordCipher::New(*suite, b.subspan(k, k), b.subspan(2 * k + iv_len, iv_len), false);
  if (!wc || !rc) co_return Fail(Error("tls: cannot set up the traffic keys"));

  // ChangeCipherSpec is not a handshake message and stays out of the transcript. It is queued
  // before the write cipher is set, so Finished is the first record under the new keys.
  uint8_t one = 1;
  (void)layer_->Queue(ContentType::kChangeCipherSpec, ByteView(&one, 1));
  layer_->SetWriteCipher(std::move(*wc));
  SecretBytes verify = Prf12(md, master.View(), "client finished", transcript_.Sum(), 12);
  Bytes fin = HandshakeMessage(HandshakeType::kFinished, verify.View());
  if (auto q = layer_->Queue(ContentType::kHandshake, fin); !q) co_return Fail(q.error());
  // The server's Finished covers the client's, so it is added once its own verify data has been
  // computed.
  transcript_.Add(fin);
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());

  // The ticket arrives before the server's ChangeCipherSpec, still under the old read state. Its
  // contents are checked for form and dropped, but the server's Finished covers the message.
  if (ticket) {
    auto t = co_await Expect(HandshakeType::kNewSessionTicket);
    if (!t) co_return Fail(t.error());
    Reader r(ByteView(*t).subspan(4));
    uint32_t lifetime = 0;
    ByteView body;
    if (!r.U32(lifetime) || !r.Vec16(body) || !r.Empty()) {
      co_return Fail(Abort(Alert::kDecodeError, "tls: malformed NewSessionTicket"));
    }
    transcript_.Add(*t);
  }
  if (auto c = co_await layer_->ReadChangeCipherSpec(); !c) {
    alert_ = layer_->ReadAlert();
    co_return Fail(c.error());
  }
  layer_->SetReadCipher(std::move(*rc));
  // Computed before the server's Finished is read, since that message does not cover itself.
  SecretBytes expected = Prf12(md, master.View(), "server finished", transcript_.Sum(), 12);
  auto sfin = co_await Expect(HandshakeType::kFinished);
  if (!sfin) co_return Fail(sfin.error());
  if (!SecretEqual(expected.View(), ByteView(*sfin).subspan(4))) {
    co_return Fail(Abort(Alert::kDecryptError, "tls: server's Finished message was incorrect"));
  }
  // Handshake bytes left over after Finished would otherwise carry over into the application
  // phase.
  if (layer_->HandshakePending())
    co_return Fail(Abort(Alert::kUnexpectedMessage, "tls: unexpected data after Finished"));
  state_.group = ske->group;
  SessionSecrets secrets;
  secrets.suite = suite;
  secrets.master_secret = std::move(master);
  secrets.randoms = std::move(randoms);
  co_return std::make_shared<Conn>(std::move(layer_), std::move(state_), std::move(secrets), true);
}

}  // namespace zelk::tls
