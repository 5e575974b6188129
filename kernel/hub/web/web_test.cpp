/*
 * Drives the router, the middlewares and the WebSocket handshake through Serve, which runs one
 * request against a router and gives back the status, body and headers to compare. Handlers built
 * by Says answer with their label and the matched parameters, so one string shows both which route
 * ran and what it captured. Preflight builds a router with CORS in front of authentication for the
 * CORS tests. Frame headers, token comparison and parameter decoding are called directly, without
 * a router.
 */
#include <gtest/gtest.h>

#include "kernel/hub/web/middleware.h"
#include "kernel/hub/web/test_writer.h"
#include "kernel/hub/web/websocket.h"

namespace zelk::web {
namespace {

using testing::Serve;
using testing::Served;

// Parameters are appended in the iteration order of params, and the expected bodies depend on it:
// name is printed before providerName although providerName comes first in the path. An empty
// wildcard prints nothing, so /ui/ answers plain "files".
Handler Says(std::string text) {
  return [text](ExchangePtr ex) -> Task<void> {
    std::string out = text;
    for (const auto& [k, v] : ex->req.params) out += " " + k + "=" + v;
    if (!ex->req.wildcard.empty()) out += " *=" + ex->req.wildcard;
    RenderPlain(*ex->w, 200, out);
    co_return;
  };
}

// healthcheck and {name} are siblings under the same provider, so p1/healthcheck fits both and
// must answer "check". A known path with an unregistered method gives 405, an unknown path 404.
TEST(RouterTest, LiteralsWinOverParametersAndMethodsAreTold) {
  Router r;
  r.Route("/providers/proxies", [](Router& s) {
    s.Get("/", Says("list"));
    s.Route("/{providerName}", [](Router& p) {
      p.Get("/", Says("provider"));
      p.Get("/healthcheck", Says("check"));
      p.Get("/{name}", Says("proxy"));
    });
  });
  r.Get("/ui", Says("redirect"));
  r.Get("/ui/*", Says("files"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // a%2Fb has to stay one segment, so matching works on the escaped path and the parameter keeps
  // its escapes. A trailing slash makes no difference for the nested "/" route, while /ui and /ui/
  // are two routes with different handlers.
  const Case cases[] = {
      {"GET", "/providers/proxies", 200, "list"},
      {"GET", "/providers/proxies/", 200, "list"},
      {"GET", "/providers/proxies/p1", 200, "provider providerName=p1"},
      {"GET", "/providers/proxies/p1/healthcheck", 200, "check providerName=p1"},
      {"GET", "/providers/proxies/p1/a%2Fb", 200, "proxy name=a%2Fb providerName=p1"},
      {"PUT", "/providers/proxies/p1", 405, ""},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/ui", 200, "redirect"},
      {"GET", "/ui/", 200, "files"},
      {"GET", "/ui/js/app.js", 200, "files *=js/app.js"},
  };
  for (const auto& c : cases) {
    auto got = Serve(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, MiddlewaresRunInOrderAndMayAnswer) {
  Router r;
  std::string order;
  r.UseRoot([&](ExchangePtr ex, Handler next) -> Task<void> {
    order += "root ";
    co_await next(ex);
  });
  r.Group([&](Router& g) {
    g.Use([&](ExchangePtr ex, Handler next) -> Task<void> {
      order += "group ";
      // Returning without awaiting next ends the chain here: the handler for /x does not run and
      // the 401 is the whole reply.
      if (ex->req.Query("stop") == "1") {
        RenderError(*ex->w, 401, ErrUnauthorized());
        co_return;
      }
      co_await next(ex);
    });
    g.Get("/x", Says("x"));
  });
  EXPECT_EQ(Serve(r, "GET", "/x").body, "x");
  // Compared before the second request, because that one appends to the same string.
  EXPECT_EQ(order, "root group ");
  auto refused = Serve(r, "GET", "/x?stop=1");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"message\":\"Unauthorized\"}\n");
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
}

TEST(ReplyTest, JsonEscapesMarkupCharacters) {
  Router r;
  r.Get("/", [](ExchangePtr ex) -> Task<void> {
    RenderError(*ex->w, 400, newError("<a&b>"));
    co_return;
  });
  EXPECT_EQ(Serve(r, "GET", "/").body, "{\"message\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

TEST(ReplyTest, EscapedParametersDecodeAsPathSegments) {
  Request req;
  req.params["name"] = "a%2Fb%20c";
  EXPECT_EQ(getEscapeParam(req, "name"), "a/b c");
  // %zz is no valid escape, so the raw text comes back whole instead of an error or a partly
  // decoded value.
  req.params["name"] = "bad%zz";
  EXPECT_EQ(getEscapeParam(req, "name"), "bad%zz");
}

// The unequal pairs differ in the last byte, in the length and in the first byte, so a comparison
// that stops early or ignores length or case would fail here.
TEST(AuthTest, SafeEqual) {
  EXPECT_TRUE(safeEqual("secret", "secret"));
  EXPECT_TRUE(safeEqual("", ""));
  EXPECT_FALSE(safeEqual("secret", "secreT"));
  EXPECT_FALSE(safeEqual("secret", "secret "));
  EXPECT_FALSE(safeEqual("Secret", "secret"));
}

TEST(AuthTest, BearerAndWebSocketToken) {
  Router r;
  r.Group([](Router& g) {
    g.Use(authentication("s3"));
    g.Get("/", Says("ok"));
  });
  auto with = [](std::vector<std::pair<std::string, std::string>> hs) {
    Fields f;
    for (auto& [k, v] : hs) f.Add(k, v);
    return f;
  };
  struct Case {
    std::string target;
    Fields header;
    int status;
  };
  // The header must be "Bearer", one space and the secret, with nothing folded or trimmed. On a
  // WebSocket request a token that is not empty decides alone: token=no is refused despite a valid
  // Authorization header, while an empty token falls back to that header.
  const Case cases[] = {
      {"/", with({}), 401},
      {"/", with({{"Authorization", "Bearer s3"}}), 200},
      {"/", with({{"Authorization", "bearer s3"}}), 401},
      {"/", with({{"Authorization", "Bearer  s3"}}), 401},
      {"/", with({{"Authorization", "Bearers3"}}), 401},
      {"/", with({{"Authorization", "Bearer s3 "}}), 401},
      {"/?token=s3", with({{"Upgrade", "websocket"}}), 200},
      {"/?token=no", with({{"Upgrade", "websocket"}, {"Authorization", "Bearer s3"}}), 401},
      {"/?token=", with({{"Upgrade", "websocket"}, {"Authorization", "Bearer s3"}}), 200},
      {"/?token=s3", with({}), 401},  // the token counts only for WebSocket requests
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serve(r, "GET", c.target, c.header).status, c.status) << c.target << " " << c.header.Get("Authorization");
  }
}

// No Authorization header is sent, so a preflight that got past the CORS middleware to the group's
// authentication could not succeed.
Served Preflight(const Cors& cors, std::string origin, bool privateNet = false) {
  Router r;
  r.UseRoot(corsMiddleware(cors));
  r.Group([](Router& g) {
    g.Use(authentication("s3"));
    g.Get("/", Says("ok"));
  });
  Fields f;
  f.Add("Origin", origin);
  f.Add("Access-Control-Request-Method", "put");
  f.Add("Access-Control-Request-Headers", "authorization, content-type");
  if (privateNet) f.Add("Access-Control-Request-Private-Network", "true");
  return Serve(r, "OPTIONS", "/", f);
}

TEST(CorsTest, PreflightIsAnsweredBeforeAuthentication) {
  auto got = Preflight(Cors{{"*"}, false}, "http://dash.example");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Origin"), "*");
  // The request said "put": the method is answered in upper case, whereas the list of headers is
  // returned as it was sent.
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(got.header.Get("Access-Control-Allow-Headers"), "authorization, content-type");
  EXPECT_EQ(got.header.Get("Access-Control-Max-Age"), "300");
  EXPECT_FALSE(got.header.Has("Access-Control-Allow-Private-Network"));
}

TEST(CorsTest, OriginsEchoWildcardsAndPrivateNetwork) {
  // The pattern is matched without regard to case, but the reply repeats the origin as the client
  // spelled it, not as the pattern has it.
  Cors cors{{"https://*.Example.com", "http://one.test"}, true};
  auto sub = Preflight(cors, "https://dash.example.COM", true);
  EXPECT_EQ(sub.header.Get("Access-Control-Allow-Origin"), "https://dash.example.COM");
  EXPECT_EQ(sub.header.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(Preflight(cors, "http://one.test").header.Get("Access-Control-Allow-Origin"), "http://one.test");
  // A preflight from an unlisted origin also ends with 200; the refusal lies in the absent
  // Allow-Origin header, which the browser acts on.
  auto other = Preflight(cors, "http://other.test");
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header.Has("Access-Control-Allow-Origin"));

  // An actual request from a disallowed origin is still served, without CORS headers.
  Router r;
  r.UseRoot(corsMiddleware(cors));
  r.Get("/", Says("ok"));
  Fields f;
  f.Add("Origin", "http://other.test");
  auto served = Serve(r, "GET", "/", f);
  EXPECT_EQ(served.body, "ok");
  // Vary is expected even when the origin is not allowed, so that a cache keeps the replies to
  // different origins apart.
  EXPECT_EQ(served.header.Get("Vary"), "Origin");
  EXPECT_FALSE(served.header.Has("Access-Control-Allow-Origin"));
}

// The lengths sit on both sides of each change of format: 125 is the last to fit in the second
// byte, 126 the first with two length bytes, 65536 the first with eight. The expected strings are
// given explicit sizes because a literal containing zero bytes would otherwise be cut at the first
// one.
TEST(WebSocketTest, FrameHeaderLengths) {
  EXPECT_EQ(wsFrameHeader(kOpText, 125), std::string("\x81\x7d", 2));
  EXPECT_EQ(wsFrameHeader(kOpText, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(wsFrameHeader(kOpText, 65535), std::string("\x81\x7e\xff\xff", 4));
  EXPECT_EQ(wsFrameHeader(kOpText, 65536), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
}

TEST(WebSocketTest, HandshakeRefusals) {
  Router r;
  r.Get("/ws", [](ExchangePtr ex) -> Task<void> { (void)co_await wsUpgrade(ex); });
  // POST is routed as well so that the method check inside wsUpgrade is reached; otherwise the
  // router would answer 405 itself, with an empty body.
  r.Post("/ws", [](ExchangePtr ex) -> Task<void> { (void)co_await wsUpgrade(ex); });
  // Headers that pass the checks, including a mixed-case Upgrade and a Connection list. Each GET
  // case spoils one of them, so the body tells which check refused it.
  auto base = [] {
    Fields f;
    f.Add("Host", "x");
    f.Add("Upgrade", "WebSocket");
    f.Add("Connection", "keep-alive, Upgrade");
    f.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    f.Add("Sec-WebSocket-Version", "13");
    return f;
  };
  struct Case {
    std::string method;
    std::function<void(Fields&)> edit;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", [](Fields&) {}, 405, "handshake error: bad HTTP request method"},
      {"GET", [](Fields& f) { f.Del("Host"); }, 400, "handshake error: bad Host header"},
      {"GET", [](Fields& f) { f.Set("Upgrade", "h2c"); }, 400, "handshake error: bad Upgrade header"},
      {"GET", [](Fields& f) { f.Set("Connection", "close"); }, 400, "handshake error: bad Connection header"},
      {"GET", [](Fields& f) { f.Set("Sec-WebSocket-Key", "short"); }, 400,
       "handshake error: bad Sec-WebSocket-Key header"},
      {"GET", [](Fields& f) { f.Set("Sec-WebSocket-Version", "8"); }, 426,
       "handshake error: bad Sec-WebSocket-Version header"},
      {"GET", [](Fields& f) { f.Del("Sec-WebSocket-Version"); }, 400,
       "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one edit does not carry over into the next.
    auto f = base();
    c.edit(f);
    auto got = Serve(r, c.method, "/ws", f);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(c.body.size()));
    // Only a wrong version is told which one to use; a missing version gets a 400 without this
    // header.
    EXPECT_EQ(got.header.Has("Sec-WebSocket-Version"), c.status == 426);
  }
}

}  // namespace
}  // namespace zelk::web
