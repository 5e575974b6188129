/*
 * Turns an age v1 file, armoured or binary, into its plaintext. DecryptBytes returns unarmoured
 * input as it is; otherwise it parses the keys, strips the armour and hands over to Decrypt.
 * Decrypt parses the header, asks the identities one after another for the file key, checks the
 * header MAC with that key and only then opens the payload. The order is forced, since both the
 * MAC key and the payload key are derived from the file key. A parsed header keeps a view into the
 * file bytes, so those must outlive it.
 */
#include "kernel/component/age/age.h"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kernel/component/age/primitives.h"

namespace zelk::age {
namespace {

constexpr std::string_view kBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kIntro = "age-encryption.org/v1\n";
// Plaintext bytes in a full chunk; sealed, it takes 65536 + 16 = 65552 bytes.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kColumns = 64;

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view macced;  // the header up to and including "---"
  std::string mac;
  std::size_t size = 0;  // bytes up to the payload
};

// A line of the header without its line feed; fails when none is left.
Result<std::string_view> NextLine(std::string_view file, std::size_t& at) {
  const auto lf = file.find('\n', at);
  if (lf == std::string_view::npos) return Fail(Error("parsing age header: unexpected EOF"));
  std::string_view line = file.substr(at, lf - at);
  at = lf + 1;
  return line;
}

// Printable ASCII without the space. Refusing the empty string also refuses doubled or trailing
// blanks in a stanza line.
bool IsArgument(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Keeps empty pieces, so "a  b" gives "a", "" and "b". The result holds at least one piece even
// for empty input, which is why ParseHeader can read words[0] unchecked.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

Result<Header> ParseHeader(std::string_view file) {
  if (!file.starts_with(kIntro)) {
    return Fail(Error("parsing age header: unexpected intro line"));
  }
  Header h;
  std::size_t at = kIntro.size();
  while (true) {
    const std::size_t line_start = at;
    auto line = NextLine(file, at);
    if (!line) return Fail(std::move(line.error()));
    if (line->starts_with("--- ")) {
      // The MAC covers the three dashes but not the space after them, nor the MAC itself.
      h.macced = file.substr(0, line_start + 3);
      auto mac = detail::DecodeRaw(line->substr(4));
      if (!mac || mac->size() != 32) return Fail(Error("parsing age header: malformed closing line"));
      h.mac = std::move(*mac);
      h.size = at;
      return h;
    }
    if (!line->starts_with("-> ")) return Fail(Error("parsing age header: malformed stanza"));
    auto words = SplitBlanks(line->substr(3));
    for (auto w : words) {
      if (!IsArgument(w)) return Fail(Error("parsing age header: malformed stanza"));
    }
    Stanza s;
    s.type = std::string(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) s.args.emplace_back(words[i]);
    // The body: full lines of 64 columns, ended by a shorter (possibly empty) one.
    while (true) {
      auto body = NextLine(file, at);
      if (!body) return Fail(std::move(body.error()));
      if (body->size() > kColumns) return Fail(Error("parsing age header: malformed body line"));
      auto bytes = detail::DecodeRaw(*body);
      if (!bytes) return Fail(Error("parsing age header: malformed body line"));
      s.body += *bytes;
      // A body of 48 bytes fills 64 columns exactly and so needs an empty line after it; a 32-byte
      // body takes 43 columns and ends on its first line.
      if (body->size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

Result<std::string> DecryptPayload(const FileKey& key, std::string_view payload) {
  if (payload.size() < 16) return Fail(Error("failed to read nonce: unexpected EOF"));
  const std::string_view nonce = payload.substr(0, 16);
  payload.remove_prefix(16);
  detail::Key32 stream_key = detail::HKDF(detail::AsText(key.data(), key.size()), nonce, "payload");
  std::string out;
  out.reserve(payload.size());
  uint64_t counter = 0;
  bool done = false;
  while (!done) {
    if (payload.size() < kTag) {
      OPENSSL_cleanse(stream_key.data(), stream_key.size());
      return Fail(Error("failed to decrypt and authenticate payload chunk: unexpected EOF"));
    }
    // A plaintext of 200000 bytes arrives as three sealed chunks of 65552 bytes and a last one of
    // 3392 + 16 = 3408.
    const std::size_t take = std::min(payload.size(), kChunk + kTag);
    const std::string_view sealed = payload.substr(0, take);
    payload.remove_prefix(take);
    std::array<uint8_t, 12> n{};
    // The counter goes big-endian into bytes 3 to 10, so chunk 1 sets n[10] to 1 and chunk 256
    // sets n[9] to 1. Byte 11 is kept for the last-chunk mark.
    for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    // The last chunk is marked in the nonce; a full chunk may be the last one too.
    std::optional<std::string> plain;
    // Nothing left after this chunk means it must carry the last mark. A file cut exactly between
    // two chunks fails here, because its final remaining chunk was sealed without the mark.
    if (payload.empty()) {
      n[11] = 1;
      plain = detail::Open(stream_key, n, sealed);
      done = true;
    } else {
      plain = detail::Open(stream_key, n, sealed);
    }
    // This retry only picks the error message. If the chunk opens with the last mark although
    // bytes follow it, the real end was here and the rest is surplus; the text it opens to is
    // dropped.
    if (!plain && !done && sealed.size() == kChunk + kTag) {
      n[11] = 1;
      if (detail::Open(stream_key, n, sealed)) {
        OPENSSL_cleanse(stream_key.data(), stream_key.size());
        return Fail(
            Error("failed to decrypt and authenticate payload chunk: trailing data after end of encrypted file"));
      }
    }
    if (!plain) {
      OPENSSL_cleanse(stream_key.data(), stream_key.size());
      return Fail(Error("failed to decrypt and authenticate payload chunk"));
    }
    // An empty chunk is allowed only as chunk 0, for an empty plaintext. A plaintext of 65536
    // bytes must end with its full chunk, so each plaintext has a single way to be split.
    if (plain->empty() && counter > 0) {
      OPENSSL_cleanse(stream_key.data(), stream_key.size());
      return Fail(Error("failed to decrypt and authenticate payload chunk: last chunk is empty"));
    }
    // Only authenticated chunks get here, and a later failure returns the error without the text
    // gathered so far.
    out += *plain;
    ++counter;
  }
  OPENSSL_cleanse(stream_key.data(), stream_key.size());
  return out;
}

}  // namespace

// The marker has to start at the first byte; after a leading blank or line feed the data counts as
// unarmoured.
bool IsArmored(std::string_view data) { return data.size() > 33 && data.starts_with(kBegin); }

Result<std::string> Dearmor(std::string_view data) {
  if (!data.starts_with(kBegin)) return Fail(Error("armor: invalid header line"));
  std::size_t at = kBegin.size();
  auto eol = [&]() {
    if (data.substr(at).starts_with("\r\n")) {
      at += 2;
      return true;
    }
    if (data.substr(at).starts_with("\n")) {
      at += 1;
      return true;
    }
    return false;
  };
  if (!eol()) return Fail(Error("armor: invalid header line"));
  std::string b64;
  bool short_seen = false;
  while (true) {
    // Reached when the data runs out before the end line. The end line itself may lack a line
    // feed, since the last line is taken up to the end of the data.
    if (at >= data.size()) return Fail(Error("armor: unexpected EOF"));
    auto lf = data.find('\n', at);
    std::string_view line = data.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? data.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == kEnd) break;
    // Only the last base64 line may be shorter than 64 columns, and an empty line counts as short.
    // After one, the end line is all that may follow.
    if (short_seen || line.size() > kColumns) return Fail(Error("armor: invalid line length"));
    if (line.size() < kColumns) short_seen = true;
    b64 += line;
  }
  for (char c : data.substr(at)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return Fail(Error("armor: trailing data after armored file"));
    }
  }
  // Padded standard base64.
  if (b64.size() % 4 != 0) return Fail(Error("armor: invalid base64 padding"));
  std::size_t pad = 0;
  while (pad < 2 && !b64.empty() && b64[b64.size() - 1 - pad] == '=') ++pad;
  auto raw = detail::DecodeRaw(std::string_view(b64).substr(0, b64.size() - pad));
  if (!raw) return Fail(Error("armor: invalid base64"));
  // For "YQ==" the one decoded byte encodes to two letters, and two more for the padding make the
  // four that were read.
  if (detail::EncodeRaw(*raw).size() + pad != b64.size()) return Fail(Error("armor: invalid base64 padding"));
  return std::move(*raw);
}

Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities) {
  if (identities.empty()) return Fail(Error("no identities specified"));
  try {
    auto header = ParseHeader(file);
    if (!header) return Fail(std::move(header.error()));
    std::optional<FileKey> key;
    for (const IdentityPtr& id : identities) {
      auto r = id->Unwrap(header->stanzas);
      // An error stops the search, so later identities are not tried; only an empty optional moves
      // on to the next one.
      if (!r) return Fail(std::move(r.error()));
      if (*r) {
        key = **r;
        break;
      }
    }
    if (!key) return Fail(Error("no identity matched any of the recipients"));
    detail::Key32 mac_key = detail::HKDF(detail::AsText(key->data(), key->size()), "", "header");
    const detail::Key32 mac = detail::HMACSHA256(mac_key, header->macced);
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
    // ParseHeader has already made sure that the stored MAC is 32 bytes, the size of the computed
    // one.
    if (!detail::ConstantTimeEqual(detail::AsText(mac.data(), mac.size()), header->mac)) {
      OPENSSL_cleanse(key->data(), key->size());
      return Fail(Error("bad header MAC"));
    }
    auto plain = DecryptPayload(*key, file.substr(header->size));
    OPENSSL_cleanse(key->data(), key->size());
    return plain;
  } catch (const std::exception& e) {
    return Failf("age decryption failed: {}", e.what());
  }
}

Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& keys) {
  if (!IsArmored(data)) return std::string(data);
  std::vector<IdentityPtr> identities;
  for (const std::string& key : keys) {
    auto ids = ParseIdentities(key);
    // One bad key text fails the whole call, even if another key would open the file. Keys are
    // parsed before the armour, so their errors come first.
    if (!ids) return Fail(std::move(ids.error()));
    identities.insert(identities.end(), ids->begin(), ids->end());
  }
  auto file = Dearmor(data);
  if (!file) return Fail(std::move(file.error()));
  return Decrypt(*file, identities);
}

}  // namespace zelk::age
