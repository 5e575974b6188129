/*
 * Dials one tunnel connection and holds the small URL, host and early-data helpers that go with
 * it. DialTunnel normalises the mode and branches on it: "ws" goes to dialWS, "stream" and "poll"
 * go to dialSessionMode, and "auto" hands dialAuto a callback that runs dialSessionMode with
 * whichever mode it is given. A session dial has two steps, dialSession for the session's details
 * and then newSessionTunnelConn for the connection over them. The helpers keep no state between
 * calls.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"
#include "kernel/transport/sudoku/obfs/httpmask/ws_tunnel.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku::httpmask {

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = LowerASCII(TrimSpace(mode));
  for (std::string_view known : {"stream", "poll", "ws", "auto"})
    if (m == known) return m;
  return "legacy";
}

namespace {

// One session of the mode over a client of its own.
netio::Task<Result<netio::ConnPtr>> dialSessionMode(Context ctx, const std::string& serverAddress, std::string mode,
                                                    const TunnelDialOptions& opts) {
  // The mode is passed on unmoved here because the second step still needs it.
  auto info = co_await dialSession(std::move(ctx), serverAddress, mode, opts);
  if (!info) co_return Fail(std::move(info.error()));
  co_return co_await newSessionTunnelConn(std::move(*info), std::move(mode), opts);
}

}  // namespace

netio::Task<Result<netio::ConnPtr>> DialTunnel(Context ctx, std::string serverAddress, TunnelDialOptions opts) {
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail(Error("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return co_await dialWS(std::move(ctx), std::move(serverAddress), std::move(opts));
  if (mode != "auto") co_return co_await dialSessionMode(std::move(ctx), serverAddress, mode, opts);
  // The callback holds serverAddress and opts by reference; both live in this coroutine's frame,
  // which stays until dialAuto has finished.
  co_return co_await dialAuto(std::move(ctx), [&](Context c, std::string m) {
    return dialSessionMode(std::move(c), serverAddress, std::move(m), opts);
  });
}

TunnelDialTarget overrideDialTarget(std::string scheme, const std::string& host, std::string port,
                                    std::string_view hostOverride) {
  // A name containing a colon is an IPv6 literal and needs brackets before a port can be appended.
  auto bracket = [](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; };
  std::string name = host;
  if (!hostOverride.empty()) {
    // Each non-empty part of the override replaces its counterpart, and text that does not split
    // is taken whole as the name. With host "srv", port "443" and override "cdn:8443", urlHost
    // becomes "cdn:8443" and dialAddr "srv:8443".
    if (auto hp = netio::SplitHostPort(hostOverride)) {
      if (!hp->first.empty()) name = hp->first;
      if (!hp->second.empty()) port = hp->second;
    } else {
      name = std::string(hostOverride);
    }
  }
  return TunnelDialTarget{std::move(scheme), bracket(name) + ":" + port, bracket(host) + ":" + port,
                          trimPortForHost(name)};
}

std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = netio::SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((hp->second == "80" && scheme == "http") || (hp->second == "443" && scheme == "https")) {
    // Splitting took the brackets off an IPv6 literal, so they are put back. "srv:443" becomes
    // "srv" under https but stays as it is under http.
    return hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  return std::string(urlHost);
}

std::string encodeEarlyData(std::span<const std::byte> payload) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                               convert::Alphabet::kURL, false);
}

Result<std::vector<std::byte>> decodeEarlyData(std::string_view text) {
  auto d = convert::DecodeBase64(TrimSpace(text), convert::Alphabet::kURL, false);
  if (!d) return Fail(std::move(d.error()));
  auto b = std::as_bytes(std::span(d->data(), d->size()));
  return std::vector<std::byte>(b.begin(), b.end());
}

Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const std::byte> payload) {
  if (payload.empty()) return std::string(url);
  auto u = convert::ParseURL(url);
  if (!u) return Fail(std::move(u.error()));
  auto q = u->QueryValues();
  // Add appends, so an older value must go first or the reader would find that one.
  q.Del("ed");
  q.Add("ed", encodeEarlyData(payload));
  u->raw_query = q.Encode();
  return u->String();
}

Result<std::vector<std::byte>> parseEarlyDataQuery(std::string_view rawQuery) {
  const std::string v = std::string(TrimSpace(convert::ParseQuery(rawQuery).Get("ed")));
  // A missing or blank value is not an error: it means that no early data came.
  if (v.empty()) return std::vector<std::byte>{};
  return decodeEarlyData(v);
}

}  // namespace zelk::sudoku::httpmask
