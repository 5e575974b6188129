/*
 * The client's half of opening a session. ClientOpen seals a request under a key made from the
 * password and the time, finds out which suite and time slot open the answer, derives fresh
 * session keys from an X25519 exchange and then makes a SOCKS5 request under them. The answer is
 * read directly from the raw connection, because the session cannot open it before its cipher is
 * known; the nonce reached by then is handed over to the session. The session is returned only
 * after the SOCKS5 reply has been read in full.
 */
#include <openssl/rand.h>

#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/mieru/handshake_conn.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::mieru {
namespace {

// The SOCKS5 greeting (no authentication) and request, then the method choice and the reply.
netio::Task<Result<void>> Socks5Request(Session& s, uint8_t command, std::span<const std::byte> target) {
  // Greeting and request go out in one write, which saves a round trip; with a single method on
  // offer there is no choice to wait for. The target supplies the address type, address and port
  // that complete the request.
  std::vector<std::byte> out = {std::byte{5}, std::byte{1},       std::byte{0},
                                std::byte{5}, std::byte{command}, std::byte{0}};
  out.insert(out.end(), target.begin(), target.end());
  if (auto w = co_await s.Write(out); !w) co_return Fail(w.error());
  std::array<std::byte, 4> head{};
  if (auto r = co_await netio::ReadFull(s, std::span(head).first(2)); !r) co_return Fail(r.error());
  if (head[0] != std::byte{5} || head[1] != std::byte{0})
    co_return Fail(Error("mieru: the server refused the SOCKS5 method"));
  if (auto r = co_await netio::ReadFull(s, std::span(head).first(3)); !r) co_return Fail(r.error());
  if (head[1] != std::byte{0}) co_return Fail(socks5::ReplyError(static_cast<uint8_t>(head[1])));
  // The bound address is not used, but it must be read, or its bytes would come out as the first
  // data of the stream.
  if (auto a = co_await socks5::ReadAddr0(s); !a) co_return Fail(a.error());
  co_return Result<void>{};
}

}  // namespace

netio::Task<Result<SessionPtr>> ClientOpen(netio::ConnPtr raw, const ClientProfile& profile, uint8_t command,
                                           std::span<const std::byte> target) {
  // The lower bound also protects the calls to front() below.
  if (profile.suites.empty() || profile.suites.size() > 4) co_return Fail(Error("mieru: 1 to 4 cipher suites"));
  const auto hashed = HashPassword(profile.password, profile.username);
  // The key depends on the current time slot, so client and server need roughly matching clocks.
  const auto staticKey = SlotKey(hashed, RoundToSlot(UnixSeconds(profile.now())));
  auto sealer = BlockCipher::New(profile.suites.front(), staticKey);
  if (!sealer) co_return Fail(sealer.error());

  HandshakeRequest req;
  req.suites = profile.suites;
  // A new key pair for each session, so the session keys do not rest on the password alone.
  const auto priv = x25519::GeneratePrivate();
  req.publicKey = x25519::PublicKey(priv);
  RAND_bytes(req.salt.data(), static_cast<int>(req.salt.size()));
  uint32_t sessionID = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&sessionID), sizeof sessionID);

  Direction send{std::move(*sealer), NewNonce(profile.username), false};
  // The receiving cipher is found by the response; a placeholder until then.
  auto placeholder = BlockCipher::New(profile.suites.front(), staticKey);
  Direction recv{std::move(*placeholder), {}, false};
  auto session =
      std::make_shared<Session>(raw, true, sessionID, std::move(send), std::move(recv), profile.now, profile.padding);
  if (auto w = co_await session->WriteSegment(ProtocolType::OpenSessionRequest, EncodeRequest(req)); !w) {
    co_return Fail(w.error());
  }

  // The response: its nonce and metadata, opened by the first suite and slot that fits.
  auto nonce = co_await ReadBytes(*raw, kNonceSize);
  if (!nonce) co_return Fail(nonce.error());
  auto meta = co_await ReadBytes(*raw, kMetadataSize + kTagSize);
  if (!meta) co_return Fail(meta.error());
  Nonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  std::unique_ptr<BlockCipher> opener;
  for (Suite suite : profile.suites) {
    // The clock is read again, so the candidates fit the time the answer arrived, not the time the
    // request was sealed.
    for (int64_t slot : CandidateSlots(UnixSeconds(profile.now()))) {
      const auto key = SlotKey(hashed, slot);
      auto c = BlockCipher::New(suite, key);
      if (!c) continue;
      // Open works in place, so each attempt gets its own copy and a failed one cannot spoil the
      // bytes for the next.
      std::vector<uint8_t> trial = *meta;
      if ((*c)->Open(n, trial)) {
        opener = std::move(*c);
        *meta = std::move(trial);
        break;
      }
    }
    if (opener) break;
  }
  // A wrong password ends here as well, and callers that look at the error kind see a time-out.
  if (!opener) {
    co_return Fail(
        Error("mieru: no answer to the handshake could be opened; check the clocks and the user's "
              "settings",
              ErrorKind::kTimeout));
  }
  // The rest of the response segment through the session, now that its cipher is known.
  std::vector<uint8_t> metaBytes(meta->begin(), meta->begin() + kMetadataSize);
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(metaBytes.data(), kMetadataSize));
  if (!m) co_return Fail(m.error());
  // The ID was drawn at random for this call, so a match ties the answer to this request.
  if (m->type != ProtocolType::OpenSessionResponse || m->sessionID != sessionID) {
    co_return Fail(Error("mieru: the server's answer is not the session's"));
  }
  // Each AEAD operation uses up one nonce: if the metadata was opened under N, the payload takes
  // N+1 and the next segment starts at N+2.
  IncrementNonce(n);
  // Padding lies outside the sealed blocks. It is thrown away, but has to be read to keep the
  // stream aligned.
  if (auto pad = co_await ReadBytes(*raw, m->prefixLen); !pad) co_return Fail(pad.error());
  auto body = co_await ReadBytes(*raw, m->payloadLen + kTagSize);
  if (!body) co_return Fail(body.error());
  if (!opener->Open(n, *body)) co_return Fail(Error("mieru segment does not authenticate"));
  IncrementNonce(n);
  if (auto pad = co_await ReadBytes(*raw, m->suffixLen); !pad) co_return Fail(pad.error());
  // Cuts off the 16-byte tag, which Open leaves behind the plaintext.
  body->resize(m->payloadLen);
  auto resp = DecodeResponse(*body);
  if (!resp) co_return Fail(resp.error());
  if (resp->status == HandshakeStatus::NoCommonVersion) co_return Fail(Error("mieru: no common protocol version"));
  if (resp->status == HandshakeStatus::NoCommonSuite) co_return Fail(Error("mieru: no common cipher suite"));
  if (resp->status != HandshakeStatus::Ok) co_return Fail(Errorf("mieru: handshake status {}", int(resp->status)));
  // Without this check the server could move the session to a suite that the profile leaves out.
  if (std::find(profile.suites.begin(), profile.suites.end(), resp->suite) == profile.suites.end()) {
    co_return Fail(Error("mieru: the server chose a suite not offered"));
  }
  auto shared = x25519::Shared(priv, resp->publicKey);
  if (!shared) co_return Fail(Error("mieru: invalid server key"));
  const size_t keyLen = KeyLen(resp->suite);
  // The handshake's static key is the one that sealed the request.
  const auto keys = DeriveSessionKeys(*shared, std::span(staticKey).first(KeyLen(profile.suites.front())), req.salt,
                                      resp->salt, resp->version, static_cast<uint8_t>(resp->suite), keyLen);
  auto c2s = BlockCipher::New(resp->suite, keys.c2s);
  auto s2c = BlockCipher::New(resp->suite, keys.s2c);
  if (!c2s || !s2c) co_return Fail(Error("mieru: session keys"));
  // The session saw nothing of the answer, so it has to be told the nonce, now two steps on,
  // before it can read the next segment.
  session->AdoptReceiveNonce(n);
  session->Rekey(std::move(*c2s), std::move(*s2c));
  // Comes after Rekey, so that the target address travels under the session keys and not under the
  // password's key.
  if (auto r = co_await Socks5Request(*session, command, target); !r) co_return Fail(r.error());
  co_return session;
}

}  // namespace zelk::mieru
