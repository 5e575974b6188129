// The client side of the HTTP tunnel that carries one Sudoku connection inside HTTP: the
// modes, the options of one dial, and the dial itself. The WebSocket mode is one upgrade of
// "/ws" below the path root; the handshake may ride in the upgrade ("ed" in the query, the
// answer in "X-Sudoku-Early"). The session modes ("stream", "poll"; "auto" tries stream,
// then poll) carry it in separate pull and upload requests (tunnel_conn.h), the handshake
// riding in the session's authorisation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/early.h"

namespace zelk::sudoku::httpmask {

// The trailer by which a stream session's pull reply says the server ended the stream.
inline constexpr std::string_view kEOFTrailer = "X-Sudoku-Stream-EOF";

// Trimmed and lower-cased: "stream", "poll", "ws", "auto" or "legacy" (everything else).
std::string normalizeTunnelMode(std::string_view mode);

using DialFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context, std::string network, std::string address)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;  // the host (and port) the requests name instead of the server's
  std::string PathRoot;
  std::string AuthKey;  // keys the upgrade token
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  UpgradeFunc Upgrade;  // the full handshake, when the early one does not apply
  DialFunc DialContext;
};

// One tunnel connection to the server at serverAddress ("host:port"), ready for the Sudoku
// session above it.
netio::Task<Result<netio::ConnPtr>> DialTunnel(Context ctx, std::string serverAddress, TunnelDialOptions opts);

// Where one tunnel dial goes.
struct TunnelDialTarget {
  std::string scheme;
  std::string urlHost;     // host and port the requests name
  std::string dialAddr;    // the server's host with that port
  std::string serverName;  // the TLS name
};
// The override's host (and port, which is then also dialled) replaces the server's in the
// requests; the dialled host is always the server's.
TunnelDialTarget overrideDialTarget(std::string scheme, const std::string& host, std::string port,
                                    std::string_view hostOverride);

// The Host header: the URL host without the scheme's default port.
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);
// url with the query key "ed" set to the bytes in URL-safe base64 without padding; unchanged
// for no bytes.
Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const std::byte> payload);
// The first "ed" value of a query string, trimmed and decoded; none for an empty value.
Result<std::vector<std::byte>> parseEarlyDataQuery(std::string_view rawQuery);

std::string encodeEarlyData(std::span<const std::byte> payload);
Result<std::vector<std::byte>> decodeEarlyData(std::string_view text);

}  // namespace zelk::sudoku::httpmask
