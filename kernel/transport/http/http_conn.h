// HTTP/1.1 camouflage (network "http"): the first write of a client goes out as the body of
// an ordinary-looking HTTP/1.1 request, the first read skips the peer's message head, and
// afterwards bytes pass unchanged both ways. The server side is the mirror: its first read
// skips the request head and its first write goes out behind a 200 response head.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/netio/conn.h"

namespace zelk::transport::http {

struct HTTPConfig {
  std::string Method;                                       // empty: GET
  std::string Host;                                         // Host unless Headers carries "Host" values
  std::vector<std::string> Path;                            // candidates; empty: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // candidates per name
};

// The message head a first read skips may not be longer than this.
inline constexpr size_t kMaxHTTPHead = 64 * 1024;

// The User-Agent sent when the configured headers carry none.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// The request head the client writes in front of a first write of `body_len` bytes, with the
// configuration's random choices made.
std::string BuildRequestHead(const HTTPConfig& cfg, size_t body_len);

class HTTPConn final : public net::WrappedConn {
 public:
  enum class Side { kClient, kServer };
  HTTPConn(netio::ConnPtr conn, HTTPConfig cfg, Side side = Side::kClient);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return whandshake_.load(); }
  std::optional<buf::Buffer> ReadCached() override;
  bool NeedHandshake() const override { return !whandshake_.load(); }

 private:
  // Skips the peer's head once; the reader that carries the payload from then on.
  netio::Task<Result<net::BufferedConn*>> Reader();
  std::string Head(size_t body_len) const;

  const HTTPConfig cfg_;
  const Side side_;
  net::BufferedConnPtr reader_;  // set by the reading task once the head is skipped
  std::atomic<bool> head_skipped_{false};
  std::atomic<bool> whandshake_{false};
};

// The client camouflage over conn.
netio::ConnPtr NewHTTPConn(netio::ConnPtr conn, HTTPConfig cfg);
// The server side: skips the request head, answers "HTTP/1.1 200 OK" with the first write.
netio::ConnPtr NewHTTPServerConn(netio::ConnPtr conn);

}  // namespace zelk::transport::http
