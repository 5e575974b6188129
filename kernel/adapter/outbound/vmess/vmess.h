// The VMess outbound: the VMess request over the shared stream layers (over mKCP, whose
// stream gets the TLS layer like TCP, and over mekya, whose HTTP connections get it), and UDP
// as XUDP, the packet-address encoding or plain UDP to one destination. With TLSMirror the
// TLS layer is a TLSMirror client, whose enrollment checks travel through this outbound too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/adapter/outbound/v2stream/adapter.h"
#include "kernel/transport/mekya/client.h"
#include "kernel/transport/mkcp/config.h"
#include "kernel/transport/vmess/codec/client.h"

namespace zelk::outbound {

struct MKCPOptions {
  uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0, ReadBuffer = 0;
  std::string Seed, Header;

  static constexpr std::string_view kTypeName = "MKCPOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("mtu", &MKCPOptions::MTU, structure::kOmitEmpty),
                        structure::Field("tti", &MKCPOptions::TTI, structure::kOmitEmpty),
                        structure::Field("uplink-capacity", &MKCPOptions::UplinkCapacity, structure::kOmitEmpty),
                        structure::Field("downlink-capacity", &MKCPOptions::DownlinkCapacity, structure::kOmitEmpty),
                        structure::Field("congestion", &MKCPOptions::Congestion, structure::kOmitEmpty),
                        structure::Field("write-buffer", &MKCPOptions::WriteBuffer, structure::kOmitEmpty),
                        structure::Field("read-buffer", &MKCPOptions::ReadBuffer, structure::kOmitEmpty),
                        structure::Field("seed", &MKCPOptions::Seed, structure::kOmitEmpty),
                        structure::Field("header", &MKCPOptions::Header, structure::kOmitEmpty));

  // The transport's configuration: the nine values as they are (zero means its default).
  mkcp::Config Build() const {
    return mkcp::Config{MTU, TTI, UplinkCapacity, DownlinkCapacity, Congestion, WriteBuffer, ReadBuffer, Seed, Header};
  }
};

struct MekyaOptions {
  std::string URL;
  int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
      MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
  MKCPOptions KCP;

  static constexpr std::string_view kTypeName = "MekyaOptions";
  static constexpr auto kFields = structure::Fields(
      structure::Field("url", &MekyaOptions::URL, structure::kOmitEmpty),
      structure::Field("h2-pool-size", &MekyaOptions::H2PoolSize, structure::kOmitEmpty),
      structure::Field("max-write-delay", &MekyaOptions::MaxWriteDelay, structure::kOmitEmpty),
      structure::Field("max-request-size", &MekyaOptions::MaxRequestSize, structure::kOmitEmpty),
      structure::Field("polling-interval-initial", &MekyaOptions::PollingIntervalInitial, structure::kOmitEmpty),
      structure::Field("max-write-size", &MekyaOptions::MaxWriteSize, structure::kOmitEmpty),
      structure::Field("max-write-duration-ms", &MekyaOptions::MaxWriteDurationMs, structure::kOmitEmpty),
      structure::Field("max-simultaneous-write-connection", &MekyaOptions::MaxSimultaneousWriteConnection,
                       structure::kOmitEmpty),
      structure::Field("packet-writing-buffer", &MekyaOptions::PacketWritingBuffer, structure::kOmitEmpty),
      structure::Field("kcp", &MekyaOptions::KCP, structure::kOmitEmpty));

  // The transport's configuration: the values as they are.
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
};

struct VmessOption : v2stream::TLSStreamOption {
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string PacketEncoding;
  bool XUDP = false;
  bool PacketAddr = false;
  TLSMirrorOptions TLSMirrorOpts;
  MKCPOptions MKCPOpts;
  MekyaOptions MekyaOpts;

  static constexpr std::string_view kTypeName = "VmessOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<v2stream::TLSStreamOption>(), structure::Field("uuid", &VmessOption::UUID),
      structure::Field("alterId", &VmessOption::AlterID), structure::Field("cipher", &VmessOption::Cipher),
      structure::Field("global-padding", &VmessOption::GlobalPadding, structure::kOmitEmpty),
      structure::Field("authenticated-length", &VmessOption::AuthenticatedLength, structure::kOmitEmpty),
      structure::Field("packet-encoding", &VmessOption::PacketEncoding, structure::kOmitEmpty),
      structure::Field("xudp", &VmessOption::XUDP, structure::kOmitEmpty),
      structure::Field("packet-addr", &VmessOption::PacketAddr, structure::kOmitEmpty),
      structure::Field("tlsmirror-opts", &VmessOption::TLSMirrorOpts, structure::kOmitEmpty),
      structure::Field("mkcp-opts", &VmessOption::MKCPOpts, structure::kOmitEmpty),
      structure::Field("mekya-opts", &VmessOption::MekyaOpts, structure::kOmitEmpty));
};

class Vmess final : public v2stream::StreamAdapter {
 public:
  Vmess(BaseOption base, VmessOption option);

  // The option as amended by the constructor (the UDP mode after "packet-encoding").
  const VmessOption& Option() const { return option_; }
  const vmess::codec::Client& Client() const { return *client_; }
  // Null unless the network is "mekya".
  const mekya::Client* MekyaClient() const { return mekya_client_.get(); }
  // The layers' clients, then the mekya client, then the TLSMirror twins; their errors joined.
  Result<void> Close() override;

  // The copy of this outbound whose TLSMirror dials carry these marks (the enrollment check's
  // control dial), made on first use and kept until Close.
  Result<std::shared_ptr<Vmess>> TLSMirrorTwin(const tlsmirror::DialMarks& marks);

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
  static Result<std::shared_ptr<Vmess>> Make(VmessOption option, tlsmirror::DialMarks marks);
  Result<void> Init();
  // "mekya": ALPN "h2", "http/1.1" unless given, the URL of the server unless given, and the
  // client whose connections are TCP to the server in this adapter's TLS layer.
  Result<void> InitMekya();

  // "mkcp" and "kcp": a UDP socket to the server and an mKCP conversation over it; "mekya": a
  // stream of the mekya client.
  netio::Task<Result<netio::ConnPtr>> dialContext(Context ctx) override;
  netio::Task<Result<netio::ConnPtr>> streamConnContext(Context ctx, netio::ConnPtr conn,
                                                        api::MetadataPtr metadata) override;
  Result<netio::PacketConnPtr> NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) override;
  // No binding while the stream still awaits its early handshake.
  bool BindContext(const netio::ConnPtr& conn) const override;

  VmessOption option_;
  std::shared_ptr<const vmess::codec::Client> client_;
  std::optional<mkcp::Config> kcp_;  // networks "mkcp" and "kcp"
  std::unique_ptr<mekya::Client> mekya_client_;
  tlsmirror::DialMarks marks_;
  tlsmirror::EnrollmentDialerPtr enrollment_dialer_;  // dials through this adapter
  std::mutex twins_mu_;
  std::map<tlsmirror::DialMarks, std::shared_ptr<Vmess>> twins_;
};

// The fallback packet adapter over a stream to one UDP destination. Writes are serialised by
// the thread-safe wrapper every packet connection of this adapter gets.
class VmessPacketConn final : public vmess::codec::StreamPacketConn {
 public:
  VmessPacketConn(netio::ConnPtr conn, netio::Addr raddr)
      : StreamPacketConn(std::move(conn)), r_addr_(std::move(raddr)) {}
  // Refuses every other destination with "udp packet dropped due to mismatched remote address".
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  netio::Addr r_addr_;
};

// Errors: the codec's ("vmess: unsupported security type: <name>"), the security options',
// the mutual exclusion of the modes, "%s requires TLS", "%s only supports TCP transports",
// the mekya client's (its URL errors).
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace zelk::outbound
