/*
 * Runs both ends of the SOCKS5 negotiation as a strict exchange: method selection, the
 * username/password step if chosen, then request and reply. Each side keeps one buffer and reuses
 * it for successive messages, so a value needed later is copied out before the next read. The
 * server reports through a result struct that keeps the user, command and target gathered before a
 * failure; the client returns either the bound address or an error.
 */
#include "kernel/transport/socks5/handshake.h"

#include <array>

namespace zelk::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0;
constexpr uint8_t kMethodUserPass = 2;

std::span<std::byte> AsBytes(std::span<uint8_t> b) { return std::as_writable_bytes(b); }

// Takes a view, so the bytes must live until the task has finished; callers pass static arrays or
// locals of the coroutine that awaits it.
netio::Task<Result<void>> WriteAll(netio::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(std::as_bytes(b));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

zelk::Error ErrAuth() { return zelk::Error("auth failed"); }

netio::Task<ServerHandshakeResult> ServerHandshake(netio::ConnPtr conn, auth::AuthenticatorPtr authenticator) {
  ServerHandshakeResult out;
  // Moves out away together with the fields set so far, so each use must end the handshake with
  // co_return.
  auto fail = [&out](zelk::Error e) {
    out.err = std::move(e);
    return std::move(out);
  };
  // Also receives the method list, so kMaxAddrLen must not fall below 255, the largest NMETHODS.
  std::array<uint8_t, kMaxAddrLen> buf{};
  // VER and NMETHODS, then the methods; the version is not checked.
  if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(2))); !r) {
    co_return fail(r.error());
  }
  size_t nmethods = buf[1];
  // The whole list is consumed even where the choice does not depend on it; leftover methods would
  // be taken for the next message.
  if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(nmethods))); !r) {
    co_return fail(r.error());
  }
  // A client that offers only username/password to a listener without users is taken through
  // the sub-negotiation and accepted whatever it sends.
  if (!authenticator && nmethods == 1 && buf[0] == kMethodUserPass) {
    authenticator = auth::AlwaysValid();
  }
  // With users configured, method 2 is chosen without looking at the offer, even for a client that
  // listed only 0.
  if (authenticator) {
    static constexpr uint8_t kChoose[] = {kVersion, kMethodUserPass};
    if (auto w = co_await WriteAll(*conn, kChoose); !w) co_return fail(w.error());
    // Sub-negotiation version 1 and a non-zero status, which means refusal.
    static constexpr uint8_t kRefused[] = {1, 1};
    std::array<uint8_t, 255> cred{};
    if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(2))); !r) {
      co_return fail(r.error());
    }
    size_t ulen = buf[1];
    // An empty name, like an empty password below, is refused before Verify is asked, so
    // AlwaysValid does not let it through.
    if (ulen == 0) {
      if (auto w = co_await WriteAll(*conn, kRefused); !w) co_return fail(w.error());
      co_return fail(ErrAuth());
    }
    if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(cred).first(ulen))); !r) {
      co_return fail(r.error());
    }
    // Copied now because cred is reused for the password.
    out.user.assign(reinterpret_cast<const char*>(cred.data()), ulen);
    auto plenByte = co_await ReadByte(*conn);
    if (!plenByte) co_return fail(plenByte.error());
    auto plen = static_cast<uint8_t>(*plenByte);
    if (plen == 0) {
      if (auto w = co_await WriteAll(*conn, kRefused); !w) co_return fail(w.error());
      co_return fail(ErrAuth());
    }
    if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(cred).first(plen))); !r) {
      co_return fail(r.error());
    }
    std::string pass(reinterpret_cast<const char*>(cred.data()), plen);
    if (!authenticator->Verify(out.user, pass)) {
      if (auto w = co_await WriteAll(*conn, kRefused); !w) co_return fail(w.error());
      co_return fail(ErrAuth());
    }
    static constexpr uint8_t kAccepted[] = {1, 0};
    if (auto w = co_await WriteAll(*conn, kAccepted); !w) co_return fail(w.error());
  } else {
    static constexpr uint8_t kNoAuth[] = {kVersion, kMethodNoAuth};
    if (auto w = co_await WriteAll(*conn, kNoAuth); !w) co_return fail(w.error());
  }

  // VER CMD RSV; only the command is used.
  if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(3))); !r) {
    co_return fail(r.error());
  }
  // Saved before ReadAddr, which is handed the same buffer.
  out.command = buf[1];
  auto target = co_await ReadAddr(*conn, std::as_writable_bytes(std::span(buf)));
  if (!target) co_return fail(target.error());
  // Copied into the result because buf ends with this coroutine.
  out.target.assign(target->begin(), target->end());
  // Checked after the address has been read, so the result names the target of a refused command
  // too.
  if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
    co_return fail(ReplyError(static_cast<uint8_t>(ReplyCode::CommandNotSupported)));
  }
  auto local = ParseAddrToSocksAddr(conn->LocalAddr());
  if (!local || local->empty()) co_return fail(ReplyError(static_cast<uint8_t>(ReplyCode::AddressNotSupported)));
  std::array<std::byte, 3 + kMaxAddrLen> reply{std::byte{kVersion}, std::byte{0}, std::byte{0}};
  std::copy(local->begin(), local->end(), reply.begin() + 3);
  if (auto w = co_await conn->Write(std::span(reply).first(3 + local->size())); !w) {
    co_return fail(w.error());
  }
  co_return std::move(out);
}

// target and user are taken by value, so they live in the coroutine's frame across its
// suspensions.
netio::Task<Result<Addr>> ClientHandshake(netio::ConnPtr conn, Addr target, uint8_t command, std::optional<User> user) {
  const uint8_t hello[] = {kVersion, 1, user ? kMethodUserPass : kMethodNoAuth};
  if (auto w = co_await WriteAll(*conn, hello); !w) co_return Fail(w.error());
  std::array<uint8_t, kMaxAddrLen> buf{};
  if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(2))); !r) {
    co_return Fail(r.error());
  }
  if (buf[0] != kVersion) co_return Fail(Error("SOCKS version error"));
  // The server's choice decides, not the offer: method 2 without a user fails, and method 0 goes
  // on without sending the credentials.
  if (buf[1] == kMethodUserPass) {
    if (!user) co_return Fail(ErrAuth());
    std::vector<uint8_t> sub;
    // Version and two length bytes are the 3; user "a" with password "b" gives 1, 1, 'a', 1, 'b'.
    sub.reserve(3 + user->username.size() + user->password.size());
    sub.push_back(1);
    sub.push_back(static_cast<uint8_t>(user->username.size()));
    sub.insert(sub.end(), user->username.begin(), user->username.end());
    sub.push_back(static_cast<uint8_t>(user->password.size()));
    sub.insert(sub.end(), user->password.begin(), user->password.end());
    if (auto w = co_await WriteAll(*conn, sub); !w) co_return Fail(w.error());
    if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(2))); !r) {
      co_return Fail(r.error());
    }
    if (buf[1] != 0) co_return Fail(Error("rejected username/password"));
  } else if (buf[1] != kMethodNoAuth) {
    co_return Fail(Error("SOCKS need auth"));
  }
  std::vector<std::byte> req{std::byte{kVersion}, std::byte{command}, std::byte{0}};
  req.insert(req.end(), target.begin(), target.end());
  if (auto w = co_await conn->Write(req); !w) co_return Fail(w.error());
  // Only the part before the address, so a refusal is reported by its code even when no address
  // follows.
  if (auto r = co_await netio::ReadFull(*conn, AsBytes(std::span(buf).first(3))); !r) {
    co_return Fail(r.error());
  }
  // A refused request (the target unreachable, the command not allowed) is no tunnel.
  if (buf[1] != 0) co_return Fail(ReplyError(buf[1]));
  auto bound = co_await ReadAddr(*conn, std::as_writable_bytes(std::span(buf)));
  if (!bound) co_return Fail(bound.error());
  co_return Addr(bound->begin(), bound->end());
}

}  // namespace zelk::socks5
