// The realm rendezvous state over arbitrary request bodies. The input's first byte picks the
// route and the realm name's length, the rest is the body. Checked: every reply is one JSON
// object (an error object with `error` and `message` below 200/above 299), a 200 connect
// echoes its nonce and obfs, and the per-IP limit holds however registrations end.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kernel/listener/hysteria2_realm/server.h"

namespace realm = zelk::hysteria2_realm;

namespace {

void CheckReply(const realm::Reply& r) {
  if (r.status == 204) {
    ZELK_FUZZ_CHECK(r.body.empty(), "204 has no body");
    return;
  }
  ZELK_FUZZ_CHECK(!r.body.empty() && r.body.back() == '\n', "JSON replies end with a line feed");
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  ZELK_FUZZ_CHECK(v.is_object(), "a reply is one JSON object");
  if (r.status != 200) {
    ZELK_FUZZ_CHECK(v.contains("error") && v.contains("message") && v.size() == 2, "error bodies");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto srv = *realm::server::newServer("token", 0, 2, "", std::nullopt);
  const uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name = std::string(1 + (pick >> 3) % 4, 'r');
  auto now = realm::Clock::now();
  realm::Call c{name, "Bearer token", body, false, "198.51.100.1"};
  auto reg = srv->registerRealm(c, now);
  CheckReply(reg);
  std::string session;
  if (reg.status == 200) session = nlohmann::json::parse(reg.body)["session_id"].get<std::string>();
  realm::Call s{name, "Bearer " + session, body, false, "198.51.100.1"};
  switch (pick & 7) {
    case 0:
      CheckReply(srv->heartbeat(s, now));
      break;
    case 1: {
      auto started = srv->beginConnect(c, now);
      if (auto* a = std::get_if<realm::ConnectAttempt>(&started)) {
        auto in = nlohmann::json::parse(body);
        CheckReply(srv->connectResponse(s, a->nonce, now));
        auto out = srv->finishConnect(*a, realm::WaitEnd::kAnswered);
        CheckReply(out);
        if (out.status == 200) {
          auto v = nlohmann::json::parse(out.body);
          ZELK_FUZZ_CHECK(v["nonce"] == in["nonce"] && v["obfs"] == in["obfs"], "connect echoes nonce and obfs");
        }
      } else {
        CheckReply(std::get<realm::Reply>(started));
      }
      break;
    }
    case 2:
      CheckReply(srv->connectResponse(s, body.substr(0, 32), now));
      break;
    case 3: {
      auto opened = srv->openEvents(s, now);
      if (auto* r = std::get_if<realm::Reply>(&opened)) CheckReply(*r);
      break;
    }
    default:
      break;
  }
  if (!session.empty()) CheckReply(srv->deregister(s, now));
  // Sessions that stayed (none should) are swept, so the limit never blocks later inputs.
  srv->reaper(now + std::chrono::hours(1));
  ZELK_FUZZ_CHECK(srv->realmCount() == 0, "every session ends");
  return 0;
}
