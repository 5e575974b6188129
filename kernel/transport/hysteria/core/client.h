// The Hysteria (version 1) client: one QUIC connection per client, shared by every TCP stream
// and UDP session, made on the first dial and made again once it ended. A new connection opens
// its control stream with the client hello; the server hello accepts it (Brutal then sends at
// the rate the server takes from us) or refuses it ("auth error: %s"). Every further stream
// starts with a request and its response; UDP sessions get a session id from theirs and carry
// their datagrams as UDP messages, fragmented when a message does not fit one datagram. The
// packet connection under QUIC is plain UDP, UDP over a hopping port, the wechat-video
// disguise or fake TCP (faketcp/conn.h), each optionally obfuscated with XPlus. The connection lives on a strand of the
// client's; dials come from any strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/hysteria/core/protocol.h"
#include "kernel/transport/hysteria/obfs/xplus.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::hysteria {

inline constexpr auto kControlStreamTimeout = std::chrono::seconds(10);
inline constexpr size_t kUDPQueueSize = 1024;

struct ClientConfig {
  std::string server;               // "host:port"
  std::string protocol = "udp";     // "udp", "wechat-video" or "faketcp"
  std::vector<uint16_t> hop_ports;  // the server's ports for "udp"; empty: no hopping
  std::chrono::seconds hop_interval{10};
  uint64_t send_bps = 0, recv_bps = 0;  // announced in the hello
  Bytes auth;
  std::optional<XPlus> obfs;
  // TCP dials return once the request is sent; the response is read by the first Read, which
  // fails with "connection rejected: %s" for a refusal.
  bool fast_open = false;
  std::shared_ptr<api::Dialer> packet_dialer;
  std::function<netio::Task<Result<tuic::common::DialedQuic>>(Context, std::string address,
                                                              std::shared_ptr<api::Dialer> packet_dialer)>
      dial_quic;
};

// "unsupported protocol: %s" for a protocol name other than "udp", "", "wechat-video" and
// "faketcp".
Result<void> CheckProtocol(const std::string& protocol);

class ClientState;

class Client {
 public:
  // The protocol check, or a missing dial function.
  static Result<std::shared_ptr<Client>> New(ClientConfig config);
  ~Client();

  // A stream to host:port once the server accepted it ("connection rejected: %s").
  netio::Task<Result<netio::ConnPtr>> DialTCP(Context ctx, std::string host, uint16_t port);
  // A UDP session: WriteTo sends to any address, ReadFrom yields replies with their source.
  netio::Task<Result<netio::PacketConnPtr>> DialUDP(Context ctx);
  // Ends the connection (application error 0); later dials fail with "closed".
  Result<void> Close();

  explicit Client(std::shared_ptr<ClientState> state);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace zelk::hysteria
