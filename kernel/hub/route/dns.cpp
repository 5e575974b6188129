/*
 * Answers DNS questions over HTTP in two forms. The query route builds a DNS message from a name
 * and type, sends its wire form through the main resolver and renders the parsed reply as JSON.
 * The DoH handler takes a ready wire message from the "dns" parameter or a POST body, passes it to
 * the relay service and writes the answer's bytes back. Both refuse when their DNS part is not set
 * up, and both limit the exchange to the same timeout.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/message/message.h"
#include "kernel/dns/relay/relay.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/util.h"
#include "kernel/hub/route/dns_text.h"
#include "kernel/hub/route/mounts.h"

namespace zelk::route {

namespace msg = dns::message;

namespace {

// Shared by both handlers. It starts just before the exchange, so decoding the request does not
// count against it.
constexpr auto kDNSTimeout = std::chrono::seconds(5);
// Used both as the size of the answer buffer and as the limit given to the relay, so the two must
// stay equal.
constexpr size_t kDoHAnswerLimit = 2048;
constexpr size_t kDoHMaxQuery = 65535;

// The codec's mnemonic, compared case-sensitively.
std::optional<uint16_t> TypeByName(std::string_view name) {
  // Built on the first call and kept for the life of the process; initialization of a
  // function-local static is thread-safe. The counter is 32 bits wide because a 16-bit one would
  // wrap from 0xffff to 0 and the loop would never end.
  static const auto* table = [] {
    auto* m = new std::map<std::string, uint16_t, std::less<>>;
    for (uint32_t t = 1; t <= 0xffff; ++t) {
      if (dns::KnownType(static_cast<uint16_t>(t))) m->emplace(dns::TypeString(static_cast<uint16_t>(t)), t);
    }
    return m;
  }();
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// The ordered JSON type keeps the keys as inserted, so the order of these assignments is the order
// in the output.
nlohmann::ordered_json Records(const std::vector<msg::RR>& rrs) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& rr : rrs) {
    nlohmann::ordered_json j;
    j["name"] = rr.name;
    j["type"] = rr.rtype;
    j["TTL"] = rr.ttl;
    j["data"] = RRDataText(rr);
    list.push_back(std::move(j));
  }
  return list;
}

web::Task<void> queryDNS(web::ExchangePtr ex) {
  auto resolver = resolver::MainResolverHook.Load();
  if (!resolver) {
    web::RenderError(*ex->w, 500, web::newError("DNS section is disabled"));
    co_return;
  }
  auto name = ex->req.Query("name");
  auto typeText = ex->req.Query("type");
  if (typeText.empty()) typeText = "A";
  auto qtype = TypeByName(typeText);
  if (!qtype) {
    web::RenderError(*ex->w, 400, web::newError("invalid query type"));
    co_return;
  }
  // Makes the name fully qualified: "example.com" becomes "example.com.", and an empty name
  // becomes ".", the root.
  if (!name.ends_with('.')) name.push_back('.');
  msg::Msg query;
  query.header.id = dns::NewTransactionID();
  query.header.recursion_desired = true;
  query.question.push_back(msg::Question{name, *qtype, msg::kClassINET});
  // The resolver exchanges wire bytes, not message objects, hence the packing here and the parsing
  // of the answer below.
  auto wire = msg::Pack(query);
  if (!wire) {
    web::RenderError(*ex->w, 500, web::newError(wire.error().Message()));
    co_return;
  }
  // Derived from the background context, not from the request's, so this timeout is what bounds
  // the exchange.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSTimeout);
  auto answer = co_await resolver->ExchangeContext(ctx, std::move(*wire));
  if (!answer) {
    web::RenderError(*ex->w, 500, web::newError(answer.error().Message()));
    co_return;
  }
  auto reply = msg::Parse(*answer);
  if (!reply) {
    web::RenderError(*ex->w, 500, web::newError(reply.error().Message()));
    co_return;
  }
  nlohmann::ordered_json j;
  // A DNS-level failure is still an HTTP 200: a name that does not exist shows up as Status 3.
  j["Status"] = reply->Rcode();
  auto questions = nlohmann::ordered_json::array();
  for (const auto& q : reply->question) {
    nlohmann::ordered_json qj;
    qj["Name"] = q.name;
    qj["Qtype"] = q.qtype;
    qj["Qclass"] = q.qclass;
    questions.push_back(std::move(qj));
  }
  j["Question"] = std::move(questions);
  j["TC"] = reply->header.truncated;
  j["RD"] = reply->header.recursion_desired;
  j["RA"] = reply->header.recursion_available;
  j["AD"] = reply->header.authenticated_data;
  j["CD"] = reply->header.checking_disabled;
  // Empty record sections are left out altogether, while "Question" is always written, if need be
  // as an empty array.
  if (!reply->answer.empty()) j["Answer"] = Records(reply->answer);
  if (!reply->authority.empty()) j["Authority"] = Records(reply->authority);
  if (!reply->additional.empty()) j["Additional"] = Records(reply->additional);
  web::RenderJSON(*ex->w, 200, j);
}

// base64url without "=" fill (RFC 8484).
std::optional<std::vector<std::byte>> DecodeBase64URL(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Each character carries 6 bits, so a single one left after full groups of four cannot make up a
  // byte. An empty string passes and gives no bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits simply shift out at the top, which is well defined for an unsigned type. For "AQ"
    // the values 0 and 16 give 12 bits: the upper 8 form the byte 1 and the low 4 are zero. "AR"
    // ends in 17, leaving a 1 in those low bits, and is refused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

web::Task<void> dohHandler(web::ExchangePtr ex) {
  if (!dns::relay::CurrentService()) {
    web::RenderPlain(*ex->w, 500, "DNS section is disabled");
    co_return;
  }
  std::vector<std::byte> query;
  if (ex->req.method == "GET") {
    auto decoded = DecodeBase64URL(ex->req.Query("dns"));
    if (!decoded) {
      web::RenderPlain(*ex->w, 500, "illegal base64 data in the dns parameter");
      co_return;
    }
    query = std::move(*decoded);
  } else if (ex->req.method == "POST") {
    // The header value is compared whole, so a media type with parameters after it does not match.
    if (ex->req.header.Get("Content-Type") != "application/dns-message") {
      web::RenderPlain(*ex->w, 500, "invalid content-type");
      co_return;
    }
    // substr limits the length without failing when the body is shorter.
    auto body = std::string_view(ex->req.body).substr(0, kDoHMaxQuery);
    auto bytes = std::as_bytes(std::span(body.data(), body.size()));
    query.assign(bytes.begin(), bytes.end());
  } else {
    web::RenderPlain(*ex->w, 405, "method not allowed");
    co_return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSTimeout);
  // Lives in the coroutine frame, so it stays valid while the relay is suspended and until the
  // answer has been written.
  std::vector<std::byte> buf(kDoHAnswerLimit);
  auto answer = co_await dns::relay::relayDnsPacket(ctx, query, buf, kDoHAnswerLimit);
  if (!answer) {
    web::RenderPlain(*ex->w, 500, answer.error().Message());
    co_return;
  }
  // The content type has to be set before WriteHeader sends the status and headers.
  ex->w->Header().Set("Content-Type", "application/dns-message");
  ex->w->WriteHeader(200);
  ex->w->Write(std::string_view(reinterpret_cast<const char*>(answer->bytes.data()), answer->bytes.size()));
}

void dnsRouter(web::Router& r) { r.Get("/query", queryDNS); }

}  // namespace zelk::route
