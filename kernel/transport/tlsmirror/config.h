// The TLSMirror settings shared by the client and the server side, and the carrier traffic
// script a client may run over its carrier. Plain values, passed by copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::tlsmirror {

// A delay: the base plus, with a non-zero multiplier, a uniform random part below it.
struct TimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;

  // Nanoseconds; the random part comes from the cryptographic source.
  Result<int64_t> Duration() const;
  friend bool operator==(const TimeSpec&, const TimeSpec&) = default;
};

struct TransportLayerPadding {
  bool Enabled = false;
  friend bool operator==(const TransportLayerPadding&, const TransportLayerPadding&) = default;
};

struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
  friend bool operator==(const ConnectionEnrolment&, const ConnectionEnrolment&) = default;
};

struct TrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
  friend bool operator==(const TrafficHeader&, const TrafficHeader&) = default;
};

struct TrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;  // a step index
  friend bool operator==(const TrafficTransferCandidate&, const TrafficTransferCandidate&) = default;
};

struct TrafficStep {
  std::string Name;  // not used by the runner
  std::string Host;  // host, optionally ":port"
  std::string Path;
  std::string Method;  // empty: GET
  std::vector<TrafficHeader> Headers;
  std::vector<TrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TimeSpec WaitTime;  // the least time the step takes
  bool H2DoNotWaitForDownloadFinish = false;
  friend bool operator==(const TrafficStep&, const TrafficStep&) = default;
};

struct TrafficGenerator {
  std::vector<TrafficStep> Steps;
  friend bool operator==(const TrafficGenerator&, const TrafficGenerator&) = default;
};

struct Config {
  std::string PrimaryKey;  // standard base64 of 32 bytes
  // Cipher suites whose TLS 1.2 records start with an 8-byte explicit nonce.
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  tlsmirror::TransportLayerPadding TransportLayerPadding;
  std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  // Client only.
  std::optional<TrafficGenerator> EmbeddedTrafficGenerator;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace zelk::tlsmirror
