// Test support: a connection whose Close, called on a thread other than the one that made
// it, keeps that thread a while after closing: long enough for the task that owns the
// connection to see the close and end meanwhile, as a loaded machine may let it. It records
// the thread it is destroyed on, so a test can tell whether the closing thread was left its
// last owner.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

class LingeringCloseConn final : public netio::Conn {
 public:
  static constexpr std::chrono::milliseconds kLinger{500};

  explicit LingeringCloseConn(netio::ConnPtr inner) : inner_(std::move(inner)) {}
  ~LingeringCloseConn() override { destroyed_on_.set_value(std::this_thread::get_id()); }

  // Where the connection went; valid once, taken before the connection is handed on.
  std::future<std::thread::id> DestroyedOn() { return destroyed_on_.get_future(); }
  std::thread::id MadeOn() const { return made_on_; }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  Result<void> Close() override {
    auto r = inner_->Close();
    if (std::this_thread::get_id() != made_on_) std::this_thread::sleep_for(kLinger);
    return r;
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  netio::ConnPtr inner_;
  std::promise<std::thread::id> destroyed_on_;
  const std::thread::id made_on_ = std::this_thread::get_id();
};

}  // namespace zelk::testing
