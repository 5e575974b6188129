// One request to the local DNS server as it arrives (the first byte picks the enhancement
// mode and UDP or TCP, the rest is the message), through the whole handler chain (hosts,
// fake-IP, mapping, a fixed upstream) and the server's reply step. Checked: what is not a query
// is dropped; every query gets a reply that parses, carries the query's id and first question,
// and over UDP fits the requester's size unless its questions alone do not.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/check.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/dns/server/codec_server.h"
#include "kernel/dns/server/service.h"
#include "kernel/dns/server/test_resolver.h"

namespace {

using namespace zelk;
namespace msg = dns::message;

struct Setup {
  std::shared_ptr<dns::server::Server> servers[4];
  Setup() {
    auto hosts = resolver::ParseHosts({{"host.test", {"10.1.1.1", "fd00::1"}}, {"+.alias.test", {"upstream.test"}}},
                                      [] { return Result<std::vector<std::string>>{}; });
    resolver::DefaultHosts.Store(*hosts);
    auto upstream = std::make_shared<dns::server::testing::FakeResolver>();
    upstream->answers["upstream.test."] = {boost::asio::ip::make_address("10.2.2.2"),
                                           boost::asio::ip::make_address("2001:db8::2")};
    upstream->withEdns = true;
    for (int mode = 0; mode < 4; ++mode) {
      auto pool = *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false);
      auto pool6 = *fakeip::New(*fakeip::Prefix::Parse("fdfe:dcba:9876::1/64"), 1000, false);
      auto enhancer = dns::NewEnhancer(
          {mode % 2 == 0, static_cast<api::DNSMode>(mode), pool, pool6, std::make_shared<fakeip::Skipper>(), 1, true});
      servers[mode] =
          std::make_shared<dns::server::Server>(dns::server::NewService(dns::server::newHandler(upstream, *enhancer)));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const bool udp = (data[0] & 4) != 0;
  auto& server = setup.servers[data[0] & 3];
  std::span<const std::byte> wire(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  auto request = dns::server::ParseRequest(wire, netio::Addr{});
  if (!request) {
    auto parsed = msg::Parse(wire);
    ZELK_FUZZ_CHECK(!parsed || parsed->header.response, "only non-queries are dropped");
    return 0;
  }
  auto handler = udp ? server->UDPHandler() : server->TCPHandler();
  std::vector<std::byte> reply;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler.ServeDNS(*request), [&](std::exception_ptr e, auto r) {
    ZELK_FUZZ_CHECK(!e, "serving throws nothing");
    reply = std::move(r);
  });
  io.run();
  if (reply.empty()) {
    // Only a reply that cannot be packed (names the query made too long) goes unanswered.
    ZELK_FUZZ_CHECK(!msg::Pack(*request), "a packable query gets a reply");
    return 0;
  }
  auto back = msg::Parse(reply);
  ZELK_FUZZ_CHECK(back.has_value(), "the reply parses");
  ZELK_FUZZ_CHECK(back->header.id == request->header.id, "the reply has the query's id");
  ZELK_FUZZ_CHECK(back->header.response, "the reply is a response");
  if (request->question.empty()) {
    ZELK_FUZZ_CHECK(back->Rcode() == msg::rcode::ServerFailure, "no question is a failure");
  } else {
    ZELK_FUZZ_CHECK(!back->question.empty() && back->question.front() == request->question.front(),
                    "the reply has the query's first question");
  }
  if (udp) {
    size_t limit = request->edns ? std::max<size_t>(request->edns->udp_size, msg::kMinMsgSize) : msg::kMinMsgSize;
    if (reply.size() > limit) {
      ZELK_FUZZ_CHECK(back->answer.empty() && back->authority.empty() && back->additional.empty(),
                      "only questions and EDNS0 may exceed the requester's size");
    }
  }
  return 0;
}
