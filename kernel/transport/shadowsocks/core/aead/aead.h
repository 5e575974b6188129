// The Shadowsocks AEAD methods beyond the common AES-GCM, AES-CCM and ChaCha ones: method
// objects (the AEAD stream and packet forms' Cipher) built from the master key. Each checks
// the key length ("key size error: need <n> bytes") and, for the AES-round based ones, that
// the processor has AES instructions.
#pragma once

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

Result<shadowaead::CipherPtr> Rabbit128Poly1305(std::span<const std::byte> psk);  // 16-byte key
Result<shadowaead::CipherPtr> AesGcmSiv(std::span<const std::byte> psk);          // 16 or 32
Result<shadowaead::CipherPtr> Aegis128L(std::span<const std::byte> psk);          // 16
Result<shadowaead::CipherPtr> Aegis256(std::span<const std::byte> psk);           // 32
Result<shadowaead::CipherPtr> Aez384(std::span<const std::byte> psk);             // 48
Result<shadowaead::CipherPtr> DeoxysII256(std::span<const std::byte> psk);        // 32
Result<shadowaead::CipherPtr> LeaGcm(std::span<const std::byte> psk);             // 16, 24 or 32
Result<shadowaead::CipherPtr> Ascon128(std::span<const std::byte> psk);           // 16
Result<shadowaead::CipherPtr> Ascon128a(std::span<const std::byte> psk);          // 16

}  // namespace zelk::shadowsocks::core::aead
