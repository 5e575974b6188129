/*
 * Turns rendezvous operations into HTTP requests and their answers into typed results. The short
 * operations share Call, which adds the bearer, bounds the reply and makes a refusal of a status
 * outside 2xx; Events sends its own request because it reads the body chunk by chunk. Register
 * yields the session id that Heartbeat, Deregister, Events and AnswerConnect take as bearer, while
 * Register and Connect use the realm token. JSON is parsed with exceptions off, so a malformed
 * answer becomes an error result.
 */
#include "kernel/transport/hysteria2/realm_api.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "kernel/common/utils/hex.h"

namespace zelk::hysteria2 {

namespace {

// Answers are small JSON objects; the service itself reads at most 4 KiB.
constexpr int64_t kReplyLimit = 64 * 1024;

// A path segment percent-escaped but for RFC 3986's unreserved characters.
std::string Segment(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 could be as plain char. A '/' comes out as %2F, so the realm id "a/b" stays one segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string AddressesBody(const std::vector<std::string>& addresses) {
  return nlohmann::json{{"addresses", addresses}}.dump();
}

Result<std::vector<std::string>> AddressesOf(const nlohmann::json& j) {
  // A failed parse gives a discarded value, which is not an object, so callers need not test for
  // it first. An empty array passes; a single entry that is not a string fails the whole list.
  if (!j.is_object() || !j.contains("addresses") || !j["addresses"].is_array()) {
    return Fail(Error("realm: answer without addresses"));
  }
  std::vector<std::string> out;
  for (const auto& a : j["addresses"]) {
    if (!a.is_string()) return Fail(Error("realm: answer with a bad address"));
    out.push_back(a.get<std::string>());
  }
  return out;
}

template <size_t N>
Result<std::array<uint8_t, N>> HexField(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return Failf("realm: punch event without {}", key);
  auto bytes = utils::DecodeHex(j[key].get<std::string>());
  // The length must match before the copy into the fixed array: N = 16 takes exactly 32 hex
  // digits.
  if (!bytes || bytes->size() != N) return Failf("realm: punch event with a bad {}", key);
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// "realm: <what> failed: <status> <error>: <message>", from the service's error object.
Error Refusal(std::string_view what, int status, std::string_view body) {
  // A body that is not JSON leaves code and message empty, but the status is still reported, as in
  // "realm: connect failed: 502 : ".
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string code, message;
  if (j.is_object() && j.contains("error") && j["error"].is_string()) code = j["error"].get<std::string>();
  if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
  return Errorf("realm: {} failed: {} {}: {}", what, status, code, message);
}

}  // namespace

// Works on the text that Refusal writes, so the two wordings must change together. The spaces
// around the status keep 401 from matching a longer number such as 4010.
bool IsRefusal(const Error& e, int status) {
  return e.Message().starts_with("realm: ") &&
         e.Message().find(fmt::format(" failed: {} ", status)) != std::string::npos;
}

std::string RealmAPI::Url(std::string_view suffix) const {
  std::string base = o_.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/" + Segment(o_.realm_id) + std::string(suffix);
}

netio::Task<Result<std::string>> RealmAPI::Call(Context ctx, std::string what, std::string method, std::string path,
                                                std::string bearer, std::string body) {
  http::Header h{{"Authorization", {"Bearer " + bearer}}};
  // Has to be decided before the request line below moves the body away.
  if (!body.empty()) h["Content-Type"] = {"application/json"};
  auto r = co_await http::HttpRequest(ctx, Url(path), method, std::move(h), std::move(body), o_.http);
  if (!r) co_return Failf("realm: {} failed: {}", what, r.error());
  auto text = co_await r->ReadBody(kReplyLimit);
  if (!text) co_return Failf("realm: {} failed: {}", what, text.error());
  if (r->StatusCode() / 100 != 2) co_return Fail(Refusal(what, r->StatusCode(), *text));
  co_return std::move(*text);
}

netio::Task<Result<RealmSession>> RealmAPI::Register(Context ctx, std::vector<std::string> addresses) {
  auto text = co_await Call(ctx, "register", "POST", "", o_.token, AddressesBody(addresses));
  if (!text) co_return Fail(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("session_id") || !j["session_id"].is_string() ||
      j["session_id"].get<std::string>().empty()) {
    co_return Fail(Error("realm: register failed: answer without a session"));
  }
  RealmSession s{j["session_id"].get<std::string>(), 0};
  // The ttl is optional: when missing or not an integer it stays 0, whereas a missing or empty
  // session id fails the registration.
  if (j.contains("ttl") && j["ttl"].is_number_integer()) s.ttl = j["ttl"].get<int>();
  co_return s;
}

netio::Task<Result<void>> RealmAPI::Heartbeat(Context ctx, std::string session, std::vector<std::string> addresses) {
  // With no addresses the request has no body at all, rather than an empty array.
  auto text = co_await Call(ctx, "heartbeat", "POST", "/heartbeat", session,
                            addresses.empty() ? std::string() : AddressesBody(addresses));
  if (!text) co_return Fail(text.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> RealmAPI::Deregister(Context ctx, std::string session) {
  auto text = co_await Call(ctx, "deregister", "DELETE", "", session, "");
  if (!text) co_return Fail(text.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> RealmAPI::AnswerConnect(Context ctx, std::string session, punch::Nonce nonce,
                                                  std::vector<std::string> addresses) {
  // The nonce names the attempt in the path; as hex it needs no escaping.
  auto text = co_await Call(ctx, "connect response", "POST", "/connects/" + utils::EncodeHex(nonce), session,
                            AddressesBody(addresses));
  if (!text) co_return Fail(text.error());
  co_return Result<void>{};
}

netio::Task<Result<std::vector<std::string>>> RealmAPI::Connect(Context ctx, const PunchRequest& request) {
  // These keys are the ones ParsePunchEvent reads, the punch key going under "obfs", so keep both
  // in step.
  nlohmann::json body{{"addresses", request.addresses},
                      {"nonce", utils::EncodeHex(request.nonce)},
                      {"obfs", utils::EncodeHex(request.key)}};
  auto text = co_await Call(ctx, "connect", "POST", "/connect", o_.token, body.dump());
  if (!text) co_return Fail(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto addresses = AddressesOf(j);
  if (!addresses) co_return Failf("realm: connect failed: {}", addresses.error());
  co_return std::move(*addresses);
}

netio::Task<Result<void>> RealmAPI::Events(Context ctx, std::string session,
                                           std::function<void(StreamEvent)> on_event) {
  http::Header h{{"Authorization", {"Bearer " + session}}, {"Accept", {"text/event-stream"}}};
  auto r = co_await http::HttpRequest(ctx, Url("/events"), "GET", std::move(h), "", o_.http);
  if (!r) co_return Failf("realm: events failed: {}", r.error());
  // Stricter than Call: another 2xx status counts as a refusal here too. If its body cannot be
  // read, the status is still reported, so IsRefusal keeps working.
  if (r->StatusCode() != 200) {
    auto text = co_await r->ReadBody(kReplyLimit);
    co_return Fail(Refusal("events", r->StatusCode(), text ? *text : std::string()));
  }
  // Lives outside the loop because a chunk may complete several events or none; the parser is
  // drained after each feed. The callback runs inline, so the next chunk waits until it returns.
  EventStreamParser parser;
  for (;;) {
    auto chunk = co_await r->ReadChunk();
    if (!chunk) co_return Failf("realm: events failed: {}", chunk.error());
    if (chunk->empty()) co_return Result<void>{};  // the service ended the stream
    if (auto fed = parser.Feed(*chunk); !fed) co_return Fail(fed.error());
    StreamEvent e;
    while (parser.Next(e)) on_event(std::move(e));
  }
}

// Fails on the first bad field, so a returned request has a full 16-byte nonce and 32-byte key;
// its address strings are not parsed here.
Result<PunchRequest> ParsePunchEvent(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return Fail(Error("realm: punch event is not an object"));
  auto addresses = AddressesOf(j);
  if (!addresses) return Fail(addresses.error());
  auto nonce = HexField<16>(j, "nonce");
  if (!nonce) return Fail(nonce.error());
  auto key = HexField<32>(j, "obfs");
  if (!key) return Fail(key.error());
  return PunchRequest{std::move(*addresses), *nonce, *key};
}

}  // namespace zelk::hysteria2
