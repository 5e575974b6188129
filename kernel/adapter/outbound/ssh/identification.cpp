#include "kernel/adapter/outbound/ssh/identification.h"

#include <algorithm>
#include <cstring>

#include <libssh/libssh.h>

#include "kernel/common/net/wrapped.h"

namespace zelk::outbound::ssh {
namespace {

// An identification line is at most 255 bytes with its CR LF (RFC 4253, section 4.2).
constexpr size_t kMaxLine = 255;

// The copy loop never reads past it (it is not reader-replaceable): its reads hold the line.
class IdentificationConn final : public net::WrappedConn {
 public:
  IdentificationConn(netio::ConnPtr inner, std::string wanted, std::shared_ptr<notify::Waker> adopted)
      : net::WrappedConn(std::move(inner)), wanted_(std::move(wanted)), adopted_(std::move(adopted)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!swapped_) {
      if (auto r = co_await Swap(); !r) co_return Fail(std::move(r.error()));
    }
    if (!pending_.empty()) {
      const size_t n = std::min(p.size(), pending_.size());
      std::memcpy(p.data(), pending_.data(), n);
      pending_.erase(0, n);
      co_return n;
    }
    co_return co_await conn_->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }

 private:
  // Reads libssh's line (and whatever came with it), then waits for the session thread.
  netio::Task<Result<void>> Swap() {
    std::array<std::byte, 512> buf;
    size_t eol;
    while ((eol = pending_.find("\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxLine) co_return Fail(Error("ssh: identification line too long"));
      auto n = co_await conn_->Read(buf);
      if (!n) co_return Fail(std::move(n.error()));
      pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const int adopted = co_await adopted_->Wait();
    if (adopted == 1) pending_.replace(0, eol, wanted_);
    swapped_ = true;
    co_return Result<void>{};
  }

  std::string wanted_;
  std::shared_ptr<notify::Waker> adopted_;
  std::string pending_;
  bool swapped_ = false;
};

}  // namespace

bool AdoptIdentification(ssh_session_struct* session, const std::string& wanted,
                         const std::shared_ptr<notify::Waker>& adopted) {
  const char* sent = ssh_get_clientbanner(session);
  if (sent == nullptr) return false;
  const size_t have = std::strlen(sent);
  // libssh keeps the text it sent in a buffer of its length and reads it back by its length:
  // a text no longer than it fits in place.
  if (!wanted.empty() && wanted.size() <= have) {
    char* text = const_cast<char*>(sent);
    std::memcpy(text, wanted.data(), wanted.size());
    text[wanted.size()] = '\0';
    adopted->Wake(1);
  } else {
    adopted->Wake(0);
  }
  return true;
}

netio::ConnPtr NewIdentificationConn(netio::ConnPtr libssh, std::string wanted,
                                     std::shared_ptr<notify::Waker> adopted) {
  return std::make_shared<IdentificationConn>(std::move(libssh), std::move(wanted), std::move(adopted));
}

}  // namespace zelk::outbound::ssh
