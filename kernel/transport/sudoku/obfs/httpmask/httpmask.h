// The HTTP disguise of a Sudoku connection: in the legacy mode the client sends one random,
// plausible HTTP/1.1 request header in the clear ahead of its obfuscated stream (announcing a
// body that never comes), and the server reads such a header and drops it. Also the path root
// (an optional first path segment in front of the disguise and tunnel paths).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/conn.h"

namespace zelk::sudoku::httpmask {

// The request paths a disguise header, and a tunnel, may use.
inline constexpr std::string_view kPaths[] = {"/api/v1/upload", "/data/sync", "/uploads/raw",  "/api/report",
                                              "/feed/update",   "/v2/events", "/v1/telemetry", "/session",
                                              "/stream",        "/ws"};

// The header text (exposed for tests).
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot);

// Writes one random header in one write.
netio::Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(netio::Conn& w, std::string host, std::string pathRoot);

// True when the four bytes begin an HTTP request ("GET ", "POST", "HEAD", "PUT ", "OPTI",
// "PATC", "DELE").
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first);

// Reads one request header up to its empty line; the consumed bytes (also on failure: the
// complete lines read so far) and the error, if any.
struct Consumed {
  std::vector<std::byte> bytes;
  std::optional<Error> error;
};
netio::Task<Consumed> ConsumeHeader(net::BufferedReader& r);

std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
struct Stripped {
  std::string path;
  bool found = false;
};
Stripped stripPathRoot(std::string_view root, std::string_view path);
std::string trimPortForHost(std::string_view host);

// One browser's header values, each drawn from its table (the tunnel's requests wear them).
struct BrowserHeaders {
  std::string_view UserAgent, Accept, AcceptLanguage, AcceptEncoding;
};
BrowserHeaders RandomBrowserHeaders();

// One line up to and including its line feed; the reader's buffer-full error when the line
// outgrows the buffer. On an error the partial line stays in the reader.
netio::Task<Result<std::string>> ReadHeaderLine(net::BufferedReader& r);

}  // namespace zelk::sudoku::httpmask
