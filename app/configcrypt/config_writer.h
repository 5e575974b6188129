// The writer of kernel configuration documents at rest (config.yaml, the profiles' documents):
// the YAML sealed with AES-256-GCM under the disk key, as standard Base64 text, covered by a
// repeating 32-byte XOR key stream. The core's reader (core/configcrypt) opens it; the UI never
// reads it back. An envelope or a text that is no configuration is refused and never written.
#pragma once

#include <string>
#include <string_view>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

// At least 10 characters and a YAML marker in the first 512 characters.
bool looksLikeYamlConfig(std::string_view text);
// Not empty, and YAML-like, or another configuration marker in the head, or a bracketed
// JSON object or list.
bool isValidConfigText(std::string_view text);

// The refusals: "refuse to persist SN2 wire ciphertext as local config" and "refuse to
// persist non-YAML payload as local config" (state errors). The second also covers texts
// the core's reader would not accept back (fewer than 90 % plain ASCII in the head).
ui::Result<void> assertSafePlainYamlForDisk(std::string_view text);

// Base64 of nonce || AES-256-GCM(text) || tag under the disk key; empty for empty.
ui::Result<std::string> encryptConfig(std::string_view text);

// Writes the at-rest form through a temporary file, flushed and renamed over the path, so a
// failed write never leaves a damaged document. A blank text writes nothing.
ui::Result<void> WriteEncryptedConfigFileSync(const std::string& path, std::string_view text);
// The same on a worker thread.
ui::Future<ui::Result<void>> writeEncryptedConfigFile(std::string path, std::string text);

}  // namespace zelk::app
