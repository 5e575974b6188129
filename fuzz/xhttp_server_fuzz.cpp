// The XHTTP server over arbitrary client bytes: HTTP/1.1 request heads, chunked and fixed
// bodies, session ids, sequence numbers, padding and post data in headers and cookies, or an
// HTTP/2 connection when the bytes open with its preface. Input: byte 0 gives the chunk size
// the stream is delivered in (1..256); the rest is what the client sends. Checked: the server
// answers within the run and never crashes; every session is gone once the handler closes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/xhttp/server_conn.h"
#include "kernel/transport/xhttp/sleep.h"

namespace {

using namespace zelk;

netio::Task<void> Check(std::deque<std::string> chunks) {
  xhttp::Config cfg;
  cfg.Path = "/x";
  cfg.ScMaxEachPostBytes = "64";
  cfg.ScMaxBufferedPosts = "4";
  cfg.UplinkDataPlacement = "auto";
  cfg.UplinkDataKey = "d";
  cfg.XPaddingBytes = "1-64";
  auto handler = xhttp::ServerHandler::New(
      cfg, [](netio::ConnPtr c) { return zelk::testing::Echo(c); }, nullptr);
  ZELK_FUZZ_CHECK(handler.has_value(), "the handler builds");
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(chunks));
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, xhttp::ServeConn(conn, *handler),
                        boost::asio::detached);
  // Whatever is still open (an upload waiting for its download) ends with the handler.
  co_await xhttp::SleepFor(std::chrono::milliseconds(20));
  (*handler)->Close();
  (void)conn->Close();
  ZELK_FUZZ_CHECK((*handler)->Sessions() == 0, "no session outlives the handler");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = size_t{data[0]} + 1;
  std::deque<std::string> chunks;
  for (size_t at = 1; at < size; at += chunk) {
    chunks.emplace_back(reinterpret_cast<const char*>(data + at), std::min(chunk, size - at));
  }
  zelk::testing::RunTask([&]() { return Check(std::move(chunks)); });
  return 0;
}
