// The table entries of the proxy, connection, traffic and log methods, called as the read
// loop calls them: arguments decoded, replies encoded, the "own task" methods answering from
// their own task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/hub/method_table.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/config/proxy_names.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {
namespace {

// Drives one call through the same steps as a real one: JSON text, decoding, table lookup,
// handler, encoded reply. Each call gets an event loop of its own, while the tunnel and log state
// behind the handlers is shared by the whole process.
struct MethodEntriesTest : ::testing::Test {
  // The decoded reply of one call.
  Json Call(Json call) {
    boost::asio::io_context io;
    // Methods that answer from their own task start it on this executor, so it has to be set
    // before the handler runs and has to be the loop that is run below.
    SetCallExecutor(io.get_executor());
    auto decoded = DecodeMethodCall(call.dump());
    EXPECT_TRUE(decoded);
    std::vector<std::string> sent;
    // The sender captures the vector by reference. That holds because io.run() returns before the
    // vector leaves scope.
    MethodResponse resp(decoded->id, [&sent](std::string payload) -> netio::Task<void> {
      sent.push_back(std::move(payload));
      co_return;
    });
    boost::asio::co_spawn(io, handleMethodCall(methodTable(), *decoded, resp), boost::asio::detached);
    // Returns once the loop has no work left, so replies sent from a separate task on it have
    // arrived too.
    io.run();
    EXPECT_EQ(sent.size(), 1u) << call.dump();
    // A missing reply has already failed the count above; the empty value only avoids reading the
    // front of an empty vector.
    return sent.empty() ? Json() : Json::parse(sent.front());
  }
};

TEST_F(MethodEntriesTest, AnswersOfTheStatisticsAndLogMethods) {
  // The rows run in order on shared state. The log rows cover stopping with nothing started by
  // this test, then a start, then the stop that ends it, and each answers true.
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"id", "1"}, {"method", "resetTraffic"}}, {{"id", "1"}, {"result", true}}},
      {{{"id", "2"}, {"method", "getTraffic"}, {"arguments", true}},
       {{"id", "2"}, {"result", {{"up", 0}, {"down", 0}}}}},
      {{{"id", "3"}, {"method", "getTotalTraffic"}, {"arguments", false}},
       {{"id", "3"}, {"result", {{"up", 0}, {"down", 0}}}}},
      {{{"id", "4"}, {"method", "closeConnection"}, {"arguments", "no-such-id"}}, {{"id", "4"}, {"result", false}}},
      {{{"id", "5"}, {"method", "closeConnections"}}, {{"id", "5"}, {"result", true}}},
      {{{"id", "6"}, {"method", "stopLog"}}, {{"id", "6"}, {"result", true}}},
      {{{"id", "7"}, {"method", "startLog"}}, {{"id", "7"}, {"result", true}}},
      {{{"id", "8"}, {"method", "stopLog"}}, {{"id", "8"}, {"result", true}}},
      {{{"id", "9"}, {"method", "getCountryCode"}, {"arguments", "not an address"}}, {{"id", "9"}, {"result", ""}}},
      {{{"id", "10"}, {"method", "resetConnections"}}, {{"id", "10"}, {"result", true}}},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(Call(call), want) << call.dump();

  // The figure differs from run to run, so only its type and that it is above zero are checked.
  Json memory = Call({{"id", "m"}, {"method", "getMemory"}});
  ASSERT_TRUE(memory["result"].is_number_unsigned()) << memory.dump();
  EXPECT_GT(memory["result"].get<uint64_t>(), 0u);

  Json connections = Call({{"id", "c"}, {"method", "getConnections"}});
  for (const char* key : {"downloadTotal", "uploadTotal", "connections", "memory"}) {
    EXPECT_TRUE(connections["result"].contains(key)) << key;
  }
  // The number 5 is not a string, so the argument adapter answers with the error and the handler
  // is not reached.
  Json bad = Call({{"id", "b"}, {"method", "closeConnection"}, {"arguments", 5}});
  EXPECT_EQ(bad["error"]["code"], kInvalidArguments);
}

TEST_F(MethodEntriesTest, GetProxiesReadsTheProcesssTunnelAndNameList) {
  using adapter::outboundgroup::testing::Member;
  // Of the three listed names only the group "Proxy" comes back in "all": "node" is a plain proxy
  // and "DIRECT" is not in the tunnel. "proxies" still holds both of the tunnel's entries.
  tunnel::UpdateProxies({{"Proxy", Member("Proxy", api::AdapterType::Selector)}, {"node", Member("node")}}, {});
  config::SetProxyNameList({"DIRECT", "node", "Proxy"});
  Json got = Call({{"id", "p"}, {"method", "getProxies"}});
  EXPECT_EQ(got["result"]["all"], Json({"Proxy"})) << got.dump();
  EXPECT_EQ(got["result"]["proxies"].size(), 2u);
  // The tunnel and the name list are process-wide, so both are emptied for the tests that follow.
  tunnel::UpdateProxies({}, {});
  config::SetProxyNameList({});
}

TEST_F(MethodEntriesTest, ProxyAndLiveUpdateEntries) {
  EXPECT_EQ(
      Call({{"id", "c"}, {"method", "changeProxy"}, {"arguments", {{"group-name", "none"}, {"proxy-name", "x"}}}}),
      Json({{"id", "c"}, {"result", "Not found group"}}));
  EXPECT_EQ(Call({{"id", "d"},
                  {"method", "asyncTestDelay"},
                  {"arguments", {{"proxy-name", "none"}, {"test-url", "http://t/"}}}}),
            Json({{"id", "d"}, {"result", {{"url", "http://t/"}, {"name", "none"}, {"value", -1}}}}));
  Json bad = Call({{"id", "u"}, {"method", "updateConfig"}, {"arguments", {{"mode", "fast"}}}});
  EXPECT_EQ(bad["error"]["code"], kInvalidArguments);
  EXPECT_EQ(bad["error"]["message"], "invalid arguments for updateConfig: invalid mode");
  EXPECT_EQ(Call({{"id", "n"}, {"method", "updateConfig"}, {"arguments", {{"mode", "rule"}}}}),
            Json({{"id", "n"}, {"result", "config is not applied"}}));
}

}  // namespace
}  // namespace zelk::core
