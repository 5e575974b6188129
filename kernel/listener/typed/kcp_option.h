// The carriers besides TCP: mKCP on UDP (`mkcp-config`) and mekya, mKCP carried in HTTP
// requests (`mekya-config`), of the typed VMess inbound; kcptun (`kcp-tun`) of the typed
// Shadowsocks inbound. Zero numbers take the transport's defaults.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/common/structure/decoder.h"
#include "kernel/transport/kcptun/config.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mkcp/config.h"

namespace zelk::listener::typed {

// The mKCP settings, used in two places: as the inbound's own `mkcp-config` and nested under `kcp`
// in MekyaOption.
struct MKCPOption {
  bool Enable = false;  // not read inside mekya
  uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0, ReadBuffer = 0;
  std::string Seed, Header;

  // Hands the values over by position, so their order must follow mkcp::Config. Swapping two of
  // the neighbouring uint32_t values would still compile and silently exchange their meaning.
  // Enable is not passed on; whoever calls Build has to look at it first.
  mkcp::Config Build() const {
    return mkcp::Config{MTU, TTI, UplinkCapacity, DownlinkCapacity, Congestion, WriteBuffer, ReadBuffer, Seed, Header};
  }

  using S = MKCPOption;
  static constexpr std::string_view kTypeName = "MKCPConfig";
  // Ties each configuration key to its member. A new setting needs an entry here and a place in
  // Build: without the entry the document cannot set it, and without the place the transport does
  // not see it.
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &S::Enable, structure::kOmitEmpty),
      structure::Field("mtu", &S::MTU, structure::kOmitEmpty), structure::Field("tti", &S::TTI, structure::kOmitEmpty),
      structure::Field("uplink-capacity", &S::UplinkCapacity, structure::kOmitEmpty),
      structure::Field("downlink-capacity", &S::DownlinkCapacity, structure::kOmitEmpty),
      structure::Field("congestion", &S::Congestion, structure::kOmitEmpty),
      structure::Field("write-buffer", &S::WriteBuffer, structure::kOmitEmpty),
      structure::Field("read-buffer", &S::ReadBuffer, structure::kOmitEmpty),
      structure::Field("seed", &S::Seed, structure::kOmitEmpty),
      structure::Field("header", &S::Header, structure::kOmitEmpty));
  // Compares all members, so a new one takes part without a change here, and switching Enable
  // alone makes two records differ.
  friend bool operator==(const MKCPOption&, const MKCPOption&) = default;
};

// The mekya settings: the HTTP side in its own members and the mKCP carried inside it in KCP.
struct MekyaOption {
  bool Enable = false;
  std::string URL;
  // These are signed, unlike the mKCP numbers, and Build copies them without a range check, so a
  // negative value reaches the transport as it was written.
  int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
      MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
  // Its Enable has no effect on the result, since MKCPOption::Build leaves it out; the outer
  // Enable is the switch that belongs to this record.
  MKCPOption KCP;

  // Builds the inner mKCP config first because it is the first member by position. The eight
  // integers after the URL share one type, so the compiler cannot notice two of them in the wrong
  // order.
  mekya::Config Build() const {
    return mekya::Config{KCP.Build(),
                         URL,
                         H2PoolSize,
                         MaxWriteDelay,
                         MaxRequestSize,
                         PollingIntervalInitial,
                         MaxWriteSize,
                         MaxWriteDurationMs,
                         MaxSimultaneousWriteConnection,
                         PacketWritingBuffer};
  }

  using S = MekyaOption;
  static constexpr std::string_view kTypeName = "MekyaConfig";
  // The last entry is a record with its own kFields, so the mKCP keys sit one level deeper, for
  // example `mtu` below `kcp`.
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &S::Enable, structure::kOmitEmpty),
      structure::Field("url", &S::URL, structure::kOmitEmpty),
      structure::Field("h2-pool-size", &S::H2PoolSize, structure::kOmitEmpty),
      structure::Field("max-write-delay", &S::MaxWriteDelay, structure::kOmitEmpty),
      structure::Field("max-request-size", &S::MaxRequestSize, structure::kOmitEmpty),
      structure::Field("polling-interval-initial", &S::PollingIntervalInitial, structure::kOmitEmpty),
      structure::Field("max-write-size", &S::MaxWriteSize, structure::kOmitEmpty),
      structure::Field("max-write-duration-ms", &S::MaxWriteDurationMs, structure::kOmitEmpty),
      structure::Field("max-simultaneous-write-connection", &S::MaxSimultaneousWriteConnection, structure::kOmitEmpty),
      structure::Field("packet-writing-buffer", &S::PacketWritingBuffer, structure::kOmitEmpty),
      structure::Field("kcp", &S::KCP, structure::kOmitEmpty));
  // The comparison reaches into KCP, including its Enable. Two records that differ just there are
  // unequal although Build gives the same config for both.
  friend bool operator==(const MekyaOption&, const MekyaOption&) = default;
};

// The kcptun settings. The keys are written without hyphens, such as `autoexpire` and `sndwnd`,
// unlike the hyphenated keys of the two records above.
struct KcpTunOption {
  bool Enable = false;
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  // AckNodelay and the integer NoDelay below are separate settings with similar keys, `acknodelay`
  // and `nodelay`.
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NC = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;

  // Passes 25 values by position: three strings, ten integers from Conn to DSCP, two flags, then
  // ten integers from NoDelay to KeepAlive. Within a run of one type a swap compiles unnoticed, so
  // keep the order in step with kcptun::Config when adding a member. As in the other records,
  // Enable is left for the caller to check.
  kcptun::Config Build() const {
    return kcptun::Config{Key,    Crypt,     Mode,        Conn,    AutoExpire, ScavengeTTL, MTU,      RateLimit, SndWnd,
                          RcvWnd, DataShard, ParityShard, DSCP,    NoComp,     AckNodelay,  NoDelay,  Interval,  Resend,
                          NC,     SockBuf,   SmuxVer,     SmuxBuf, FrameSize,  StreamBuf,   KeepAlive};
  }

  using S = KcpTunOption;
  static constexpr std::string_view kTypeName = "KcpTun";
  // Here `enable` is listed without kOmitEmpty, unlike in the two records above.
  static constexpr auto kFields =
      structure::Fields(structure::Field("enable", &S::Enable), structure::Field("key", &S::Key, structure::kOmitEmpty),
                        structure::Field("crypt", &S::Crypt, structure::kOmitEmpty),
                        structure::Field("mode", &S::Mode, structure::kOmitEmpty),
                        structure::Field("conn", &S::Conn, structure::kOmitEmpty),
                        structure::Field("autoexpire", &S::AutoExpire, structure::kOmitEmpty),
                        structure::Field("scavengettl", &S::ScavengeTTL, structure::kOmitEmpty),
                        structure::Field("mtu", &S::MTU, structure::kOmitEmpty),
                        structure::Field("ratelimit", &S::RateLimit, structure::kOmitEmpty),
                        structure::Field("sndwnd", &S::SndWnd, structure::kOmitEmpty),
                        structure::Field("rcvwnd", &S::RcvWnd, structure::kOmitEmpty),
                        structure::Field("datashard", &S::DataShard, structure::kOmitEmpty),
                        structure::Field("parityshard", &S::ParityShard, structure::kOmitEmpty),
                        structure::Field("dscp", &S::DSCP, structure::kOmitEmpty),
                        structure::Field("nocomp", &S::NoComp, structure::kOmitEmpty),
                        structure::Field("acknodelay", &S::AckNodelay, structure::kOmitEmpty),
                        structure::Field("nodelay", &S::NoDelay, structure::kOmitEmpty),
                        structure::Field("interval", &S::Interval, structure::kOmitEmpty),
                        structure::Field("resend", &S::Resend, structure::kOmitEmpty),
                        structure::Field("nc", &S::NC, structure::kOmitEmpty),
                        structure::Field("sockbuf", &S::SockBuf, structure::kOmitEmpty),
                        structure::Field("smuxver", &S::SmuxVer, structure::kOmitEmpty),
                        structure::Field("smuxbuf", &S::SmuxBuf, structure::kOmitEmpty),
                        structure::Field("framesize", &S::FrameSize, structure::kOmitEmpty),
                        structure::Field("streambuf", &S::StreamBuf, structure::kOmitEmpty),
                        structure::Field("keepalive", &S::KeepAlive, structure::kOmitEmpty));
  // Covers Enable as well as the values given to Build, so a record that was merely switched on or
  // off compares as changed.
  friend bool operator==(const KcpTunOption&, const KcpTunOption&) = default;
};

}  // namespace zelk::listener::typed
