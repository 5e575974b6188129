// The HTTP proxy's request reading over arbitrary client bytes: pipelined request heads are
// read one after the other, edited as the proxy edits them (hop-by-hop headers, the port-80
// host, authentication) and written out again, and each body is relayed in its framing.
// Input: byte 0 gives the chunk size the stream is delivered in (1..256); the rest is what
// the client sends. Checked: every head that is read, once written out, reads back as the same
// request (method, origin-form target, version, header fields), and a relayed body of a fixed
// length has exactly that length.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/auth/auth.h"
#include "kernel/listener/http/authenticate.h"
#include "kernel/listener/http/headers.h"
#include "kernel/listener/http/message.h"

namespace {

using namespace zelk;
using namespace zelk::listener::http;

netio::Task<void> Check(std::deque<std::string> chunks, auth::AuthenticatorPtr authenticator) {
  auto client = net::NewBufferedConn(std::make_shared<net::testconn::ScriptConn>(std::move(chunks)));
  for (int i = 0; i < 8; ++i) {
    auto req = co_await ReadRequest(*client);
    if (!req) co_return;
    (void)authenticate(*req, authenticator);
    (void)isUpgradeRequest(*req);
    (void)wantsKeepAlive(*req);
    removeHopByHopHeaders(req->header);
    removeExtraHTTPHostPort(*req);
    std::string head = WriteRequestHead(*req);
    auto again = co_await ReadRequest(
        *net::NewBufferedConn(std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{head})));
    ZELK_FUZZ_CHECK(again.has_value(), "a written head reads back");
    ZELK_FUZZ_CHECK(again->method == req->method && again->path == req->path && again->major == req->major &&
                        again->minor == req->minor,
                    "request line round trip");
    ZELK_FUZZ_CHECK(again->header.Fields() == req->header.Fields(), "header round trip");
    net::testconn::ScriptConn sink;
    auto body = co_await RelayBody(*client, sink, req->framing);
    if (!body) co_return;
    if (req->framing.length && !req->framing.chunked) {
      ZELK_FUZZ_CHECK(sink.written.size() == *req->framing.length, "a fixed-length body is relayed whole");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = size_t{data[0]} + 1;
  std::deque<std::string> chunks;
  for (size_t at = 1; at < size; at += chunk) {
    chunks.emplace_back(reinterpret_cast<const char*>(data + at), std::min(chunk, size - at));
  }
  static auto authenticator = auth::NewAuthenticator({{"u", "p"}});
  zelk::testing::RunTask([&]() { return Check(std::move(chunks), authenticator); });
  return 0;
}
