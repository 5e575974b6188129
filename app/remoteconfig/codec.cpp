/*
 * Reads remote configuration that may arrive as plain JSON, as Base64 of JSON or as an AES-128-CBC
 * envelope, and writes that envelope. decodeOssRemotePayload tries the forms in this order: JSON,
 * envelope if there is a key, then Base64; a form is accepted only when it ends in JSON.
 * parseOssRemoteJson builds on it and yields objects only. EncodeOssEnvelope applies the layers
 * that TryDecryptEnvelope takes off: Base64, padding, encryption, Base64.
 */
#include "app/remoteconfig/codec.h"

#include <algorithm>

#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"
#include "app/common/utils/utf8.h"

namespace zelk::app {
namespace {

using ui::IsAsciiSpace;

// Lets Base64 that was wrapped over several lines decode.
std::string WithoutWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!IsAsciiSpace(c)) out.push_back(c);
  }
  return out;
}

bool LooksLikeJson(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  // Only an object or a list counts; a bare number such as 1234 is valid JSON but goes on to the
  // other decoders.
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  return ui::Json::accept(text);
}

// Standard Base64 with white space removed, as valid UTF-8; none otherwise.
std::optional<std::string> Base64Text(std::string_view text) {
  auto bytes = ui::Base64Decode(WithoutWhiteSpace(text));
  if (!bytes || !ui::IsValidUtf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The inner padding: n in 1..16 and the last n bytes all n.
std::optional<std::string> Pkcs7Unpad(std::string s) {
  if (s.empty()) return std::nullopt;
  auto n = static_cast<uint8_t>(s.back());
  // The size is checked before the end is stepped back by n, which keeps the range below inside
  // the text.
  if (n < 1 || n > 16 || s.size() < n) return std::nullopt;
  if (!std::all_of(s.end() - n, s.end(), [n](char c) { return static_cast<uint8_t>(c) == n; })) return std::nullopt;
  s.resize(s.size() - n);
  return s;
}

std::optional<std::string> TryDecryptEnvelope(std::string_view text, const EnvelopeKey& key) {
  auto cipher = ui::Base64Decode(WithoutWhiteSpace(text));
  // CBC works on whole 16-byte blocks, so any other length, or none at all, cannot be an envelope.
  if (!cipher || cipher->size() < 16 || cipher->size() % 16 != 0) return std::nullopt;
  auto plain = ui::Aes128CbcDecrypt(key.key, key.iv, *cipher);
  if (!plain) return std::nullopt;
  auto inner = Pkcs7Unpad(std::move(*plain));
  if (!inner || !ui::IsValidUtf8(*inner)) return std::nullopt;
  auto json = Base64Text(*inner);
  if (!json || !LooksLikeJson(*json)) return std::nullopt;
  return json;
}

}  // namespace

std::optional<EnvelopeKey> EnvelopeKey::FromTexts(std::string_view key, std::string_view iv) {
  // AES-128 takes a key and an IV of 16 bytes each; other lengths are refused, not padded or cut.
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  EnvelopeKey k;
  std::copy(key.begin(), key.end(), k.key.begin());
  std::copy(iv.begin(), iv.end(), k.iv.begin());
  return k;
}

std::string decodeOssRemotePayload(std::string_view text, const std::optional<EnvelopeKey>& key) {
  std::string trimmed = ui::Trim(text);
  if (trimmed.empty() || LooksLikeJson(trimmed)) return trimmed;
  if (key) {
    // A failed decryption is no error: the text may still be plain Base64, and if that fails too
    // it is returned trimmed but undecoded.
    if (auto json = TryDecryptEnvelope(trimmed, *key)) return std::move(*json);
  }
  if (auto json = Base64Text(trimmed); json && LooksLikeJson(*json)) return std::move(*json);
  return trimmed;
}

ui::Json normalizeStringKeyMap(const ui::Json& value) {
  // nlohmann objects already have text keys; what is left is copying nested values through.
  if (!value.is_object()) return ui::Json::object();
  return value;
}

std::optional<ui::Json> parseOssRemoteJson(const ui::Json& value, const std::optional<EnvelopeKey>& key) {
  if (value.is_object()) return normalizeStringKeyMap(value);
  std::string text =
      value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, ui::Json::error_handler_t::replace);
  ui::Json doc = ui::ParseJsonOrDiscarded(decodeOssRemotePayload(text, key));
  if (!doc.is_object()) return std::nullopt;
  return normalizeStringKeyMap(doc);
}

std::string EncodeOssEnvelope(std::string_view json, const EnvelopeKey& key) {
  std::string inner = ui::Base64Encode(json);
  // A full block is added when the length already fits, so there is padding to remove in every
  // case: 20 bytes get 12 more, 32 bytes get 16.
  auto pad = static_cast<char>(16 - inner.size() % 16);
  inner.append(static_cast<size_t>(pad), pad);
  return ui::Base64Encode(ui::Aes128CbcEncrypt(key.key, key.iv, inner));
}

}  // namespace zelk::app
