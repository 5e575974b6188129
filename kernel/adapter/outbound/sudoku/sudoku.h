// Proxies of type "sudoku": the client of the kernel's own Sudoku protocol. Each connection is
// a TCP connection to the server (behind the legacy HTTP disguise header unless it is off, or
// inside the HTTP tunnel in its stream, poll, auto or ws mode), a
// handshake that sets up the grid encoding and the AEAD records from the shared key, then one
// target per connection or a UDP-over-TCP session.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/sudoku/config.h"
#include "kernel/transport/sudoku/multiplex.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"

namespace zelk::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;

  static constexpr std::string_view kTypeName = "SudokuHTTPMaskOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("disable", &SudokuHTTPMaskOptions::Disable, structure::kOmitEmpty),
                        structure::Field("mode", &SudokuHTTPMaskOptions::Mode, structure::kOmitEmpty),
                        structure::Field("tls", &SudokuHTTPMaskOptions::TLS, structure::kOmitEmpty),
                        structure::Field("host", &SudokuHTTPMaskOptions::Host, structure::kOmitEmpty),
                        structure::Field("path-root", &SudokuHTTPMaskOptions::PathRoot, structure::kOmitEmpty),
                        structure::Field("multiplex", &SudokuHTTPMaskOptions::Multiplex, structure::kOmitEmpty));
};

struct SudokuOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;

  static constexpr std::string_view kTypeName = "SudokuOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &SudokuOption::Name),
      structure::Field("server", &SudokuOption::Server), structure::Field("port", &SudokuOption::Port),
      structure::Field("key", &SudokuOption::Key),
      structure::Field("aead-method", &SudokuOption::AEADMethod, structure::kOmitEmpty),
      structure::Field("padding-min", &SudokuOption::PaddingMin, structure::kOmitEmpty),
      structure::Field("padding-max", &SudokuOption::PaddingMax, structure::kOmitEmpty),
      structure::Field("table-type", &SudokuOption::TableType, structure::kOmitEmpty),
      structure::Field("enable-pure-downlink", &SudokuOption::EnablePureDownlink, structure::kOmitEmpty),
      structure::Field("http-mask", &SudokuOption::HTTPMask, structure::kOmitEmpty),
      structure::Field("http-mask-mode", &SudokuOption::HTTPMaskMode, structure::kOmitEmpty),
      structure::Field("http-mask-tls", &SudokuOption::HTTPMaskTLS, structure::kOmitEmpty),
      structure::Field("http-mask-host", &SudokuOption::HTTPMaskHost, structure::kOmitEmpty),
      structure::Field("path-root", &SudokuOption::PathRoot, structure::kOmitEmpty),
      structure::Field("multiplex", &SudokuOption::Multiplex, structure::kOmitEmpty),
      structure::Field("http-mask-multiplex", &SudokuOption::HTTPMaskMultiplex, structure::kOmitEmpty),
      structure::Field("httpmask", &SudokuOption::HTTPMaskOptions, structure::kOmitEmpty),
      structure::Field("custom-table", &SudokuOption::CustomTable, structure::kOmitEmpty),
      structure::Field("custom-tables", &SudokuOption::CustomTables, structure::kOmitEmpty));
};

// The shared tunnel client of one node (multiplex "auto" with the session modes), replaced
// when the node's address, TLS or host changes and dropped after a failed dial.
class SudokuTunnelClients {
 public:
  Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> Get(const sudoku::ProtocolConfig& cfg,
                                                              std::shared_ptr<api::Dialer> dialer);
  void Reset();

 private:
  std::mutex mu_;
  std::shared_ptr<sudoku::httpmask::TunnelClient> client_;
  std::string key_;
};

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  Result<void> Close() override;
  bool SupportUOT() const override { return true; }
  api::ProxyInfo ProxyInfo() const override;

  // The protocol configuration every dial starts from.
  const sudoku::ProtocolConfig& BaseConfig() const { return base_conf_; }
  // A copy of the base configuration for one destination, checked for a client.
  Result<sudoku::ProtocolConfig> buildConfig(const api::MetadataPtr& metadata) const;

 private:
  netio::Task<Result<netio::ConnPtr>> dialAndHandshake(Context ctx, sudoku::ProtocolConfig cfg);

  SudokuOption option_;
  sudoku::ProtocolConfig base_conf_;
  std::shared_ptr<sudoku::MultiplexDialer> mux_dialer_;  // multiplex "on" only
  std::shared_ptr<SudokuTunnelClients> tunnel_clients_ = std::make_shared<SudokuTunnelClients>();
};

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace zelk::outbound
