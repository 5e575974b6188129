/*
 * Turns TLS handshake messages and extension bodies into wire bytes and back. Marshalling writes a
 * body through a Writer, carries size failures in a flag and hands both to Finish; simpler
 * messages call HandshakeMessage directly, and either way the four-byte header goes on last.
 * Parsing walks a Reader in wire order over a body whose header the caller has already stripped,
 * then copies the fields out so the message does not depend on the input buffer. Parsers keep
 * extension bodies as raw bytes; a caller finds one with FindExtension and passes it to the
 * matching decoder.
 */
#include "kernel/component/tls/engine/messages.h"

#include <algorithm>

namespace zelk::tls {
namespace {

Error Malformed(std::string_view what) { return Errorf("tls: malformed {}", what); }
Error TooLong(std::string_view what) { return Errorf("tls: {} too long to encode", what); }

// Appends to out and copies the bodies. It does not check what follows the block in r, so callers
// test r.Empty() themselves. For example 00 04 00 10 00 00 is a four-byte block holding one
// extension of type 0x0010 with an empty body.
bool ReadExtensions(Reader& r, Extensions& out) {
  if (r.Empty()) return true;  // the extensions block may be absent altogether
  ByteView block;
  if (!r.Vec16(block)) return false;
  Reader er(block);
  while (!er.Empty()) {
    uint16_t type = 0;
    ByteView body;
    if (!er.U16(type) || !er.Vec16(body)) return false;
    out.push_back({type, Bytes(body.begin(), body.end())});
  }
  return er.Ok();
}

// Always writes the block (an empty list as a zero length).
bool WriteExtensions(Writer& w, const Extensions& list) {
  // Open leaves room for a two-byte length that Close fills in once the entries are written. The
  // early return for an oversized body skips Close, so after a false result the buffer is half
  // built and must be dropped, which Finish does.
  size_t at = w.Open(2);
  for (const auto& e : list) {
    if (e.data.size() > 0xffff) return false;
    w.U16(e.type);
    w.Vec16(e.data);
  }
  return w.Close(at, 2);
}

// Compares types and ignores bodies, so two extensions of one type count as duplicates even when
// their contents differ. The list keeps its wire order, since nothing is sorted.
bool HasDuplicates(const Extensions& list) {
  for (size_t i = 0; i < list.size(); i++) {
    for (size_t j = i + 1; j < list.size(); j++) {
      if (list[i].type == list[j].type) return true;
    }
  }
  return false;
}

template <class T>
Result<Bytes> Finish(HandshakeType type, const Bytes& body, bool ok, std::string_view what) {
  // The last gate for messages whose writers ran on after a failure: a false ok discards the body.
  // The limit 0xffffff is the largest value the header's 24-bit length can hold.
  if (!ok || body.size() > 0xffffff) return Fail(TooLong(what));
  return HandshakeMessage(type, body);
}

}  // namespace

const std::array<uint8_t, 32> kHelloRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                   0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                   0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

const Extension* FindExtension(const Extensions& list, uint16_t type) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Extension& e) { return e.type == type; });
  return it == list.end() ? nullptr : &*it;
}
// Lets a caller edit an extension body in place. The pointer leads into the vector, so adding or
// removing extensions can invalidate it.
Extension* FindExtension(Extensions& list, uint16_t type) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Extension& e) { return e.type == type; });
  return it == list.end() ? nullptr : &*it;
}

// The body must fit a 24-bit length; there is no error return here, and Finish tests the size
// before calling. A 300-byte body gets the length bytes 00 01 2c, which do not count the four
// header bytes.
Bytes HandshakeMessage(HandshakeType type, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 4);
  Writer w(out);
  w.U8(static_cast<uint8_t>(type));
  w.Vec24(body);
  return out;
}

Result<Bytes> MarshalClientHello(const ClientHello& m) {
  if (m.session_id.size() > 32) return Fail(Error("tls: session id longer than 32 bytes"));
  if (m.cipher_suites.empty() || m.compression_methods.empty()) {
    return Fail(Error("tls: a ClientHello needs cipher suites and compression methods"));
  }
  Bytes body;
  Writer w(body);
  w.U16(m.legacy_version);
  w.Put(m.random);
  w.Vec8(m.session_id);
  size_t at = w.Open(2);
  for (uint16_t s : m.cipher_suites) w.U16(s);
  // Failures collect in ok while writing goes on, and Finish turns them into one error. The method
  // count must stay below 256 because its length prefix is a single byte.
  bool ok = w.Close(at, 2) && m.compression_methods.size() < 256;
  w.Vec8(m.compression_methods);
  // An empty extension list still writes 00 00. The parser also accepts a hello with no block at
  // all, so such a hello comes out two bytes longer when it is marshalled again.
  ok = ok && WriteExtensions(w, m.extensions);
  return Finish<ClientHello>(HandshakeType::kClientHello, body, ok, "ClientHello");
}

Result<ClientHello> ParseClientHello(ByteView body) {
  ClientHello m;
  Reader r(body);
  ByteView random, sid, suites, comp;
  // The checks follow the wire order, and || stops at the first read that fails. Requiring an even
  // suites length keeps suites[i + 1] in bounds in the loop below. The final r.Empty() refuses
  // bytes left after the extensions, and duplicates are tested once the list is complete.
  if (!r.U16(m.legacy_version) || !r.Fixed(32, random) || !r.Vec8(sid) || sid.size() > 32 || !r.Vec16(suites) ||
      suites.size() % 2 != 0 || suites.empty() || !r.Vec8(comp) || comp.empty() || !ReadExtensions(r, m.extensions) ||
      !r.Empty() || HasDuplicates(m.extensions)) {
    return Fail(Malformed("ClientHello"));
  }
  std::copy(random.begin(), random.end(), m.random.begin());
  m.session_id.assign(sid.begin(), sid.end());
  for (size_t i = 0; i < suites.size(); i += 2) {
    m.cipher_suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  m.compression_methods.assign(comp.begin(), comp.end());
  return m;
}

// Takes the whole message with its header, unlike ParseClientHello, because the offset is meant
// for the marshalled buffer. The length byte sits at 4 + 2 + 32 = 38, so a 32-byte id gives (39,
// 32) and an empty one gives (39, 0). Nothing after the id is examined.
Result<std::pair<size_t, size_t>> SessionIdSpan(ByteView msg) {
  // type(1) length(3) version(2) random(32) then the 1-byte session id length.
  constexpr size_t kAt = 4 + 2 + 32;
  // Using <= makes sure that msg[kAt] exists before it is read below.
  if (msg.size() <= kAt || msg[0] != static_cast<uint8_t>(HandshakeType::kClientHello)) {
    return Fail(Malformed("ClientHello"));
  }
  size_t n = msg[kAt];
  if (n > 32 || msg.size() < kAt + 1 + n) return Fail(Malformed("ClientHello"));
  return std::pair<size_t, size_t>{kAt + 1, n};
}

bool ServerHello::IsHelloRetryRequest() const { return random == kHelloRetryRandom; }

uint16_t ServerHello::SelectedVersion() const {
  const Extension* sv = FindExtension(extensions, kExtSupportedVersions);
  // A server sends one bare two-byte version here: 03 04 gives 0x0304. A body of another size is
  // not reported as an error but falls back to legacy_version.
  if (!sv || sv->data.size() != 2) return legacy_version;
  return static_cast<uint16_t>(sv->data[0] << 8 | sv->data[1]);
}

Result<Bytes> MarshalServerHello(const ServerHello& m) {
  if (m.session_id.size() > 32) return Fail(Error("tls: session id longer than 32 bytes"));
  Bytes body;
  Writer w(body);
  w.U16(m.legacy_version);
  w.Put(m.random);
  w.Vec8(m.session_id);
  w.U16(m.cipher_suite);
  w.U8(m.compression_method);
  // Written even when empty, as in the ClientHello, so a ServerHello without extensions ends in 00
  // 00.
  bool ok = WriteExtensions(w, m.extensions);
  return Finish<ServerHello>(HandshakeType::kServerHello, body, ok, "ServerHello");
}

Result<ServerHello> ParseServerHello(ByteView body) {
  ServerHello m;
  Reader r(body);
  ByteView random, sid;
  // The suite and compression method are single values here, not lists as in a ClientHello. A
  // HelloRetryRequest has the same layout and passes through this parser too; the caller tells it
  // apart with IsHelloRetryRequest.
  if (!r.U16(m.legacy_version) || !r.Fixed(32, random) || !r.Vec8(sid) || sid.size() > 32 || !r.U16(m.cipher_suite) ||
      !r.U8(m.compression_method) || !ReadExtensions(r, m.extensions) || !r.Empty() || HasDuplicates(m.extensions)) {
    return Fail(Malformed("ServerHello"));
  }
  std::copy(random.begin(), random.end(), m.random.begin());
  m.session_id.assign(sid.begin(), sid.end());
  return m;
}

Result<Bytes> MarshalEncryptedExtensions(const EncryptedExtensions& m) {
  Bytes body;
  Writer w(body);
  bool ok = WriteExtensions(w, m.extensions);
  return Finish<EncryptedExtensions>(HandshakeType::kEncryptedExtensions, body, ok, "EncryptedExtensions");
}

Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  EncryptedExtensions m;
  Reader r(body);
  ByteView block;
  if (!r.Vec16(block) || !r.Empty()) return Fail(Malformed("EncryptedExtensions"));
  // Starts again from the whole body because ReadExtensions expects the length prefix that Vec16
  // has consumed. The first pass is what makes the block mandatory: ReadExtensions alone would
  // take a zero-byte body as an absent block, whereas 00 00 passes both.
  Reader er(body);
  if (!ReadExtensions(er, m.extensions) || !er.Empty() || HasDuplicates(m.extensions)) {
    return Fail(Malformed("EncryptedExtensions"));
  }
  return m;
}

// With tls13 false, the context and the entries' extensions are left out without an error. An
// empty entry list is allowed and gives a zero list length.
Result<Bytes> MarshalCertificate(const CertificateMsg& m, bool tls13) {
  Bytes body;
  Writer w(body);
  bool ok = true;
  if (tls13) {
    ok = m.context.size() < 256;
    w.Vec8(m.context);
  }
  size_t at = w.Open(3);
  for (const auto& e : m.entries) {
    if (e.der.empty() || e.der.size() > 0xffffff) ok = false;
    w.Vec24(e.der);
    // The call stands before && so that it still runs when ok is already false; a failure from an
    // earlier entry is kept.
    if (tls13) ok = WriteExtensions(w, e.extensions) && ok;
  }
  ok = w.Close(at, 3) && ok;
  return Finish<CertificateMsg>(HandshakeType::kCertificate, body, ok, "Certificate");
}

Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13) {
  CertificateMsg m;
  Reader r(body);
  ByteView ctx, list;
  // In the TLS 1.2 form ctx is not read and stays empty, so m.context ends up empty as well.
  if ((tls13 && !r.Vec8(ctx)) || !r.Vec24(list) || !r.Empty()) {
    return Fail(Malformed("Certificate"));
  }
  m.context.assign(ctx.begin(), ctx.end());
  Reader lr(list);
  while (!lr.Empty()) {
    CertificateEntry e;
    ByteView der;
    if (!lr.Vec24(der) || der.empty()) return Fail(Malformed("Certificate"));
    e.der.assign(der.begin(), der.end());
    if (tls13) {
      ByteView exts;
      // Reading the block here makes its length mandatory in each entry. Handing lr straight to
      // ReadExtensions would let the last entry omit it, since an exhausted reader counts as an
      // absent block.
      if (!lr.Vec16(exts)) return Fail(Malformed("Certificate"));
      Bytes wrapped;
      // Puts back the length prefix that Vec16 removed, because ReadExtensions reads the prefixed
      // form. An entry without extensions becomes 00 00.
      Writer(wrapped).Vec16(exts);
      Reader xr(wrapped);
      if (!ReadExtensions(xr, e.extensions) || !xr.Empty()) return Fail(Malformed("Certificate"));
    }
    m.entries.push_back(std::move(e));
  }
  if (!lr.Ok()) return Fail(Malformed("Certificate"));
  return m;
}

Result<Bytes> MarshalCertificateVerify(const CertificateVerify& m) {
  Bytes body;
  Writer w(body);
  w.U16(m.scheme);
  w.Vec16(m.signature);
  return Finish<CertificateVerify>(HandshakeType::kCertificateVerify, body, m.signature.size() <= 0xffff,
                                   "CertificateVerify");
}

Result<CertificateVerify> ParseCertificateVerify(ByteView body) {
  CertificateVerify m;
  Reader r(body);
  ByteView sig;
  // An empty signature is refused: 08 04 00 00 reads as scheme 0x0804 with a zero-length signature
  // and fails.
  if (!r.U16(m.scheme) || !r.Vec16(sig) || sig.empty() || !r.Empty()) {
    return Fail(Malformed("CertificateVerify"));
  }
  m.signature.assign(sig.begin(), sig.end());
  return m;
}

Result<Bytes> MarshalFinished(const Finished& m) { return HandshakeMessage(HandshakeType::kFinished, m.verify_data); }

Result<Finished> ParseFinished(ByteView body) {
  // Bounds the size without knowing the cipher suite, so matching the length to the suite's hash
  // and comparing the contents is left to the caller.
  if (body.empty() || body.size() > 64) return Fail(Malformed("Finished"));
  return Finished{Bytes(body.begin(), body.end())};
}

Result<Bytes> MarshalNewSessionTicket(const NewSessionTicket& m) {
  Bytes body;
  Writer w(body);
  w.U32(m.lifetime);
  w.U32(m.age_add);
  w.Vec8(m.nonce);
  w.Vec16(m.ticket);
  // The fields are already written when their sizes are tested; a false result makes Finish drop
  // them. The nonce may be empty, but the ticket may not.
  bool ok = m.nonce.size() < 256 && !m.ticket.empty() && m.ticket.size() <= 0xffff && WriteExtensions(w, m.extensions);
  return Finish<NewSessionTicket>(HandshakeType::kNewSessionTicket, body, ok, "NewSessionTicket");
}

Result<NewSessionTicket> ParseNewSessionTicket(ByteView body) {
  NewSessionTicket m;
  Reader r(body);
  ByteView nonce, ticket, exts;
  // Takes the extension block as a raw vector first, so that a ticket message lacking it is
  // refused; the wrapping below then works as in ParseCertificate.
  if (!r.U32(m.lifetime) || !r.U32(m.age_add) || !r.Vec8(nonce) || !r.Vec16(ticket) || ticket.empty() ||
      !r.Vec16(exts) || !r.Empty()) {
    return Fail(Malformed("NewSessionTicket"));
  }
  m.nonce.assign(nonce.begin(), nonce.end());
  m.ticket.assign(ticket.begin(), ticket.end());
  Bytes wrapped;
  Writer(wrapped).Vec16(exts);
  Reader xr(wrapped);
  if (!ReadExtensions(xr, m.extensions) || !xr.Empty()) return Fail(Malformed("NewSessionTicket"));
  return m;
}

Result<Bytes> MarshalKeyUpdate(const KeyUpdate& m) {
  Bytes body = {static_cast<uint8_t>(m.update_requested ? 1 : 0)};
  return HandshakeMessage(HandshakeType::kKeyUpdate, body);
}

Result<KeyUpdate> ParseKeyUpdate(ByteView body) {
  // Values above 1 are refused instead of being read as true, so both accepted bodies map to
  // exactly one boolean.
  if (body.size() != 1 || body[0] > 1) return Fail(Malformed("KeyUpdate"));
  return KeyUpdate{body[0] == 1};
}

// MarshalServerKeyExchange starts its body with these same bytes, so what is signed and what is
// sent cannot drift apart. A 32-byte key in group 0x001d gives 03 00 1d 20 and then the key, 36
// bytes in total.
Bytes ServerKeyExchange::Params() const {
  Bytes out;
  Writer w(out);
  w.U8(3);  // named_curve
  w.U16(group);
  w.Vec8(public_key);
  return out;
}

Result<Bytes> MarshalServerKeyExchange(const ServerKeyExchange& m) {
  // Runs before Params, which writes the key behind a one-byte length and has no way to report a
  // bad size.
  if (m.public_key.empty() || m.public_key.size() > 255 || m.signature.size() > 0xffff) {
    return Fail(TooLong("ServerKeyExchange"));
  }
  Bytes body = m.Params();
  Writer w(body);
  w.U16(m.scheme);
  w.Vec16(m.signature);
  return HandshakeMessage(HandshakeType::kServerKeyExchange, body);
}

Result<ServerKeyExchange> ParseServerKeyExchange(ByteView body) {
  ServerKeyExchange m;
  Reader r(body);
  uint8_t curve_type = 0;
  ByteView pub, sig;
  // A curve type other than 3 is refused at once, because the fields after it would have a
  // different layout.
  if (!r.U8(curve_type) || curve_type != 3 || !r.U16(m.group) || !r.Vec8(pub) || pub.empty() || !r.U16(m.scheme) ||
      !r.Vec16(sig) || sig.empty() || !r.Empty()) {
    return Fail(Malformed("ServerKeyExchange"));
  }
  m.public_key.assign(pub.begin(), pub.end());
  m.signature.assign(sig.begin(), sig.end());
  return m;
}

// Writes a list with one entry inside two nested lengths: the host "a" becomes 00 04 00 00 01 61,
// where 4 covers the type byte, the name length and the name.
Bytes EncodeServerName(std::string_view host) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  w.U8(0);  // host_name
  w.Vec16(View(host));
  w.Close(at, 2);
  return out;
}

// Entries of other name types are skipped. If the list holds no host name the result is an empty
// string and not an error, so callers must handle that case.
Result<std::string> DecodeServerName(ByteView body) {
  Reader r(body);
  ByteView list;
  if (!r.Vec16(list) || !r.Empty()) return Fail(Malformed("server_name"));
  Reader lr(list);
  std::string host;
  while (!lr.Empty()) {
    uint8_t type = 0;
    ByteView name;
    if (!lr.U8(type) || !lr.Vec16(name)) return Fail(Malformed("server_name"));
    if (type == 0) {
      // Refusing empty names lets a non-empty host serve as the mark that a name was already seen,
      // so a second one is caught here.
      if (!host.empty() || name.empty()) return Fail(Malformed("server_name"));
      host.assign(name.begin(), name.end());
    }
  }
  if (!lr.Ok()) return Fail(Malformed("server_name"));
  return host;
}

Bytes EncodeU16List(const std::vector<uint16_t>& values) {
  Bytes out;
  Writer w(out);
  // The prefix counts bytes, not values: two values give 00 04.
  w.U16(static_cast<uint16_t>(values.size() * 2));
  for (uint16_t v : values) w.U16(v);
  return out;
}

Result<std::vector<uint16_t>> DecodeU16List(ByteView body) {
  Reader r(body);
  ByteView list;
  // An odd length would make list[i + 1] run past the end. An empty list is accepted and gives an
  // empty vector.
  if (!r.Vec16(list) || !r.Empty() || list.size() % 2 != 0) return Fail(Malformed("list"));
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  }
  return out;
}

Bytes EncodeSupportedVersions(const std::vector<uint16_t>& versions) {
  Bytes out;
  Writer w(out);
  w.U8(static_cast<uint8_t>(versions.size() * 2));
  for (uint16_t v : versions) w.U16(v);
  return out;
}

// Reads the client's list form. A server's bare 03 04 fails here, because 3 would be taken as the
// list length with one byte left; SelectedVersion reads that form.
Result<std::vector<uint16_t>> DecodeSupportedVersions(ByteView body) {
  Reader r(body);
  ByteView list;
  if (!r.Vec8(list) || !r.Empty() || list.size() % 2 != 0) {
    return Fail(Malformed("supported_versions"));
  }
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  }
  return out;
}

Bytes EncodeU8List(const std::vector<uint8_t>& values) {
  Bytes out;
  Writer(out).Vec8(values);
  return out;
}

Result<std::vector<uint8_t>> DecodeU8List(ByteView body) {
  Reader r(body);
  ByteView list;
  if (!r.Vec8(list) || !r.Empty()) return Fail(Malformed("list"));
  return std::vector<uint8_t>(list.begin(), list.end());
}

Result<Bytes> EncodeALPN(const std::vector<std::string>& protocols) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  for (const auto& p : protocols) {
    // A name's length is one byte and may not be zero. For h2 and http/1.1 the list length is 1 +
    // 2 + 1 + 8 = 12.
    if (p.empty() || p.size() > 255) return Failf("tls: invalid ALPN protocol \"{}\"", p);
    w.Vec8(View(p));
  }
  if (!w.Close(at, 2)) return Fail(TooLong("ALPN"));
  return out;
}

Result<std::vector<std::string>> DecodeALPN(ByteView body) {
  Reader r(body);
  ByteView list;
  // Unlike the number lists above, an empty protocol list is refused.
  if (!r.Vec16(list) || !r.Empty() || list.empty()) return Fail(Malformed("ALPN"));
  Reader lr(list);
  std::vector<std::string> out;
  while (!lr.Empty()) {
    ByteView p;
    if (!lr.Vec8(p) || p.empty()) return Fail(Malformed("ALPN"));
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

Bytes EncodeClientKeyShares(const std::vector<KeyShareEntry>& shares) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  for (const auto& s : shares) {
    w.U16(s.group);
    w.Vec16(s.key_exchange);
  }
  w.Close(at, 2);
  return out;
}

// An empty list is valid and gives an empty vector. Repeated groups are kept in wire order, and
// key sizes are not compared with what the group needs, so both are for the caller to judge.
Result<std::vector<KeyShareEntry>> DecodeClientKeyShares(ByteView body) {
  Reader r(body);
  ByteView list;
  if (!r.Vec16(list) || !r.Empty()) return Fail(Malformed("key_share"));
  Reader lr(list);
  std::vector<KeyShareEntry> out;
  while (!lr.Empty()) {
    KeyShareEntry e;
    ByteView key;
    if (!lr.U16(e.group) || !lr.Vec16(key) || key.empty()) return Fail(Malformed("key_share"));
    e.key_exchange.assign(key.begin(), key.end());
    out.push_back(std::move(e));
  }
  if (!lr.Ok()) return Fail(Malformed("key_share"));
  return out;
}

// A server answers with a single share, so there is no outer list length as in
// EncodeClientKeyShares.
Bytes EncodeServerKeyShare(const KeyShareEntry& share) {
  Bytes out;
  Writer w(out);
  w.U16(share.group);
  w.Vec16(share.key_exchange);
  return out;
}

Result<KeyShareEntry> DecodeServerKeyShare(ByteView body) {
  Reader r(body);
  KeyShareEntry e;
  ByteView key;
  if (!r.U16(e.group) || !r.Vec16(key) || key.empty() || !r.Empty()) {
    return Fail(Malformed("key_share"));
  }
  e.key_exchange.assign(key.begin(), key.end());
  return e;
}

Result<uint16_t> DecodeU16(ByteView body, std::string_view what) {
  Reader r(body);
  uint16_t v = 0;
  if (!r.U16(v) || !r.Empty()) return Fail(Malformed(what));
  return v;
}

// A retry request names a group without key bytes, so DecodeServerKeyShare would fail on it. The
// caller has to check IsHelloRetryRequest first to choose the right decoder.
Result<uint16_t> DecodeHelloRetryKeyShare(ByteView body) { return DecodeU16(body, "key_share"); }

}  // namespace zelk::tls
