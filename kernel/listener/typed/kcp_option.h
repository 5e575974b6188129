// The carriers of the typed VMess inbound besides TCP: mKCP on UDP (`mkcp-config`) and mekya,
// mKCP carried in HTTP requests (`mekya-config`). Zero numbers take the transport's defaults.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/common/structure/decoder.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mkcp/config.h"

namespace zelk::listener::typed {

struct MKCPOption {
  bool Enable = false;  // not read inside mekya
  uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0, ReadBuffer = 0;
  std::string Seed, Header;

  mkcp::Config Build() const {
    return mkcp::Config{MTU, TTI, UplinkCapacity, DownlinkCapacity, Congestion, WriteBuffer, ReadBuffer, Seed, Header};
  }

  using S = MKCPOption;
  static constexpr std::string_view kTypeName = "MKCPConfig";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &S::Enable, structure::kOmitEmpty), structure::Field("mtu", &S::MTU, structure::kOmitEmpty),
      structure::Field("tti", &S::TTI, structure::kOmitEmpty),
      structure::Field("uplink-capacity", &S::UplinkCapacity, structure::kOmitEmpty),
      structure::Field("downlink-capacity", &S::DownlinkCapacity, structure::kOmitEmpty),
      structure::Field("congestion", &S::Congestion, structure::kOmitEmpty),
      structure::Field("write-buffer", &S::WriteBuffer, structure::kOmitEmpty),
      structure::Field("read-buffer", &S::ReadBuffer, structure::kOmitEmpty),
      structure::Field("seed", &S::Seed, structure::kOmitEmpty), structure::Field("header", &S::Header, structure::kOmitEmpty));
  friend bool operator==(const MKCPOption&, const MKCPOption&) = default;
};

struct MekyaOption {
  bool Enable = false;
  std::string URL;
  int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
      MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
  MKCPOption KCP;

  mekya::Config Build() const {
    return mekya::Config{KCP.Build(),          URL,        H2PoolSize,         MaxWriteDelay,
                         MaxRequestSize,       PollingIntervalInitial, MaxWriteSize, MaxWriteDurationMs,
                         MaxSimultaneousWriteConnection, PacketWritingBuffer};
  }

  using S = MekyaOption;
  static constexpr std::string_view kTypeName = "MekyaConfig";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &S::Enable, structure::kOmitEmpty), structure::Field("url", &S::URL, structure::kOmitEmpty),
      structure::Field("h2-pool-size", &S::H2PoolSize, structure::kOmitEmpty),
      structure::Field("max-write-delay", &S::MaxWriteDelay, structure::kOmitEmpty),
      structure::Field("max-request-size", &S::MaxRequestSize, structure::kOmitEmpty),
      structure::Field("polling-interval-initial", &S::PollingIntervalInitial, structure::kOmitEmpty),
      structure::Field("max-write-size", &S::MaxWriteSize, structure::kOmitEmpty),
      structure::Field("max-write-duration-ms", &S::MaxWriteDurationMs, structure::kOmitEmpty),
      structure::Field("max-simultaneous-write-connection", &S::MaxSimultaneousWriteConnection, structure::kOmitEmpty),
      structure::Field("packet-writing-buffer", &S::PacketWritingBuffer, structure::kOmitEmpty),
      structure::Field("kcp", &S::KCP, structure::kOmitEmpty));
  friend bool operator==(const MekyaOption&, const MekyaOption&) = default;
};

}  // namespace zelk::listener::typed
