// Test support: an upstream resolver that answers address queries with fixed addresses (a
// separate answer per name), fails for names it is told to fail, and counts its exchanges.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/message/message.h"
#include "kernel/dns/server/msg_util.h"

namespace zelk::dns::server::testing {

class FakeResolver : public resolver::Resolver {
 public:
  // name (with its dot) -> addresses; names absent answer NXDOMAIN; "fail." fails.
  std::map<std::string, std::vector<netio::IPAddr>> answers;
  bool withEdns = false;
  std::atomic<int> exchanges{0};
  std::string lastName;

  void ClearCache() override {}
  Task<Result<resolver::Bytes>> ExchangeContext(Context, resolver::Bytes query) override {
    ++exchanges;
    auto q = message::Parse(query);
    if (!q) co_return Fail(q.error());
    const auto& question = q->question.front();
    {
      std::lock_guard lock(mu_);
      lastName = question.name;
    }
    if (question.name == "fail.") co_return Fail(Error("upstream down"));
    message::Msg reply = message::ReplyTo(*q);
    reply.header.id = 4242;  // replies keep the exchange's id; the stage puts the client's back
    reply.header.recursion_available = true;
    auto it = answers.find(question.name);
    if (it == answers.end()) {
      reply.SetRcode(message::rcode::NameError);
    } else {
      for (const auto& ip : it->second) {
        if (question.qtype == message::type::MX) continue;
        if ((question.qtype == message::type::A) == ip.is_v4()) {
          reply.answer.push_back(AddressRecord(question.name, ip, 300));
        }
      }
    }
    if (withEdns) reply.edns = message::Edns0{};
    co_return *message::Pack(reply);
  }
  bool Invalid() const override { return true; }
  Task<Result<std::vector<netio::IPAddr>>> LookupIP(Context, std::string) override { co_return Fail(Error("unused")); }
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv4(Context, std::string) override {
    co_return Fail(Error("unused"));
  }
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv6(Context, std::string) override {
    co_return Fail(Error("unused"));
  }
  void ResetConnection() override {}
  Task<Result<resolver::Bytes>> ResolveECH(Context, std::string) override { co_return Fail(Error("unused")); }

 private:
  std::mutex mu_;
};

}  // namespace zelk::dns::server::testing
