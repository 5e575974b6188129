// The fixed ASCII texts of the key schedule and of the enrollment control host. Client and
// server must use the same ones; changing any of them makes every peer of an older build a
// stranger.
#pragma once

#include <string_view>

namespace zelk::tlsmirror {

inline constexpr std::string_view kRecordKeyLabel = "zelk tlsmirror v1: AES-128-GCM keys of hidden records";
inline constexpr std::string_view kNonceMaskLabel = "zelk tlsmirror v1: nonce masks of the hidden records";
inline constexpr std::string_view kWatermarkKeyLabel =
    "zelk tlsmirror v1: XChaCha20 keys of the sequence watermarks of a record";
inline constexpr std::string_view kWatermarkNonceLabel =
    "zelk tlsmirror v1: XChaCha20 nonce of the sequence watermark per record";
inline constexpr std::string_view kSecondaryKeyLabel = "zelk tlsmirror v1: secondary keys of the primary key";
inline constexpr std::string_view kServerIdentifierInfo =
    "zelk tlsmirror v1: identifier of the enrollment server of a primary";
// Takes the place of a direction label in the derivation of an enrollment key.
inline constexpr std::string_view kEnrollmentLabel = "zelk tlsmirror v1: enrollment keys of one carrier";
inline constexpr std::string_view kClientToServer = "c->s";
inline constexpr std::string_view kServerToClient = "s->c";
// A dot, a fixed label and a reserved domain that never resolves (RFC 6761 ".invalid").
inline constexpr std::string_view kControlHostSuffix = ".enrollment-control.zelk-mirror.invalid";

static_assert(kRecordKeyLabel.size() == 53);
static_assert(kNonceMaskLabel.size() == 52);
static_assert(kWatermarkKeyLabel.size() == 72);
static_assert(kWatermarkNonceLabel.size() == 71);
static_assert(kSecondaryKeyLabel.size() == 52);
static_assert(kServerIdentifierInfo.size() == 67);
static_assert(kEnrollmentLabel.size() == 49);
static_assert(kClientToServer.size() == 4 && kServerToClient.size() == 4 && kClientToServer != kServerToClient);
static_assert(kControlHostSuffix.size() == 39);

}  // namespace zelk::tlsmirror
