// The whole client stack over loopback TCP: obfs, stream cipher, protocol; the server peels the
// same layers with the IV the client sent.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/stream.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/tls12_ticket_server.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

// Runs each of the two obfs names with each of the four protocol names, eight round trips in all,
// on a fresh TCP pair each time. The client sends the request, a detached server coroutine decodes
// it and answers, and both texts are compared in full, so a layer that loses, adds or changes
// bytes in either direction fails under the traced pair of names.
TEST(SSRStack, ClientAndServerOverTCP) {
  auto key = shadowsocks::core::Kdf("stack password", 32);
  auto cipher = *shadowstream::AESCFB(key);
  for (std::string obfs_name : {"plain", "tls1.2_ticket_auth"}) {
    for (std::string name : {"auth_sha1_v4", "auth_aes128_md5", "auth_chain_a", "auth_chain_b"}) {
      SCOPED_TRACE(obfs_name + " " + name);
      testing::RunTask([&]() -> netio::Task<void> {
        auto [raw_client, raw_server] = co_await testing::TcpPair();
        auto picked =
            obfs::PickObfs(obfs_name, obfs::Base{.host = "proxy.example", .port = 443, .key = key, .iv_size = 16});
        CO_ASSERT_TRUE(picked);
        // The protocol is told the overhead of the obfs picked above, and the server gets a copy
        // of the same settings, so both ends work from equal values.
        Base cb{.key = key, .overhead = picked->overhead, .param = "77:user pass"};
        Base sb = cb;
        // The request is 5015 bytes, more than the 4096-byte read buffer, so the server needs at
        // least two reads to collect it.
        std::string request = std::string("\x03\x0bexample.com\x01\xbb", 15) + std::string(5000, 'q');
        std::string response = "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'r');

        // The server peels obfs and cipher, then the protocol with the IV the client sent.
        auto server_done = std::make_shared<std::optional<std::string>>();
        netio::ConnPtr server_obfs = raw_server;
        if (obfs_name != "plain") server_obfs = std::make_shared<obfs::TLS12TicketServerConn>(raw_server, key);
        // The server must run beside the client, which waits in Read until the response comes. The
        // connection, the result slot and the settings are captured by copy, so they do not depend
        // on the client's locals.
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&, server_obfs, server_done, sb]() mutable -> netio::Task<void> {
              auto server_cipher = shadowstream::NewConn(server_obfs, cipher);
              // The server's protocol layer can't be built until the IV has arrived, so this waits
              // for the client's first bytes.
              auto read_iv = co_await server_cipher->ObtainReadIV();
              if (!read_iv) co_return;
              auto server = (*PickServerProtocol(name, sb))->StreamConn(server_cipher, *read_iv);
              std::string got;
              std::vector<std::byte> b(4096);
              // TCP keeps no message borders, so the loop counts bytes. A failed read ends it
              // early, and the short text then shows up in the comparison with the request.
              while (got.size() < request.size()) {
                auto n = co_await server->Read(b);
                if (!n) break;
                got += AsString(std::span(b).first(*n));
              }
              *server_done = got;
              (void)co_await server->Write(AsBytes(response));
            },
            boost::asio::detached);

        auto client_cipher = shadowstream::NewConn(picked->obfs->StreamConn(raw_client), cipher);
        // The write IV is taken before anything is sent because the protocol layer needs it at
        // construction; the server reads the same IV from the stream.
        auto iv = client_cipher->ObtainWriteIV();
        CO_ASSERT_TRUE(iv);
        auto client = (*PickProtocol(name, cb))->StreamConn(client_cipher, *iv);
        CO_ASSERT_TRUE(co_await client->Write(AsBytes(request)));
        std::string got;
        std::vector<std::byte> b(4096);
        while (got.size() < response.size()) {
          auto n = co_await client->Read(b);
          CO_ASSERT_TRUE(n);
          got += AsString(std::span(b).first(*n));
        }
        EXPECT_EQ(got, response);
        // The server stores its result before it writes the response, so the slot is filled once
        // the client has read the whole response.
        CO_ASSERT_TRUE(server_done->has_value());
        EXPECT_EQ(**server_done, request);
        (void)client->Close();
        (void)raw_server->Close();
      });
    }
  }
}

}  // namespace
}  // namespace zelk::ssr::protocol
