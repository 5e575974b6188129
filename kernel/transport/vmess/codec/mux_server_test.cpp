// The multiplexing server with our XUDP client on the other end of a TCP pair: datagrams to
// several destinations over one session go where each frame says, and every reply names the
// source it came from.
#include "kernel/transport/vmess/codec/mux_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::vmess::codec {
namespace {

// Answers each datagram from the address it was sent to, with that address in front.
netio::Task<void> EchoFromDestination(packet::EnhancePacketConnPtr flow, std::vector<std::string>* seen) {
  // Runs until the flow reports an error, which is how the handler learns that its session is
  // over.
  for (;;) {
    auto d = co_await flow->WaitReadFrom();
    if (!d) co_return;
    const std::string text(reinterpret_cast<const char*>(d->data.Bytes().data()), d->data.Len());
    seen->push_back(text + "@" + d->from.String());
    const std::string reply = d->from.String() + ":" + text;
    // Passing the same address back makes it the source named in the reply frame.
    if (!co_await flow->WriteTo(std::as_bytes(std::span(reply)), d->from)) co_return;
  }
}

TEST(VmessMuxServer, XUDPDatagramsGoWhereEachFrameSays) {
  std::vector<std::string> seen;
  // The list of seen datagrams lives outside the task because the handler fills it from its own
  // coroutine and it is checked after the run.
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [client, server] = co_await zelk::testing::TcpPair();
    MuxHandlers h;
    h.stream = [](netio::ConnPtr s, netio::Addr) -> netio::Task<void> {
      (void)s->Close();
      co_return;
    };
    h.packets = [&seen](packet::EnhancePacketConnPtr flow, netio::Addr) { return EchoFromDestination(flow, &seen); };
    // ServeMux returns only once the carrier ends, so it runs beside the client. The lambda takes
    // its values as parameters, which the coroutine frame keeps; captures would die with the
    // temporary lambda.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](netio::ConnPtr c, MuxHandlers h) -> netio::Task<void> { (void)co_await ServeMux(c, h); }(server,
                                                                                                    std::move(h)),
        boost::asio::detached);
    const auto first = *netio::ParseAddrPort("udp", "192.0.2.1:53");
    const auto second = *netio::ParseAddrPort("udp", "[2001:db8::2]:5353");
    const auto named = netio::Addr::FromFqdn("udp", "dns.example", 853);
    XUDPPacketConn pc(client, first, {});
    std::vector<std::string> replies;
    // Each reply is awaited before the next datagram goes out, which fixes the order of both
    // lists. Returning to the first address at the end shows that the destinations in between did
    // not replace it.
    for (const auto& [to, text] :
         std::vector<std::pair<netio::Addr, std::string>>{{first, "a"}, {second, "b"}, {named, "c"}, {first, "d"}}) {
      CO_ASSERT_TRUE(co_await pc.WriteTo(std::as_bytes(std::span(text)), to));
      (void)pc.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      // The deadline set above turns a lost reply into a failed assertion instead of a hang. The
      // longest reply, "[2001:db8::2]:5353:b", takes 20 of the 128 bytes.
      std::array<std::byte, 128> b;
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_TRUE(r);
      replies.push_back(std::string(reinterpret_cast<const char*>(b.data()), r->n) + " from " + r->from.String());
    }
    // The text before " from " is the destination the handler saw and the text after it is the
    // source the client decoded, so each entry checks both directions.
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "192.0.2.1:53:a from 192.0.2.1:53", "[2001:db8::2]:5353:b from [2001:db8::2]:5353",
                           "dns.example:853:c from dns.example:853", "192.0.2.1:53:d from 192.0.2.1:53"}));
    (void)pc.Close();
    (void)server->Close();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a@192.0.2.1:53", "b@[2001:db8::2]:5353", "c@dns.example:853",
                                            "d@192.0.2.1:53"}));
}

}  // namespace
}  // namespace zelk::vmess::codec
