/*
 * Decides whether a text is a configuration and writes accepted ones to disk in encrypted form.
 * Markers are looked for near the start of the text, and a second, stricter test mirrors what the
 * core will accept when it opens the file. WriteEncryptedConfigFileSync runs these checks, has
 * encryptConfig seal the text under the disk key and encode it, covers the result with the XOR key
 * and replaces the file as the last step, so a refusal leaves the old file alone. The asynchronous
 * variant runs the same function on a worker.
 */
#include "app/configcrypt/config_writer.h"

#include <span>

#include "app/common/file/file.h"
#include "app/common/utils/utf8.h"
#include "app/configcrypt/config_keys.h"

namespace zelk::app {
namespace {

constexpr std::string_view kYamlMarkers[] = {"proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:"};
constexpr std::string_view kOtherMarkers[] = {"socks-port:", "allow-lan:", "mode:"};
constexpr std::string_view kBlank = " \t\r\n\v\f";

// The first 512 characters (code points of the UTF-8 text).
std::string_view Head(std::string_view text) {
  size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // first byte of character 513, so the cut does not split a character.
    if ((static_cast<uint8_t>(text[i]) & 0xc0) != 0x80 && chars++ == 512) break;
  }
  return text.substr(0, i);
}

bool HasAny(std::string_view text, std::span<const std::string_view> markers) {
  for (auto m : markers) {
    // A plain substring search: "port:" is also found inside "socks-port:", and a marker need not
    // start a line.
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// What the core's reader accepts as the opened document: mostly plain ASCII in its first 512
// bytes, and a configuration marker anywhere or brackets at both ends of the untrimmed text.
bool CoreAcceptsDocument(std::string_view text) {
  if (text.empty() || !ui::IsValidUtf8(text)) return false;
  // This window is 512 bytes, not characters as in Head. It may end inside a character, which does
  // no harm because bytes above 0x7e are merely counted as not printable.
  std::string_view window = text.substr(0, 512);
  size_t printable = 0;
  for (char ch : window) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e)) ++printable;
  }
  // Integer percent: 73 printable bytes out of 253 give 28 and are refused. The window cannot be
  // empty here, as an empty text returned above.
  if (printable * 100 / window.size() < 90) return false;
  if (HasAny(text, kYamlMarkers) || HasAny(text, kOtherMarkers)) return true;
  return text.size() >= 2 &&
         ((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']'));
}

}  // namespace

bool looksLikeYamlConfig(std::string_view text) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<uint8_t>(c) & 0xc0) != 0x80;
  return chars >= 10 && HasAny(Head(text), kYamlMarkers);
}

bool isValidConfigText(std::string_view text) {
  if (text.empty()) return false;
  if (looksLikeYamlConfig(text) || HasAny(Head(text), kOtherMarkers)) return true;
  std::string_view t = Trim(text);
  return t.size() >= 2 && ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'));
}

ui::Result<void> assertSafePlainYamlForDisk(std::string_view text) {
  size_t b = text.find_first_not_of(kBlank);
  // Leading blanks are skipped so that an indented envelope is still recognised and gets its own
  // message.
  if (b != std::string_view::npos && text.substr(b).starts_with("SN2.")) {
    return ui::Fail(ui::Error::State("refuse to persist SN2 wire ciphertext as local config"));
  }
  // Neither test covers the other. " {}\n" passes the first, which trims, and fails the second,
  // which wants the brackets at the very ends. A marker that first appears after 512 characters
  // can pass the second but not the first.
  if (!isValidConfigText(text) || !CoreAcceptsDocument(text)) {
    return ui::Fail(ui::Error::State("refuse to persist non-YAML payload as local config"));
  }
  return {};
}

ui::Result<std::string> encryptConfig(std::string_view text) {
  if (text.empty()) return std::string();
  if (auto safe = assertSafePlainYamlForDisk(text); !safe) return ui::Fail(safe.error());
  auto keys = configCryptKeys();
  if (!keys) return ui::Fail(keys.error());
  auto sealed = ui::AesGcmSeal((*keys)->disk, text);
  if (!sealed) return ui::Fail(sealed.error());
  return ui::Base64Encode(*sealed);
}

ui::Result<void> WriteEncryptedConfigFileSync(const std::string& path, std::string_view text) {
  // A blank text is a success that leaves the file untouched. This must come before the check
  // below, which would refuse it.
  if (Trim(text).empty()) return {};
  if (auto safe = assertSafePlainYamlForDisk(text); !safe) return ui::Fail(safe.error());
  auto encoded = encryptConfig(text);
  if (!encoded) return ui::Fail(encoded.error());
  // No check is needed: encryptConfig has just succeeded with the same cached keys. The reference
  // points into them, not into the temporary result.
  const ui::Key32& x = (*configCryptKeys())->diskXor;
  std::string& bytes = *encoded;
  // The key restarts after its last byte, so with 32 bytes position 32 uses x[0] again. Applying
  // the same XOR a second time restores the Base64 text.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ x[i % x.size()]);
  return ui::ReplaceFileContent(path, bytes);
}

ui::Future<ui::Result<void>> writeEncryptedConfigFile(std::string path, std::string text) {
  // The worker owns both strings, so the caller's copies may be gone by the time it runs.
  return ui::OnWorker(
      [path = std::move(path), text = std::move(text)] { return WriteEncryptedConfigFileSync(path, text); });
}

}  // namespace zelk::app
