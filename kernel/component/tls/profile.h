// ClientHello profiles and the fingerprint table: `client-fingerprint` names a browser, and
// GetFingerprint turns the name into the profile whose ClientHello a TLS connection sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/component/tls/hello_layout.h"

namespace zelk::tlsclient {

// Probabilities the randomized ClientHello draws its choices with.
struct RandomWeights {
  double UseGrease = 0.5;
  double TLSVersMaxTLS13 = 1.0;    // else TLS 1.2 is the highest version offered
  double FirstKeyShareP256 = 0.0;  // P-256 as the first key share (else X25519)
  double OfferX25519MLKEM768 = 0.4;
  double SecondKeyShareP256 = 0.3;
  double AppendALPN = 0.7;
  double ALPNHTTP11Only = 0.2;
  double SessionTicket = 0.6;
  double StatusRequest = 0.6;
  double SCT = 0.4;
  double CertCompression = 0.5;
  double Padding = 0.5;
  double ShuffleTLS13Ciphers = 0.3;
  double DropTLS12Cipher = 0.3;  // per TLS 1.2 suite of the pool
};

// The library's weights with the two the kernel fixes: always TLS 1.3, never P-256 first
// (the REALITY key must come from an X25519 share).
RandomWeights DefaultRandomWeights();

inline constexpr std::string_view kRandomizedClient = "Randomized";

struct Profile {
  std::string Client;  // also the User-Agent of the REALITY fallback visit
  std::string Version;
  std::optional<uint64_t> Seed;          // the randomized profile only
  std::optional<RandomWeights> Weights;  // the randomized profile only

  bool Empty() const { return Client.empty() && Version.empty() && !Seed; }
};

// (profile, found): the empty profile and false for "", "none" and unknown names.
std::pair<Profile, bool> GetFingerprint(std::string_view name);

// The layout a profile sends: a table entry, or for the randomized profile the layout drawn
// from its seed and weights (the same for every call with the same seed). Null when the
// profile names no known ClientHello.
std::shared_ptr<const HelloLayout> LayoutOf(const Profile& profile);

// The randomized layout of a seed.
HelloLayout RandomizedLayout(uint64_t seed, const RandomWeights& weights);

// Fingerprint names with their profiles, as the table holds them ("random" excluded).
std::span<const std::pair<std::string_view, Profile>> FingerprintTable();

}  // namespace zelk::tlsclient
