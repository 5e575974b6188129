// Test support: a DNS over HTTPS front on a loopback port (TLS with ALPN h2, or HTTP/2 without
// TLS behind another front; our own HTTP/2 server side) that forwards each GET's message to a
// plain UDP upstream, on a thread of its own. It records what the requests looked like and can
// be told to misbehave.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/dns/clients.h"
#include "kernel/transport/http/h2_server.h"

namespace zelk::dns::testing {

// kStatus503 and kGarbage never ask the upstream, the latter sending a text that is no DNS message
// with status 200. kWrongId asks it and then spoils the reply's id.
enum class FrontMode { kForward, kStatus503, kWrongId, kGarbage };

class DoHFront {
 public:
  // One request as it arrived. id stays -1 when the path held no message that could be decoded and
  // parsed.
  struct Seen {
    std::string path;
    int id = -1;
    std::string accept;
  };

  // Without a certificate the front speaks HTTP/2 in the clear (prior knowledge).
  DoHFront(ca::CertificatePtr cert, std::string upstream) : upstream_(std::move(upstream)) {
    if (cert) {
      auto cfg = std::make_shared<tls::ServerConfig>();
      cfg->certificate = std::move(cert);
      cfg->alpn = {"h2"};
      tls_ = cfg;
    }
    // Port 0 lets the system pick a free port, read back below. If listening fails, port_ stays 0
    // and no thread starts.
    auto l = netio::ListenTCP(io_.get_executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!l) return;
    listener_ = *l;
    port_ = listener_->LocalAddr().port;
    // Spawned before the thread starts, since run() returns at once on a loop without work.
    boost::asio::co_spawn(io_, AcceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DoHFront() {
    // Closing the listener and every connection lets each task end, and the loop with them.
    boost::asio::post(io_, [this] {
      if (listener_) (void)listener_->Close();
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    });
    // Not joinable when listening failed. Otherwise the join keeps the loop's tasks from using
    // members that are being destroyed.
    if (thread_.joinable()) thread_.join();
  }

  int Port() const { return port_; }
  void SetMode(FrontMode m) { mode_ = m; }
  int Connections() const { return connections_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  class Handler final : public transport::http::H2Handler {
   public:
    explicit Handler(DoHFront* f) : f_(f) {}
    netio::Task<void> Serve(transport::http::H2Request req) override { co_await f_->Answer(std::move(req)); }

   private:
    DoHFront* f_;
  };

  netio::Task<void> AcceptLoop() {
    auto handler = std::make_shared<Handler>(this);
    for (;;) {
      // Fails once the destructor has closed the listener, which ends this loop.
      auto a = co_await listener_->Accept();
      if (!a) co_return;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        // The raw connection is kept, under any TLS, so that closing it ends the session above it
        // too. Entries stay until the front goes.
        conns_.push_back(a->conn);
      }
      boost::asio::co_spawn(a->executor, ServeOne(a->conn, handler), boost::asio::detached);
    }
  }

  netio::Task<void> ServeOne(netio::ConnPtr raw, transport::http::H2HandlerPtr handler) {
    if (!tls_) {
      (void)co_await transport::http::ServeHTTP2(raw, handler);
      co_return;
    }
    auto conn = co_await tls::Server(raw, tls_);
    // A failed handshake still counts in Connections(), which was raised at accept.
    if (!conn) {
      (void)raw->Close();
      co_return;
    }
    (void)co_await transport::http::ServeHTTP2(*conn, handler);
  }

  netio::Task<void> Answer(transport::http::H2Request req) {
    Seen seen{req.Field(":path"), -1, req.Field("accept")};
    std::optional<Msg> query;
    if (auto q = seen.path.find("?dns="); q != std::string::npos) {
      // Everything after "?dns=" is taken as the message: in "/dns-query?dns=AAAB" the match is at
      // 10, so decoding starts at 15 with "AAAB".
      auto raw = convert::DecodeBase64(seen.path.substr(q + 5), convert::Alphabet::kURL, false);
      if (raw) {
        auto m = message::Parse(std::as_bytes(std::span(*raw)));
        if (m) {
          seen.id = m->header.id;
          query = std::move(*m);
        }
      }
    }
    {
      // Recorded before any response goes out, so a client that holds its answer finds its request
      // in Requests(). Refused requests are listed too.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    if (!query) {
      (void)req.stream->Respond(400, {});
      co_return;
    }
    if (mode_ == FrontMode::kStatus503) {
      (void)req.stream->Respond(503, {});
      co_return;
    }
    std::string body = "not a dns message";
    if (mode_ != FrontMode::kGarbage) {
      // A new client for each request, so no upstream client is shared between requests.
      auto up = newClient(upstream_, nullptr, "udp", {}, nullptr, "");
      auto reply = co_await up->ExchangeContext(Context::Background(), *query);
      if (!reply) {
        (void)req.stream->Respond(502, {});
        co_return;
      }
      // Changed only after the real exchange, so everything but the id is a true reply. A query
      // with id 4242 would still match.
      if (mode_ == FrontMode::kWrongId) reply->header.id = 4242;
      auto wire = message::Pack(*reply);
      if (!wire) co_return;
      body.assign(reinterpret_cast<const char*>(wire->data()), wire->size());
    }
    (void)req.stream->Respond(
        200, {{"content-type", "application/dns-message"}, {"content-length", std::to_string(body.size())}});
    (void)co_await req.stream->Write(std::as_bytes(std::span(body)));
  }

  std::string upstream_;
  std::shared_ptr<const tls::ServerConfig> tls_;
  // Declared before listener_ and conns_, so it is destroyed after them: sockets must not outlive
  // their io_context.
  boost::asio::io_context io_;
  std::shared_ptr<netio::TcpListener> listener_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<FrontMode> mode_{FrontMode::kForward};
  std::atomic<int> connections_{0};
  // Guards seen_, which the test's thread reads while the loop appends, and conns_.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<netio::ConnPtr> conns_;
};

}  // namespace zelk::dns::testing
