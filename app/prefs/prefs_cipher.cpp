/*
 * Turns a preference value into marked, printable ciphertext and back. A key that could not be
 * loaded is held as a failed result, so construction still succeeds and the error surfaces in the
 * call that needs the key.
 */
#include "app/prefs/prefs_cipher.h"

#include "app/common/utils/utf8.h"
#include "app/configcrypt/config_keys.h"

namespace zelk::app {

PrefsCipher& PrefsCipher::instance() {
  static PrefsCipher* cipher = new PrefsCipher(configEncryptionKey());
  return *cipher;
}

ui::Result<std::string> PrefsCipher::encrypt(std::string_view text) const {
  if (!key_) return ui::Fail(key_.error());
  auto sealed = ui::AesGcmSeal(*key_, text);
  if (!sealed) return ui::Fail(sealed.error());
  return std::string(kMarker) + ui::Base64Encode(*sealed, ui::Base64Alphabet::urlSafe);
}

ui::Result<std::string> PrefsCipher::decrypt(std::string_view text) const {
  // Checked before the key is, so an unmarked value still reads when the key failed to load.
  if (!text.starts_with(kMarker)) return std::string(text);
  auto blob = ui::Base64Decode(text.substr(kMarker.size()), ui::Base64Alphabet::urlSafe);
  if (!blob) return ui::Fail(blob.error());
  if (blob->size() < 13) return ui::Fail(ui::Error::Format("prefs cipher blob too short"));
  if (!key_) return ui::Fail(key_.error());
  auto plain = ui::AesGcmOpen(*key_, *blob);
  if (!plain) return ui::Fail(ui::Error::Format("prefs cipher authentication failed"));
  return ui::DecodeUtf8Lossy(*plain);
}

}  // namespace zelk::app
