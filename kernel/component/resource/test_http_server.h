// Test support: a small HTTP/1.1 server on 127.0.0.1 run by a test's runtime. Each request is
// answered by the test's handler and the connection closed; requests are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/resource/test_runtime.h"

namespace zelk::resource::testing {

// Serves canned HTTP replies to the code under test. The accept loop starts one coroutine per
// connection, which reads up to the end of the headers, parses them into a TestRequest, records
// it, asks the handler for a TestReply, waits if the reply says so, then writes it and closes. The
// handler and the request list sit in a State shared by the server object and its coroutines, so a
// connection may outlive the server object.
struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case keys
  std::string Header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TestReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds stall{0};  // wait before answering
  Context hold;                        // and until this context ends, when it can
};

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  TestHttpServer(TestRuntime& rt, Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    auto ex = rt.runtime().MakeStrand();
    // Port 0 lets the system pick a free port, which is read back below for Url.
    auto l = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    listener_ = *l;
    port_ = listener_->LocalAddr().port;
    boost::asio::co_spawn(ex, AcceptLoop(listener_, state_), boost::asio::detached);
  }
  // Closing makes the pending Accept fail, which ends the accept loop. Connections being served
  // carry on with their own share of the state.
  ~TestHttpServer() { (void)listener_->Close(); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t Port() const { return port_; }
  std::vector<TestRequest> Requests() {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }

 private:
  struct State {
    Handler handler;
    std::mutex mu;
    std::vector<TestRequest> requests;
  };

  static netio::Task<void> AcceptLoop(std::shared_ptr<netio::TcpListener> l, std::shared_ptr<State> state) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      // Each connection runs by itself, so a stalled or held reply does not keep others from being
      // accepted.
      boost::asio::co_spawn(a->executor, Serve(a->conn, state), boost::asio::detached);
    }
  }

  static netio::Task<void> Serve(netio::ConnPtr conn, std::shared_ptr<State> state) {
    std::string in;
    std::byte chunk[4096];
    // Only the header block is waited for; a request body is not read to its end.
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->Read(chunk);
      if (!n) co_return;
      in.append(reinterpret_cast<const char*>(chunk), *n);
    }
    TestRequest req;
    auto lineEnd = in.find("\r\n");
    std::string line = in.substr(0, lineEnd);
    req.method = line.substr(0, line.find(' '));
    // Takes what lies between the first and the last space: in "GET /s HTTP/1.1" these are at 3
    // and 6, so 6 - 3 - 1 = 2 characters from position 4 give "/s".
    req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    size_t pos = lineEnd + 2;
    while (pos < in.size()) {
      auto end = in.find("\r\n", pos);
      // An empty line ends the headers.
      if (end == pos) break;
      std::string h = in.substr(pos, end - pos);
      auto colon = h.find(':');
      std::string key = h.substr(0, colon);
      // Lower-cased so that Header finds a key however the client wrote it.
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[key] = value;
      pos = end + 2;
    }
    {
      // Recorded before the handler runs and before any wait, so a test can see a request whose
      // reply is still held back. The lock ends with this block and is not held during the handler
      // or the waits.
      std::lock_guard lock(state->mu);
      state->requests.push_back(req);
    }
    TestReply reply = state->handler(req);
    if (reply.stall.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, reply.stall);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (reply.hold.CanEnd()) co_await reply.hold.Wait();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // A 304 carries no body, so it states no length.
    if (reply.status != 304) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + reply.body;
    (void)co_await conn->Write(std::as_bytes(std::span(out)));
    (void)conn->Close();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<netio::TcpListener> listener_;
  uint16_t port_ = 0;
};

}  // namespace zelk::resource::testing
