#include "kernel/transport/shadowtls/v2_session.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zelk::shadowtls {
namespace {

// What the session meets when it wants more than the staged record.
constexpr std::string_view kStagedRecordTaken = "shadow-tls: staged record taken";

}  // namespace

netio::Task<Result<size_t>> sessionTransport::Read(std::span<std::byte> p) {
  if (!detached_) co_return co_await conn_->Read(p);
  if (staged_.empty()) co_return Fail(Error(std::string(kStagedRecordTaken)));
  size_t n = std::min(p.size(), staged_.size());
  std::memcpy(p.data(), staged_.data(), n);
  staged_ = staged_.subspan(n);
  co_return n;
}

netio::Task<Result<size_t>> sessionTransport::Write(std::span<const std::byte> p) {
  if (!detached_) co_return co_await conn_->Write(p);
  co_return Fail(Error("shadow-tls: the TLS session no longer writes"));
}

netio::Task<bool> sessionRecords::Owns(std::span<const uint8_t> frame) {
  if (ended_) co_return false;
  transport_->Stage(frame);
  std::array<std::byte, 512> sink;
  for (;;) {
    // Application data of the session is the handshake server's as well: read and dropped.
    auto n = co_await session_->Read(sink);
    if (n) continue;
    transport_->Stage({});
    const Error& err = n.error();
    if (err.Message() == kStagedRecordTaken) co_return true;
    ended_ = true;
    // An alert that opened (close_notify reads as the end of the stream) is the session's
    // last record; any other failure means the record was not the session's.
    co_return err.Is(ErrorKind::kEof) || err.Message().starts_with("remote error: tls: ");
  }
}

}  // namespace zelk::shadowtls
