// Test support: a DNS service that answers every query with a number of A records (or fails),
// installed in the service slot for the length of a test.
#pragma once

#include <atomic>

#include "kernel/dns/relay/relay.h"

namespace zelk::dns::relay::testing {

class FakeService : public Service {
 public:
  // count < 0: every query fails.
  explicit FakeService(int count, uint16_t rcode = message::rcode::Success) : count_(count), rcode_(rcode) {}
  netio::Task<Result<message::Msg>> ServeMsg(Context, message::Msg q) override {
    ++calls;
    if (count_ < 0) co_return Fail(Error("upstream failed"));
    message::Msg a;
    a.header.id = 999;  // the relay replaces it with the query's
    a.header.recursion_available = true;
    a.question = q.question;
    for (int i = 0; i < count_; ++i) {
      message::RR rr;
      rr.name = q.question.empty() ? "." : q.question.front().name;
      rr.rtype = message::type::A;
      rr.ttl = 60;
      rr.data = message::AData{{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
      a.answer.push_back(std::move(rr));
    }
    a.SetRcode(rcode_);
    co_return a;
  }
  std::atomic<int> calls{0};

 private:
  int count_;
  uint16_t rcode_;
};

// Installs a service and removes it again.
struct InstalledService {
  explicit InstalledService(ServicePtr s) { SetService(std::move(s)); }
  ~InstalledService() { SetService(nullptr); }
};

// A standard query for the A records of a name, optionally with EDNS0.
inline message::Msg Query(uint16_t id, std::string name, bool edns = false, uint16_t udp_size = 0) {
  message::Msg q;
  q.header.id = id;
  q.header.recursion_desired = true;
  q.question.push_back({std::move(name), message::type::A, message::kClassINET});
  if (edns) {
    q.edns = message::Edns0{};
    q.edns->udp_size = udp_size;
  }
  return q;
}

// The message with the 2-byte length in front (RFC 1035 4.2.2).
inline std::vector<std::byte> Framed(const message::Msg& m) {
  auto wire = *message::Pack(m);
  std::vector<std::byte> out = {static_cast<std::byte>(wire.size() >> 8), static_cast<std::byte>(wire.size())};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

}  // namespace zelk::dns::relay::testing
