// The whole client stack over loopback TCP: obfs, stream cipher, protocol; the server peels the
// same layers with the IV the client sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/stream.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

TEST(SSRStack, ClientAndServerOverTCP) {
  auto key = shadowsocks::Kdf("stack password", 32);
  auto cipher = *shadowstream::AESCFB(key);
  for (std::string name : {"auth_aes128_md5", "auth_chain_a", "auth_chain_b"}) {
    SCOPED_TRACE(name);
    testing::RunTask([&]() -> netio::Task<void> {
      auto [raw_client, raw_server] = co_await testing::TcpPair();
      auto picked = obfs::PickObfs("plain", obfs::Base{.host = "127.0.0.1", .port = 1, .key = key, .iv_size = 16});
      CO_ASSERT_TRUE(picked);
      Base cb{.key = key, .overhead = picked->overhead, .param = "77:user pass"};
      Base sb = cb;
      auto client_cipher = shadowstream::NewConn(picked->obfs->StreamConn(raw_client), cipher);
      auto iv = client_cipher->ObtainWriteIV();
      CO_ASSERT_TRUE(iv);
      auto client = (*PickProtocol(name, cb))->StreamConn(client_cipher, *iv);

      std::string request = std::string("\x03\x0bexample.com\x01\xbb", 15) + std::string(5000, 'q');
      CO_ASSERT_TRUE(co_await client->Write(AsBytes(request)));

      auto server_cipher = shadowstream::NewConn(raw_server, cipher);
      auto read_iv = co_await server_cipher->ObtainReadIV();
      CO_ASSERT_TRUE(read_iv);
      EXPECT_EQ(*read_iv, *iv);
      auto server = (*PickServerProtocol(name, sb))->StreamConn(server_cipher, *read_iv);
      std::string got;
      std::vector<std::byte> b(4096);
      while (got.size() < request.size()) {
        auto n = co_await server->Read(b);
        CO_ASSERT_TRUE(n);
        got += AsString(std::span(b).first(*n));
      }
      EXPECT_EQ(got, request);
      CO_ASSERT_TRUE(co_await server->Write(AsBytes("HTTP/1.1 200 OK\r\n\r\n")));
      got.clear();
      while (got.size() < 19) {
        auto n = co_await client->Read(b);
        CO_ASSERT_TRUE(n);
        got += AsString(std::span(b).first(*n));
      }
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n");
      (void)client->Close();
      (void)server->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::ssr::protocol
