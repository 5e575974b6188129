/*
 * Serves AnyTLS clients behind the secured listener. New prepares the padding scheme, the table of
 * password digests and the tunnel handler, which all connections share; the table is const from
 * then on and is read without a lock. HandleConn authenticates a connection by its preamble and
 * runs a session on what follows, and ServeStream reads the destination of each stream and passes
 * it to the handler.
 */
#include "kernel/listener/anytls/anytls.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/cached.h"
#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/anytls/server.h"
#include "kernel/transport/anytls/session.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::listener::anytls {
namespace {

using zelk::anytls::PasswordDigest;
using zelk::listener::inbound::Additions;
using Users = std::shared_ptr<const std::map<PasswordDigest, std::string>>;

constexpr size_t kFirstReadSize = 16384;
// A client must have sent its preamble by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

netio::Task<void> ServeStream(sing::ListenerHandlerPtr handler, Additions additions, zelk::anytls::StreamPtr stream) {
  auto target = co_await socks5::ReadAddr0(*stream);
  // Success is reported before the handler gets the stream, so it means that the address was read,
  // not that the destination was reached.
  if (!target || !co_await stream->HandshakeSuccess()) {
    (void)stream->Close();
    co_return;
  }
  co_await handler->HandleSocket(*target, stream, std::move(additions));
  (void)stream->Close();
}

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> HandleConn(sing::ListenerHandlerPtr handler, Users users, zelk::anytls::PaddingRefPtr padding,
                             std::shared_ptr<const Additions> additions, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  std::vector<std::byte> first(kFirstReadSize);
  // There is a single read, so the preamble has to arrive whole in it.
  auto n = co_await conn->Read(first);
  const auto preamble = n ? zelk::anytls::ParsePreamble(std::span(first).first(*n)) : std::nullopt;
  // A failed read, a malformed preamble and an unknown digest all end up as users->end() and get
  // the same silent close.
  const auto user = preamble ? users->find(preamble->digest) : users->end();
  if (user == users->end()) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  first.resize(*n);
  // Bytes behind the preamble already belong to the session: of 100 bytes read with a preamble of
  // 40, the last 60 go to the carrier.
  first.erase(first.begin(), first.begin() + std::ptrdiff_t(preamble->length));
  auto carrier = std::make_shared<net::CachedConn>(conn, std::move(first));
  // Copied because the list is shared between connections, while the user's name belongs to this
  // one.
  Additions mine = *additions;
  mine.push_back(zelk::listener::inbound::WithInUser(user->second));
  auto session = zelk::anytls::Session::NewServer(
      carrier, std::move(padding),
      [handler, mine = std::move(mine)](zelk::anytls::StreamPtr s) { return ServeStream(handler, mine, std::move(s)); },
      co_await boost::asio::this_coro::executor);
  co_await session->Run();
  (void)conn->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, const ServerConfig& config,
                                      api::TunnelPtr tunnel, Additions additions) {
  auto padding = std::make_shared<zelk::anytls::PaddingRef>();
  const std::string_view scheme =
      config.PaddingScheme.empty() ? zelk::anytls::kDefaultPaddingScheme : std::string_view(config.PaddingScheme);
  if (!zelk::anytls::UpdatePaddingScheme(scheme, *padding)) return Fail(Error("incorrect padding scheme format"));
  auto users = std::make_shared<std::map<PasswordDigest, std::string>>();
  // Keyed by digest, as that is what a client sends. Users with the same password share one entry,
  // which keeps the name that sorts last.
  for (const auto& [name, password] : config.Users) (*users)[zelk::anytls::DigestOf(password)] = name;
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::AnyTLS, {}});
  return security::ServeSecured(
      lc, config.Listen, config.Security, tunnel, std::move(additions), "ANYTLS",
      [handler, users = Users(users), padding](netio::ConnPtr conn, std::shared_ptr<const Additions> additions) {
        return HandleConn(handler, users, padding, std::move(additions), std::move(conn));
      });
}

}  // namespace zelk::listener::anytls
