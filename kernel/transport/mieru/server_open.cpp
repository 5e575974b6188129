/*
 * Performs the server's side of the handshake on a raw connection. ServerOpen reads the nonce and
 * sealed metadata, lets OpenRequest find the key by trial, then checks type, clock and replay
 * before it reads the payload. It answers under the same static key, switches the session to keys
 * of its own, and reads the SOCKS5 request through the session. The nonce must advance once per
 * sealed block, in step with the client, or the next block does not open.
 */
#include <openssl/rand.h>

#include <algorithm>

#include "kernel/common/log/log.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/mieru/handshake_conn.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::mieru {
namespace {

// What a successful trial yields; a null user means that no key fitted. The user pointer refers
// into the profile's list, so the profile must outlive it. The cipher goes on to receive, while
// the static key is kept to build the reply cipher and to derive the session keys.
struct Opened {
  const ServerUser* user = nullptr;
  std::unique_ptr<BlockCipher> cipher;
  std::array<uint8_t, 32> staticKey{};
  std::vector<uint8_t> meta;
};

// The user, slot and suite whose static key opens the request's metadata. Users whose hint
// matches the nonce are tried first; with the hint mandatory, only they are.
Opened OpenRequest(const ServerProfile& p, const Nonce& nonce, const std::vector<uint8_t>& sealed) {
  std::vector<const ServerUser*> order;
  std::vector<const ServerUser*> rest;
  for (const ServerUser& u : p.users) {
    // The hint is computed over nonce bytes 0 to 15 and compared with bytes 20 to 23.
    const auto hint = UserHint(u.name, std::span(nonce).first(16));
    (std::equal(hint.begin(), hint.end(), nonce.begin() + 20) ? order : rest).push_back(&u);
  }
  // A hint only changes the order unless it is mandatory, so a client without a matching one can
  // still be found, at the cost of more trials: every suite in each of three slots per user.
  if (!p.userHintIsMandatory) order.insert(order.end(), rest.begin(), rest.end());
  const int64_t now = UnixSeconds(p.now());
  for (const ServerUser* u : order) {
    const auto hashed = HashPassword(u->password, u->name);
    for (int64_t slot : CandidateSlots(now)) {
      const auto key = SlotKey(hashed, slot);
      for (Suite suite : kAllSuites) {
        auto c = BlockCipher::New(suite, key);
        if (!c) continue;
        // Open works in place, so each trial needs a fresh copy of the sealed bytes; the copy that
        // opens becomes the plaintext metadata.
        std::vector<uint8_t> trial = sealed;
        if ((*c)->Open(nonce, trial)) return Opened{u, std::move(*c), key, std::move(trial)};
      }
    }
  }
  return {};
}

// Runs the SOCKS5 exchange in its strict order: greeting, method choice, request. The choice must
// be written before the request is read, since a client may wait for it.
netio::Task<Result<Request>> ReadSocks5Request(Session& s) {
  std::array<std::byte, 3> head{};
  if (auto r = co_await netio::ReadFull(s, std::span(head).first(2)); !r) co_return Fail(r.error());
  if (head[0] != std::byte{5}) co_return Fail(Error("mieru: not a SOCKS5 greeting"));
  std::vector<std::byte> methods(static_cast<size_t>(head[1]));
  // A greeting with no methods skips the read and is then refused by the search below.
  if (!methods.empty()) {
    if (auto r = co_await netio::ReadFull(s, methods); !r) co_return Fail(r.error());
  }
  if (std::find(methods.begin(), methods.end(), std::byte{0}) == methods.end()) {
    co_return Fail(Error("mieru: the client offers no SOCKS5 method without authentication"));
  }
  const std::byte choice[2] = {std::byte{5}, std::byte{0}};
  if (auto w = co_await s.Write(choice); !w) co_return Fail(w.error());
  std::array<std::byte, 3> req{};
  if (auto r = co_await netio::ReadFull(s, req); !r) co_return Fail(r.error());
  if (req[0] != std::byte{5}) co_return Fail(Error("mieru: not a SOCKS5 request"));
  auto target = co_await socks5::ReadAddr0(s);
  if (!target) co_return Fail(target.error());
  Request out;
  out.command = static_cast<uint8_t>(req[1]);
  out.target = *target;
  const auto& a = *target;
  const size_t n = a.size();
  // The address form ends with the port, high byte first: 0x01 0xBB gives 443.
  out.port = static_cast<uint16_t>(static_cast<uint8_t>(a[n - 2]) << 8 | static_cast<uint8_t>(a[n - 1]));
  const auto* body = reinterpret_cast<const uint8_t*>(a.data());
  if (body[0] == socks5::AtypDomainName) {
    out.fqdn.assign(reinterpret_cast<const char*>(body + 2), body[1]);
  } else {
    // Takes what lies between the type byte and the port: 7 bytes in all leave 4 for IPv4, 19
    // leave 16 for IPv6. A name instead has a length byte before its text.
    out.ip.assign(body + 1, body + n - 2);
  }
  co_return out;
}

}  // namespace

netio::Task<Result<Accepted>> ServerOpen(netio::ConnPtr raw, const ServerProfile& p) {
  auto nonceBytes = co_await ReadBytes(*raw, kNonceSize);
  if (!nonceBytes) co_return Fail(nonceBytes.error());
  Nonce nonce{};
  std::copy(nonceBytes->begin(), nonceBytes->end(), nonce.begin());
  auto sealed = co_await ReadBytes(*raw, kMetadataSize + kTagSize);
  if (!sealed) co_return Fail(sealed.error());
  Opened opened = OpenRequest(p, nonce, *sealed);
  if (!opened.user) co_return Fail(Error("mieru: no user's key opens the request"));
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(opened.meta.data(), kMetadataSize));
  if (!m) co_return Fail(m.error());
  if (m->type != ProtocolType::OpenSessionRequest) co_return Fail(Error("mieru: the first segment opens no session"));
  const uint32_t now = MinutesOf(p.now());
  // The smaller value is taken from the larger because the numbers are unsigned: 100 against 102
  // gives 2, where a plain 100 - 102 would wrap to over four billion.
  const uint32_t skew = m->timestamp > now ? m->timestamp - now : now - m->timestamp;
  if (skew > kTimestampToleranceMinutes) co_return Fail(Errorf("mieru: the request's clock is {} minutes off", skew));
  // Comes after the key and clock checks, so only nonces of authenticated, timely requests take up
  // room in the window.
  if (!p.replay->Accept(nonce, p.now())) co_return Fail(Error("mieru: replayed request"));

  Nonce recvNonce = nonce;
  // The metadata used up the first nonce value; the payload is sealed under the next.
  IncrementNonce(recvNonce);
  if (auto pad = co_await ReadBytes(*raw, m->prefixLen); !pad) co_return Fail(pad.error());
  auto body = co_await ReadBytes(*raw, m->payloadLen + kTagSize);
  if (!body) co_return Fail(body.error());
  if (!opened.cipher->Open(recvNonce, *body)) co_return Fail(Error("mieru segment does not authenticate"));
  IncrementNonce(recvNonce);
  // The padding has to be consumed even though it is not used, or the next segment would be read
  // from the wrong byte.
  if (auto pad = co_await ReadBytes(*raw, m->suffixLen); !pad) co_return Fail(pad.error());
  // Cuts the buffer to the payload length, so that DecodeRequest's size checks count no tag bytes.
  body->resize(m->payloadLen);
  auto req = DecodeRequest(*body);
  // An authenticated request that cannot be served is answered and logged, never dropped.
  HandshakeResponse resp;
  if (!req) {
    // An undecodable request shares this status. From here on req is used only when the status is
    // Ok, which it cannot be in this case.
    resp.status = HandshakeStatus::NoCommonVersion;
  } else {
    resp = Negotiate(*req, p.preference);
  }
  const Suite sealedWith = opened.cipher->suite();
  // The reply needs a second cipher under the same key, because the one that opened the request
  // moves into the receiving direction, which carries on from the advanced nonce.
  auto replyCipher = BlockCipher::New(sealedWith, opened.staticKey);
  if (!replyCipher) co_return Fail(replyCipher.error());
  Direction send{std::move(*replyCipher), NewNonce(""), false};
  Direction recv{std::move(opened.cipher), recvNonce, true};
  auto session =
      std::make_shared<Session>(raw, false, m->sessionID, std::move(send), std::move(recv), p.now, p.padding);
  session->SetUser(opened.user->name);
  const auto priv = x25519::GeneratePrivate();
  std::optional<x25519::Key> shared;
  // A refusal skips this block and goes out with the key and salt still zero. A client key that
  // yields no shared secret ends the handshake before any answer.
  if (resp.status == HandshakeStatus::Ok) {
    shared = x25519::Shared(priv, req->publicKey);
    if (!shared) co_return Fail(Error("mieru: invalid client key"));
    resp.publicKey = x25519::PublicKey(priv);
    RAND_bytes(resp.salt.data(), static_cast<int>(resp.salt.size()));
  }
  // Must be sent before Rekey: the client needs the key and salt in this response to derive the
  // session keys.
  if (auto w = co_await session->WriteSegment(ProtocolType::OpenSessionResponse, EncodeResponse(resp)); !w) {
    co_return Fail(w.error());
  }
  if (resp.status != HandshakeStatus::Ok) {
    log::Warnln("[Mieru] refused user {}: handshake status {}", opened.user->name, int(resp.status));
    co_return Fail(Errorf("mieru: handshake status {}", int(resp.status)));
  }
  // Two key lengths are in play: the static key is cut to the length of the suite that sealed the
  // handshake, while the new keys get the length of the negotiated suite, which may differ.
  const auto keys = DeriveSessionKeys(*shared, std::span(opened.staticKey).first(KeyLen(sealedWith)), req->salt,
                                      resp.salt, resp.version, static_cast<uint8_t>(resp.suite), KeyLen(resp.suite));
  auto c2s = BlockCipher::New(resp.suite, keys.c2s);
  auto s2c = BlockCipher::New(resp.suite, keys.s2c);
  if (!c2s || !s2c) co_return Fail(Error("mieru: session keys"));
  // The sending cipher comes first, so the server passes s2c and then c2s.
  session->Rekey(std::move(*s2c), std::move(*c2s));
  auto request = co_await ReadSocks5Request(*session);
  if (!request) co_return Fail(request.error());
  co_return Accepted{std::move(session), std::move(*request)};
}

netio::Task<Result<void>> WriteSuccessReply(netio::Conn& session) {
  // The six bytes not listed are zero, which makes the bound address an all-zero IPv4 address with
  // port 0.
  const std::byte reply[10] = {std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}};
  auto w = co_await session.Write(reply);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace zelk::mieru
