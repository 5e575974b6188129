// Test support: upstream fakes that answer from memory, count their queries and may wait
// before answering, a query builder, and many queries at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/singleflight/latch.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns::testing {

inline Msg Question(std::string name, uint16_t qtype = message::type::A, uint16_t id = 7) {
  Msg q;
  q.header.id = id;
  q.header.recursion_desired = true;
  q.question.push_back({std::move(name), qtype, message::kClassINET});
  return q;
}

inline message::RR ARecord(const std::string& name, std::array<uint8_t, 4> ip, uint32_t ttl = 60) {
  return message::RR{name, message::type::A, message::kClassINET, ttl, message::AData{ip}};
}

// Answers with a fixed rcode and records after an optional delay (cut short by the context).
class FakeClient final : public dnsClient {
 public:
  FakeClient(std::string name, uint16_t rcode, std::vector<message::RR> answer, std::chrono::milliseconds delay = {})
      : name_(std::move(name)), rcode_(rcode), answer_(std::move(answer)), delay_(delay) {}
  std::string Address() const override { return "fake://" + name_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    ++calls;
    if (delay_.count() > 0) {
      auto [wait, cancel] = WithTimeout(ctx, delay_);
      co_await wait.Wait();
      if (auto err = ctx.Err()) co_return Fail(*err);
    }
    last = query;
    Msg r = message::ReplyTo(query);
    r.SetRcode(rcode_);
    r.answer = answer_;
    co_return r;
  }
  void ResetConnection() override { ++resets; }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  Msg last;

 private:
  std::string name_;
  uint16_t rcode_;
  std::vector<message::RR> answer_;
  std::chrono::milliseconds delay_;
};

// Runs n exchanges of www.example.test at once (ids 100 + i) and returns how many came back
// with their own id.
inline Task<int> Parallel(ClientPtr c, int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(n);
  auto done = std::make_shared<singleflight::Latch>();
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(
        ex,
        [](ClientPtr c, int i, auto ok, auto left, auto done) -> Task<void> {
          auto r = co_await c->ExchangeContext(
              Context(), Question("www.example.test.", message::type::A, static_cast<uint16_t>(100 + i)));
          if (r && r->header.id == 100 + i) ++*ok;
          if (--*left == 0) done->Release();
        }(c, i, ok, left, done),
        boost::asio::detached);
  }
  co_await done->AsyncWait();
  co_return ok->load();
}

}  // namespace zelk::dns::testing
