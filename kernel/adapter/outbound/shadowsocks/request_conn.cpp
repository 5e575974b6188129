#include "kernel/adapter/outbound/shadowsocks/request_conn.h"

namespace zelk::outbound::shadowsocks {

netio::Task<Result<size_t>> RequestConn::Write(std::span<const std::byte> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  // Header and payload in one write: one chunk on the wire, and never an empty write, which
  // an AEAD stream would send as its end marker.
  std::vector<std::byte> first;
  first.reserve(header_.size() + p.size());
  first.insert(first.end(), header_.begin(), header_.end());
  first.insert(first.end(), p.begin(), p.end());
  auto w = co_await conn_->Write(first);
  sent_.store(true, std::memory_order_release);
  header_ = {};
  if (!w) co_return Fail(std::move(w.error()));
  co_return p.size();
}

netio::Task<Result<void>> RequestConn::WriteBuffer(buf::Buffer b) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
  auto w = co_await Write(b.Bytes());
  if (!w) co_return Fail(std::move(w.error()));
  co_return Result<void>{};
}

}  // namespace zelk::outbound::shadowsocks
