/*
 * Recognises the form in which a subscription document arrived and gives back the configuration
 * text inside. decryptConfigBytes checks the encoding, passes the text to decryptConfig and then
 * filters what comes back. decryptConfig returns plain YAML at once; otherwise it tries the
 * envelope, the sealed Base64 and the scrambled Base64 in turn and takes the first result that is
 * a configuration. Failures inside an attempt show up as an empty optional and lead to the next
 * attempt, not to an error.
 */
#include "app/configcrypt/config_reader.h"

#include <charconv>
#include <chrono>

#include "app/common/utils/text.h"
#include "app/common/utils/utf8.h"
#include "app/configcrypt/config_keys.h"
#include "app/configcrypt/config_writer.h"

namespace zelk::app {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "SN2." + expiry + "." + payload, opened under the user's envelope key while not expired.
std::optional<std::string> OpenEnvelope(std::string_view text, const std::optional<std::string>& userId,
                                        const ConfigCryptKeys& keys, int64_t now) {
  if (!text.starts_with("SN2.") || !userId) return std::nullopt;
  // The key depends on each byte of the id, so blanks around it are removed before it is used: "
  // user-7 " opens what was sealed for "user-7".
  std::string id = ui::Trim(*userId);
  if (id.empty()) return std::nullopt;
  // The search starts behind the dot that belongs to the prefix.
  size_t second = text.find('.', 4);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view expiry = text.substr(4, second - 4);
  int64_t until = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), until);
  // The number must fill the whole field: for "12x" parsing stops at the x and the envelope is
  // refused. An expiry equal to now still passes.
  if (expiry.empty() || ec != std::errc() || end != expiry.data() + expiry.size() || until < now) return std::nullopt;
  return OpenSealedBase64(text.substr(second + 1), keys.EnvelopeKey(id));
}

// The scrambled alphabet mapped back to the standard one, then Base64 of UTF-8.
std::optional<std::string> Unscramble(std::string_view text, const std::string& alphabet) {
  // A key file without an alphabet leaves it empty, which switches this form off.
  if (alphabet.size() != kStdAlphabet.size()) return std::nullopt;
  char map[256];
  // Starts as the identity, so characters outside the alphabet, such as the = padding, pass
  // through unchanged.
  for (int c = 0; c < 256; ++c) map[c] = static_cast<char>(c);
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<uint8_t>(alphabet[i])] = kStdAlphabet[i];
  std::string standard(text);
  for (char& c : standard) c = map[static_cast<uint8_t>(c)];
  auto plain = ui::Base64Decode(standard);
  // Base64 has no integrity check, so a foreign text may decode to arbitrary bytes; those that are
  // not UTF-8 are dropped here.
  if (!plain || !ui::IsValidUtf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

std::optional<std::string> OpenSealedBase64(std::string_view text, const ui::Key32& key) {
  auto sealed = ui::Base64Decode(text);
  // A 12-byte nonce and a 16-byte tag make 28 bytes, even around an empty text.
  if (!sealed || sealed->size() < 28) return std::nullopt;
  auto plain = ui::AesGcmOpen(key, *sealed);
  if (!plain) return std::nullopt;
  return ui::DecodeUtf8Lossy(*plain);
}

std::string decryptConfig(std::string_view text, const std::optional<std::string>& userId, int64_t nowSeconds) {
  // This comes before the keys are fetched, so plain YAML works without a key file.
  if (text.empty() || looksLikeYamlConfig(text)) return std::string(text);
  std::string trimmed = ui::Trim(text);
  // Trimming can bring a marker into the 512 characters that are examined. With 600 leading
  // newlines the first test fails, this one succeeds, and the trimmed text is returned.
  if (trimmed != text && looksLikeYamlConfig(trimmed)) return trimmed;
  auto keys = configCryptKeys();
  if (!keys) return std::string(text);
  // An attempt counts only when it gives a configuration other than its input.
  auto counts = [&](const std::optional<std::string>& r) { return r && isValidConfigText(*r) && *r != trimmed; };
  if (auto r = OpenEnvelope(trimmed, userId, **keys, nowSeconds); counts(r)) return std::move(*r);
  if (auto r = OpenSealedBase64(trimmed, (*keys)->preference); counts(r)) return std::move(*r);
  if (auto r = Unscramble(trimmed, (*keys)->alphabet); counts(r)) return std::move(*r);
  // Gives back the original text, with its surrounding blanks, not the trimmed copy.
  return std::string(text);
}

std::string decryptConfigBytes(std::string_view bytes, const std::optional<std::string>& userId, int64_t nowSeconds) {
  if (bytes.empty() || !ui::IsValidUtf8(bytes)) return {};
  std::string decoded = decryptConfig(bytes, userId, nowSeconds);
  // An envelope that could not be opened comes back unchanged from decryptConfig and is stopped
  // here, as it is no configuration text.
  if (!isValidConfigText(decoded)) return {};
  // Unchanged means nothing was decoded: only a YAML document passes as it is.
  if (decoded == bytes && !looksLikeYamlConfig(decoded)) return {};
  return decoded;
}

std::string decryptConfigBytes(std::string_view bytes, const std::optional<std::string>& userId) {
  return decryptConfigBytes(bytes, userId, NowSeconds());
}

}  // namespace zelk::app
