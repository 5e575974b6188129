// The Sudoku handshake carried in the HTTP tunnel's first exchange: the client's hello,
// obfuscated and sealed exactly as on the wire, travels in the upgrade request and the
// server's hello in its response, so the tunnel stream starts with the session keys. Also the
// two entries between the protocol and its tunnel: the client's dial and the server's triage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/transport/sudoku/config.h"
#include "kernel/transport/sudoku/kip.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"

namespace zelk::sudoku {

// What both early sides need of the configuration; PSK is the side's key seed.
struct EarlyCodecConfig {
  std::string PSK;
  std::string AEAD;
  bool EnablePureDownlink = true;
  int PaddingMin = 0, PaddingMax = 0;
};
EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string psk);

class EarlyClientState {
 public:
  static netio::Task<Result<std::shared_ptr<EarlyClientState>>> New(EarlyCodecConfig cfg, TablePtr table, uint32_t hint,
                                                                    bool hasHint, UserHash userHash, uint32_t features);
  const std::vector<std::byte>& RequestPayload() const { return request_payload_; }
  // Takes the server's hello: the session keys from here on.
  netio::Task<Result<void>> ProcessResponse(std::vector<std::byte> payload);
  bool Ready() const { return response_set_; }
  // The client's stack over the tunnel stream, under the session keys.
  Result<netio::ConnPtr> WrapConn(netio::ConnPtr conn) const;

 private:
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<std::byte> request_payload_;
  Nonce nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  DirectionalBases session_;
  bool response_set_ = false;
};

// The hooks for one tunnel dial: the client table picked as the ordinary handshake does.
netio::Task<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg);

struct EarlyServerState {
  std::vector<std::byte> ResponsePayload;
  std::string UserHash;
  EarlyCodecConfig cfg;
  TablePtr table;
  DirectionalBases session;
  Result<netio::ConnPtr> WrapConn(netio::ConnPtr conn) const;
};

using ReplayAllowFunc =
    std::function<bool(const std::string& user, const Nonce& nonce, std::chrono::system_clock::time_point now)>;

// Tries the tables in order; the first that decodes a fresh, unreplayed hello answers it.
netio::Task<Result<EarlyServerState>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayAllowFunc allow,
                                                                std::vector<TablePtr> tables,
                                                                std::vector<std::byte> payload);
std::shared_ptr<httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                                      std::vector<TablePtr> tables,
                                                                                      ReplayAllowFunc allow);

// True for the HTTP mask modes that run in the tunnel ("stream", "poll", "auto", "ws").
bool isHTTPMaskTunnelMode(std::string_view mode);

// One tunnel connection for the client configuration, handshaken: in the first exchange when
// the server answers it, else by upgrade inside the tunnel.
netio::Task<Result<netio::ConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddress,
                                                       const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                                       httpmask::UpgradeFunc upgrade);

// The inbound's entry: triage of each accepted connection before the server handshake.
class HTTPMaskTunnelServer {
 public:
  // Rejected requests get an error answer, or (passThrough) go to the inbound's fallback.
  HTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThrough);

  struct Wrapped {
    netio::ConnPtr conn;                // what the server handshake runs on
    std::optional<ProtocolConfig> cfg;  // the configuration it runs with
    bool handled = false;               // answered here: nothing more to do
    std::optional<Error> err;
  };
  netio::Task<Wrapped> WrapConn(netio::ConnPtr conn);
  bool HasTunnel() const { return ts_ != nullptr; }
  // Ends the tunnel's open sessions (the inbound's listener is closing).
  void Close() {
    if (ts_) ts_->Close();
  }

 private:
  std::optional<ProtocolConfig> cfg_;
  std::unique_ptr<httpmask::TunnelServer> ts_;
};

}  // namespace zelk::sudoku
